#include "kivora/piattaforma.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>

namespace kivora::piattaforma {

int rinomina_esclusiva(const fs::path& da, const fs::path& a) {
  if (renameat2(AT_FDCWD, da.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

Fd file_senza_nome(const fs::path& cartella, unsigned modo) {
  // Without O_EXCL, so that it can be linked later.
  return Fd(::open(cartella.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, modo));
}

int collega_senza_nome(int fd, const fs::path& nome) {
  const std::string proprio = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proprio.c_str(), AT_FDCWD, nome.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

void avvia_scrittura(int fd) noexcept {
  std::ignore = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int scarica(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int attendi_scrittura(int fd) {
  // Waiting before and after the write, with the write in between, makes it
  // a write of every dirty page, and the waits report this file's errors.
  constexpr unsigned TUTTO =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, 0, 0, TUTTO) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// Linux 5.8 is the first whose syncfs reports write errors.
bool syncfs_riferisce_errori() {
  static const bool si = [] {
    utsname u{};
    if (uname(&u) != 0) return false;
    int maggiore = 0;
    int minore = 0;
    if (std::sscanf(u.release, "%d.%d", &maggiore, &minore) != 2) return false;
    return maggiore > 5 || (maggiore == 5 && minore >= 8);
  }();
  return si;
}

}  // namespace

bool basta_syncfs(int fd) {
  struct statfs sf;
  if (fd < 0 || fstatfs(fd, &sf) != 0 || !syncfs_riferisce_errori()) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

int blocca_senza_attesa(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::optional<std::uint64_t> spazio_libero(int fd) {
  struct statvfs sv;
  if (::fstatvfs(fd, &sv) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

Fd file_in_memoria(const char* nome) { return Fd(::memfd_create(nome, MFD_CLOEXEC)); }

std::optional<std::tm> ora_locale(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<std::tm> ora_utc(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<fs::path> percorso_eseguibile() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

int scarica_dati(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int scarica_file_system(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

int blocca(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::optional<SpazioDisco> spazio_disco(const fs::path& percorso) {
  struct statvfs sv;
  if (::statvfs(percorso.c_str(), &sv) != 0) return std::nullopt;
  return SpazioDisco{sv.f_frsize, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize,
                     static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize};
}

std::optional<std::size_t> nome_massimo(const fs::path& cartella) {
  struct statfs sf;
  if (::statfs(cartella.c_str(), &sf) != 0 || sf.f_namelen <= 0) return std::nullopt;
  return static_cast<std::size_t>(sf.f_namelen);
}

namespace {

// A field of the table of mounts, whose spaces, tabs, new lines and
// backslashes are written as three octal digits after a backslash.
std::string campo_montaggio(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

std::optional<std::vector<Montaggio>> tabella_montaggi() {
  std::ifstream tabella("/proc/self/mountinfo");
  if (!tabella) return std::nullopt;
  std::vector<Montaggio> montaggi;
  std::string riga;
  while (std::getline(tabella, riga)) {
    std::istringstream campi(riga);
    std::string id, genitore, disco, radice, punto;
    if (!(campi >> id >> genitore >> disco >> radice >> punto)) continue;
    Montaggio m{disco, campo_montaggio(radice), campo_montaggio(punto), {}};
    // The optional fields end at a lone "-"; the kind follows.
    if (const auto trattino = riga.find(" - "); trattino != std::string::npos) {
      std::istringstream resto(riga.substr(trattino + 3));
      resto >> m.tipo;
    }
    montaggi.push_back(std::move(m));
  }
  return montaggi;
}

std::string id_dispositivo(std::uint64_t dispositivo) {
  const auto d = static_cast<dev_t>(dispositivo);
  return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

struct ArrestoDaFuori::Prima {
  static constexpr std::array<int, 3> SEGNALI = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> azioni{};
};

ArrestoDaFuori::ArrestoDaFuori(Ricevi ricevi) : prima_(std::make_unique<Prima>()) {
  struct sigaction sa {};
  sa.sa_handler = ricevi;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < Prima::SEGNALI.size(); ++i)
    sigaction(Prima::SEGNALI[i], &sa, &prima_->azioni[i]);
}

ArrestoDaFuori::~ArrestoDaFuori() {
  for (std::size_t i = 0; i < Prima::SEGNALI.size(); ++i)
    sigaction(Prima::SEGNALI[i], &prima_->azioni[i], nullptr);
}

int uscita_per_arresto(int richiesta) { return 128 + richiesta; }

std::optional<std::size_t> leggi_se_in_memoria(int fd, unsigned char* buf, std::size_t n,
                                               std::uint64_t da) {
  iovec v{buf, n};
  const ssize_t r = ::preadv2(fd, &v, 1, static_cast<off_t>(da), RWF_NOWAIT);
  if (r < 0 || static_cast<std::size_t>(r) != n) return std::nullopt;
  return n;
}

void consiglia(int fd, Consiglio consiglio, std::uint64_t da, std::uint64_t n) noexcept {
  const int come = consiglio == Consiglio::in_ordine ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_WILLNEED;
  std::ignore = ::posix_fadvise(fd, static_cast<off_t>(da), static_cast<off_t>(n), come);
}

std::optional<fs::path> percorso_aperto(int fd, const fs::path& nome) {
  // A sandbox may have no /proc, or one of another process namespace.
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc) return std::nullopt;
  fs::path p = "/proc/self/fd/" + std::to_string(fd);
  if (!nome.empty()) p /= nome;
  return p;
}

int clona(int da, int a) { return ::ioctl(a, FICLONE, da) == 0 ? 0 : errno; }

std::int64_t copia_nel_kernel(int da, std::int64_t* pos_da, int a, std::int64_t* pos_a,
                              std::size_t n) {
  loff_t qui_da = pos_da != nullptr ? *pos_da : 0;
  loff_t qui_a = pos_a != nullptr ? *pos_a : 0;
  const ssize_t r = ::copy_file_range(da, pos_da != nullptr ? &qui_da : nullptr, a,
                                      pos_a != nullptr ? &qui_a : nullptr, n, 0);
  if (pos_da != nullptr) *pos_da = qui_da;
  if (pos_a != nullptr) *pos_a = qui_a;
  return r;
}

std::int64_t cerca_dati(int fd, std::int64_t da) {
  return ::lseek(fd, static_cast<off_t>(da), SEEK_DATA);
}

std::int64_t cerca_buco(int fd, std::int64_t da) {
  return ::lseek(fd, static_cast<off_t>(da), SEEK_HOLE);
}

TipoAttributo tipo_attributo(std::string_view nome) {
  if (nome.starts_with("user.")) return TipoAttributo::utente;
  if (nome == "system.posix_acl_access") return TipoAttributo::acl;
  return TipoAttributo::altro;
}

namespace {

// Reads a whole list or value through `leggi(buffer, size)`, which gives its
// size when asked with 0, into `dati`; again if it grew in between. 0 or the
// errno.
template <class Lettura>
int leggi_intero(std::vector<char>& dati, const Lettura& leggi) {
  for (;;) {
    ssize_t n = leggi(nullptr, 0);
    if (n <= 0) {
      dati.clear();
      return n == 0 ? 0 : errno;
    }
    dati.resize(static_cast<std::size_t>(n));
    n = leggi(dati.data(), dati.size());
    if (n >= 0) {
      dati.resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

}  // namespace

int elenca_attributi(int fd, std::vector<char>& nomi) {
  return leggi_intero(nomi, [&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); });
}

int leggi_attributo(int fd, const std::string& nome, std::vector<char>& valore) {
  return leggi_intero(valore,
                      [&](char* b, std::size_t n) { return ::fgetxattr(fd, nome.c_str(), b, n); });
}

int scrivi_attributo(int fd, const std::string& nome, const std::vector<char>& valore) {
  return ::fsetxattr(fd, nome.c_str(), valore.data(), valore.size(), 0) == 0 ? 0 : errno;
}

int dai_tempi(int fd, const std::array<timespec, 2>* tempi) {
  return ::futimens(fd, tempi != nullptr ? tempi->data() : nullptr) == 0 ? 0 : errno;
}

int dai_tempi(const fs::path& percorso, const std::array<timespec, 2>* tempi, bool segui) {
  return ::utimensat(AT_FDCWD, percorso.c_str(), tempi != nullptr ? tempi->data() : nullptr,
                     segui ? 0 : AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

long id_processo() { return static_cast<long>(::getpid()); }

bool processo_scomparso(long pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int diritto_di_scrittura(const fs::path& percorso, bool cartella) {
  const int modo = cartella ? W_OK | X_OK : W_OK;
  return ::faccessat(AT_FDCWD, percorso.c_str(), modo, AT_EACCESS) == 0 ? 0 : errno;
}

unsigned long utente_effettivo() { return ::geteuid(); }

std::optional<fs::path> cartella_casa() {
  struct passwd pw {};
  struct passwd* trovato = nullptr;
  std::vector<char> buffer(1 << 14);
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &trovato) == 0 &&
      trovato != nullptr && trovato->pw_dir != nullptr && trovato->pw_dir[0] != '\0') {
    return fs::path(trovato->pw_dir);
  }
  return std::nullopt;
}

CaratteriUtf8::CaratteriUtf8() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 != nullptr) precedente_ = uselocale(utf8);
}

CaratteriUtf8::~CaratteriUtf8() {
  if (precedente_ != nullptr) uselocale(static_cast<locale_t>(precedente_));
}

std::string nome_host() {
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0) return "?";
  return h;
}

}  // namespace kivora::piattaforma
