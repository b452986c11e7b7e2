#include "kivora/blocco.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"

namespace kivora {

namespace {

// What a lock file says, as far as it can be read.
struct Contenuto {
  int errore = 0;  // of opening it
  std::string testo;
  std::string host;
  std::string inizio;
  long pid = 0;
};

Contenuto leggi_contenuto(const fs::path& file) {
  Contenuto c;
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    c.errore = errno;
    return c;
  }
  char buf[1024];
  ssize_t n;
  while (c.testo.size() < 4096 && (n = ::read(fd.get(), buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    c.testo.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t i = 0;
  while (i < c.testo.size()) {
    std::size_t fine = c.testo.find('\n', i);
    if (fine == std::string::npos) fine = c.testo.size();
    const std::string_view riga(c.testo.data() + i, fine - i);
    if (riga.starts_with("host=")) c.host = riga.substr(5);
    if (riga.starts_with("start=")) c.inizio = riga.substr(6);
    if (riga.starts_with("pid="))
      c.pid = std::strtol(std::string(riga.substr(4)).c_str(), nullptr, 10);
    i = fine + 1;
  }
  return c;
}

bool scrivi_tutto(int fd, std::string_view testo) {
  while (!testo.empty()) {
    const ssize_t n = ::write(fd, testo.data(), testo.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    testo.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes `file` holding `testo`, only if no file has that name: 0 and the open
// file in `fd`, EEXIST when one has, else the errno. Where the share will not
// create exclusively, a file of this process's own is linked to the name.
int crea(const fs::path& file, const std::string& testo, const std::string& proprio, Fd& fd) {
  Fd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (f) {
    // An empty lock file is taken for a live one while it is being written.
    if (!scrivi_tutto(f.get(), testo)) {
      const int e = errno;
      ::unlink(file.c_str());
      return e;
    }
    std::ignore = piattaforma::scarica(f.get());
    fd = std::move(f);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno;
  const fs::path tappa = file.parent_path() / (file.filename().string() + "." + proprio);
  Fd t(::open(tappa.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!t) return errno;
  const bool scritto = scrivi_tutto(t.get(), testo) && piattaforma::scarica(t.get()) == 0;
  int e = scritto ? 0 : errno;
  if (scritto && ::link(tappa.c_str(), file.c_str()) != 0) e = errno;
  ::unlink(tappa.c_str());
  if (e != 0) return e;
  fd = Fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return 0;
}

// Removes `file`. An SMB share refuses to remove a file still open (EBUSY),
// and a FUSE client closes our handles only after close() has returned: the
// removal is retried for a short while.
void togli(const fs::path& file) {
  for (int prova = 0; prova < 40; ++prova) {
    if (::unlink(file.c_str()) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Why the lock file `c`, last touched at `mtime`, was left by a run that no
// longer works; empty while it may still be working.
std::string perche_scaduto(const Contenuto& c, std::time_t mtime, const std::string& host) {
  const std::time_t adesso = std::time(nullptr);
  if (adesso - mtime > BLOCCO_SCADUTO.count()) {
    return fmt::format("it was last refreshed {} minutes ago", (adesso - mtime) / 60);
  }
  if (c.host == host && piattaforma::processo_scomparso(c.pid)) {
    return fmt::format("its process {} is gone", c.pid);
  }
  return {};
}

}  // namespace

bool e_file_di_blocco(std::string_view nome) {
  return nome.starts_with(FILE_BLOCCO) &&
         (nome.size() == FILE_BLOCCO.size() || nome[FILE_BLOCCO.size()] == '.');
}

void BloccoDestinazione::prendi(const fs::path& destinazione, bool con_file) {
  if (file_fd_) return;
  // flock rather than fcntl: its lock belongs to the open folder, not to the
  // process, so a window that somehow started a second worker is refused too.
  if (!fd_) {
    Fd fd(::open(destinazione.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    // ENOLCK, EOPNOTSUPP...: this file system cannot lock; the file still can.
    if (piattaforma::blocca_senza_attesa(fd.get()) == EWOULDBLOCK) throw DestinazioneOccupata();
    fd_ = std::move(fd);
  }
  // The advisory lock reaches only this mount: another computer, or another
  // mount of the same share, sees only the lock file.
  const std::string host = piattaforma::nome_host();
  const std::string proprio = fmt::format("{}.{}", host, piattaforma::id_processo());
  char inizio[32] = {};
  const std::time_t adesso = std::time(nullptr);
  const std::tm utc = piattaforma::ora_utc(adesso).value_or(std::tm{});
  std::strftime(inizio, sizeof inizio, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string testo = fmt::format("KIVORA destination lock\nhost={}\npid={}\nstart={}\n",
                                        host, piattaforma::id_processo(), inizio);
  const fs::path file = destinazione / FILE_BLOCCO;
  std::string nota;
  // A share's client may go on showing for a while a lock file that another
  // client removed (sshfs keeps names for 20 seconds): one that cannot be
  // opened is waited out that long.
  const auto fino = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int prova = 0; prova < 3 || std::chrono::steady_clock::now() < fino; ++prova) {
    if (prova >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Fd f;
    const int e = con_file ? crea(file, testo, proprio, f) : EEXIST;
    if (e == 0) {
      file_fd_ = std::move(f);
      file_ = file;
      contenuto_ = testo;
      nota_ = std::move(nota);
      rinfresco_ = std::thread([this] { rinfresca_(); });
      return;
    }
    if (e != EEXIST) return;  // a folder not to be written: the run fails on its own there
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
      if (!con_file) return;
      continue;  // removed meanwhile: try again
    }
    const Contenuto c = leggi_contenuto(file);
    if (c.errore == ENOENT) {
      if (!con_file) return;
      continue;
    }
    std::string perche = perche_scaduto(c, st.st_mtime, host);
    if (perche.empty() && c.errore == 0 && c.pid == 0 && c.host.empty()) {
      // A run stopped between making the file and writing in it leaves it
      // without its details; a run making it now writes them at once.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Contenuto ancora = leggi_contenuto(file);
      if (ancora.errore != 0 || ancora.testo != c.testo) continue;
      perche = "it names no run (its run stopped while making it)";
    }
    if (perche.empty()) throw DestinazioneOccupata();
    if (!con_file) return;  // taken over, if still stale, when the run writes
    // Taken aside under a name of this process's own, so that of two runs
    // taking it over at once one only gets it; what was taken aside is read
    // again, and a lock made meanwhile by a live run is put back.
    const fs::path via = destinazione / (std::string(FILE_BLOCCO) + "." + proprio + ".old");
    if (::rename(file.c_str(), via.c_str()) != 0) continue;
    if (leggi_contenuto(via).testo != c.testo) {
      std::ignore = ::link(via.c_str(), file.c_str());
      togli(via);
      throw DestinazioneOccupata();
    }
    togli(via);
    nota = fmt::format("took over the lock of {} left by the run of {}, process {}, started {}: {}",
                       destinazione.string(), c.host.empty() ? "?" : c.host, c.pid,
                       c.inizio.empty() ? "?" : c.inizio, perche);
  }
  throw DestinazioneOccupata();
}

void BloccoDestinazione::rinfresca_() {
  std::unique_lock<std::mutex> l(m_);
  while (!cv_.wait_for(l, rinfresco, [this] { return fine_; })) {
    // Through the open file where the share allows it, else by name while the
    // file still holds this run's words: a lock taken over is not touched.
    if (piattaforma::dai_tempi(file_fd_.get(), nullptr) != 0 &&
        leggi_contenuto(file_).testo == contenuto_) {
      std::ignore = piattaforma::dai_tempi(file_, nullptr, true);
    }
  }
}

BloccoDestinazione::~BloccoDestinazione() {
  if (!file_fd_) return;
  {
    const std::lock_guard<std::mutex> l(m_);
    fine_ = true;
  }
  cv_.notify_all();
  rinfresco_.join();
  file_fd_ = Fd();
  // Only while it is still this run's: one that took it over keeps its own.
  // An SMB share refuses to remove a file still open (EBUSY), and a FUSE
  // client closes our handles after close() has returned: a lock left there
  // would keep other computers out for minutes, so the removal is retried
  // for a short while.
  for (int prova = 0; prova < 40 && leggi_contenuto(file_).testo == contenuto_; ++prova) {
    if (::unlink(file_.c_str()) == 0 || errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Whether another process holds the destination lock on `cartella`; when
// nobody does, the lock is taken into `tenuti`, so that no run starts there
// while the caller removes its leftovers. A folder that cannot be opened or
// locked counts as free, as it does for the lock itself.
bool tenuta_da_altri(const fs::path& cartella, std::vector<Fd>& tenuti) {
  // A run through another mount of a share shows only by its lock file,
  // always a plain file: some share clients answer that any name above the
  // shares exists, as a folder.
  struct stat st;
  if (::lstat((cartella / FILE_BLOCCO).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  Fd fd(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  if (const int e = piattaforma::blocca_senza_attesa(fd.get())) return e == EWOULDBLOCK;
  tenuti.push_back(std::move(fd));
  return false;
}

}  // namespace

// Each folder's leftovers go while the folders above them up to the
// destination are held, so that no run starts in there meanwhile.
void ripulisci_parziali(const fs::path& destinazione, const std::vector<fs::path>& parziali) {
  if (parziali.empty()) return;
  std::vector<Fd> tenuti;
  const fs::path risolta = percorso_risolto(destinazione);
  for (fs::path sopra = risolta.parent_path(); sopra.has_relative_path();
       sopra = sopra.parent_path()) {
    if (tenuta_da_altri(sopra, tenuti)) return;
  }
  if (tenuta_da_altri(risolta.root_path(), tenuti)) return;
  tenuti.clear();
  std::size_t i = 0;
  while (i < parziali.size()) {
    // The listing gives each folder's files together.
    const fs::path cartella = parziali[i].parent_path();
    std::size_t fine = i;
    while (fine < parziali.size() && parziali[fine].parent_path() == cartella) ++fine;
    bool libera = true;
    fs::path qui = destinazione;
    for (const fs::path& parte : cartella.lexically_relative(destinazione)) {
      if (parte == ".") continue;
      qui /= parte;
      if (tenuta_da_altri(qui, tenuti)) {
        libera = false;
        break;
      }
    }
    if (libera) {
      for (; i < fine; ++i) std::ignore = ::unlink(parziali[i].c_str());
    }
    i = fine;
    tenuti.clear();
  }
}

}  // namespace kivora
