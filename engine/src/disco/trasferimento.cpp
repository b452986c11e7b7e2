#include "kivora/trasferimento.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kivora/piattaforma.hpp"
#include "kivora/verifica.hpp"

namespace kivora {

namespace {

// As `esiste_qualcosa`, but a name that cannot be examined throws: its log row
// would point at whatever stands there. Nothing can stand at a name too long
// for the disk: the file fails later, on the disk's limit, as a preview says.
bool occupato(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) == 0) return true;
  if (errno != ENOENT && errno != ENAMETOOLONG) fallisci(errno, "cannot examine", p);
  return false;
}

// The pair of devices (source, destination) on which the last clone was
// refused, so that a run on a file system without clones does not ask again
// for every file.
thread_local std::pair<dev_t, dev_t> senza_clone{~dev_t{0}, ~dev_t{0}};

// The answers of copy_file_range that mean "not here, copy it yourself", as
// opposed to a failure of the copy itself.
bool copia_nel_kernel_rifiutata(int codice) {
  switch (codice) {
    case EXDEV:
    case ENOSYS:
    case EOPNOTSUPP:
    case EINVAL:
    case EPERM:
    case ETXTBSY:
    case EBADF:
      return true;
    default:
      return false;
  }
}

constexpr std::size_t BLOCCO = std::size_t{1} << 20;

// Holes smaller than this, in all, are copied as zeros: asking where the data
// lies costs more than they save, and photos, which have none, never ask.
constexpr std::uint64_t BUCHI_MINIMI = std::uint64_t{1} << 20;

// Whether `st`'s blocks fall short of its size by BUCHI_MINIMI or more.
bool ha_buchi(const struct stat& st) {
  const auto dimensione = static_cast<std::uint64_t>(st.st_size);
  const auto allocati = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return dimensione > allocati && dimensione - allocati >= BUCHI_MINIMI;
}

// Copies the bytes of `da` from `inizio` up to `fine` (or its end, if
// sooner) to the same place in `a`: by the kernel while it accepts
// (`nel_kernel` turns false for good when it does not), else by reads and
// writes. Returns where the copy stopped.
off_t copia_tratto(int da, int a, off_t inizio, off_t fine, bool& nel_kernel,
                   std::unique_ptr<char[]>& buffer, const fs::path& origine,
                   const fs::path& parziale) {
  off_t qui = inizio;
  while (qui < fine) {
    const auto resto = static_cast<std::uint64_t>(fine - qui);
    if (nel_kernel) {
      std::int64_t da_qui = qui;
      std::int64_t a_qui = qui;
      const std::int64_t n = piattaforma::copia_nel_kernel(
          da, &da_qui, a, &a_qui, std::min<std::uint64_t>(resto, 1U << 30));
      if (n > 0) {
        qui += n;
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!copia_nel_kernel_rifiutata(errno)) fallisci(errno, "cannot copy to", parziale);
      }
      // 0 is the end of the source, or a file system that answers 0 without
      // copying: the read below tells which, and in the latter case the
      // kernel is not asked again.
      nel_kernel = false;
    }
    if (!buffer) buffer = std::make_unique<char[]>(BLOCCO);
    const ssize_t letti = pread(da, buffer.get(), std::min<std::uint64_t>(resto, BLOCCO), qui);
    if (letti == 0) return qui;
    if (letti < 0) {
      if (errno == EINTR) continue;
      fallisci(errno, "cannot read", origine);
    }
    ssize_t scritti = 0;
    while (scritti < letti) {
      const ssize_t n = pwrite(a, buffer.get() + scritti, static_cast<std::size_t>(letti - scritti),
                               qui + scritti);
      if (n < 0) {
        if (errno == EINTR) continue;
        fallisci(errno, "cannot write", parziale);
      }
      scritti += n;
    }
    qui += letti;
  }
  return qui;
}

// Copies the sparse `da` into the empty `a` keeping its holes: `a` is given
// the source's size first, then only the stretches that hold data are copied,
// each to its place (the kernel's own copy would fill the holes on tmpfs and
// ext4). Returns the size of the copy, or nothing, with `a` untouched, where
// a file grows only by being written (FAT through FUSE): the caller then
// copies it whole.
std::optional<std::uint64_t> copia_con_buchi(int da, int a, const struct stat& st_da,
                                             const fs::path& origine, const fs::path& parziale) {
  if (ftruncate(a, st_da.st_size) != 0) {
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      return std::nullopt;
    }
    fallisci(errno, "cannot write", parziale);
  }
  constexpr off_t FINE = std::numeric_limits<off_t>::max();
  bool nel_kernel = true;
  std::unique_ptr<char[]> buffer;
  off_t dimensione = st_da.st_size;
  off_t qui = 0;
  while (qui < FINE) {
    off_t dati = piattaforma::cerca_dati(da, qui);
    off_t buco = dati < 0 ? dati : piattaforma::cerca_buco(da, dati);
    if (buco < 0) {
      // Only holes from here to the end (or a file that shrank meanwhile,
      // which the caller's size check reports).
      if (errno == ENXIO) break;
      if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
        fallisci(errno, "cannot read", origine);
      }
      // A file system that cannot tell: the rest is all data.
      if (dati < 0) dati = qui;
      buco = FINE;
    }
    const off_t arrivato = copia_tratto(da, a, dati, buco, nel_kernel, buffer, origine, parziale);
    dimensione = std::max(dimensione, arrivato);
    if (arrivato < buco) break;  // the end of the source
    qui = buco;
  }
  return static_cast<std::uint64_t>(dimensione);
}

// Copies `da` (of `attesi` bytes when it was examined) into the empty `a`: a
// clone where the file system shares blocks, else the kernel's in-place copy,
// else plain reads and writes, the holes of a sparse file kept. Returns the
// bytes copied, or nothing for a clone.
std::optional<std::uint64_t> copia_dati(int da, int a, const struct stat& st_da, dev_t dev_a,
                                        const fs::path& origine, const fs::path& parziale) {
  const std::pair<dev_t, dev_t> dispositivi{st_da.st_dev, dev_a};
  if (senza_clone != dispositivi) {
    if (piattaforma::clona(da, a) == 0) return std::nullopt;
    senza_clone = dispositivi;
  }
  if (ha_buchi(st_da)) {
    if (const auto copiati = copia_con_buchi(da, a, st_da, origine, parziale)) return copiati;
  }

  const auto attesi = static_cast<std::uint64_t>(st_da.st_size);
  bool nel_kernel = true;
  std::uint64_t copiati = 0;
  while (nel_kernel) {
    const std::int64_t n =
        piattaforma::copia_nel_kernel(da, nullptr, a, nullptr, std::size_t{1} << 30);
    if (n > 0) {
      copiati += static_cast<std::uint64_t>(n);
      // A file that grew meanwhile is caught by the caller's size test.
      if (copiati >= attesi) return copiati;
      continue;
    }
    if (n == 0) {
      // Some file systems answer 0 without copying anything; let the plain
      // loop decide where the end of the file really is.
      if (copiati == 0) break;
      return copiati;
    }
    if (errno == EINTR) continue;
    if (!copia_nel_kernel_rifiutata(errno)) fallisci(errno, "cannot copy to", parziale);
    nel_kernel = false;
  }

  const auto buffer = std::make_unique<char[]>(BLOCCO);
  for (;;) {
    const ssize_t letti = read(da, buffer.get(), BLOCCO);
    if (letti == 0) return copiati;
    if (letti < 0) {
      if (errno == EINTR) continue;
      fallisci(errno, "cannot read", origine);
    }
    ssize_t scritti = 0;
    while (scritti < letti) {
      const ssize_t n = write(a, buffer.get() + scritti, static_cast<std::size_t>(letti - scritti));
      if (n < 0) {
        if (errno == EINTR) continue;
        fallisci(errno, "cannot write", parziale);
      }
      scritti += n;
    }
    copiati += static_cast<std::uint64_t>(letti);
  }
}

// The extended attributes a copy carries: the user's own (a desktop's tags
// and comments) and the access ACL. The others belong to the system that set
// them: security labels and capabilities mean nothing on another machine, and
// a file system's own are its business.
bool attributo_da_copiare(std::string_view nome) {
  return piattaforma::tipo_attributo(nome) != piattaforma::TipoAttributo::altro;
}

// Room a disk must still have for "no space" on an attribute to mean the
// attribute is too large for its file system (ext4 holds an inode's
// attributes in one block), not that the disk is full.
constexpr std::uint64_t MARGINE_ATTRIBUTI = std::uint64_t{1} << 20;

bool disco_pieno(int fd, std::size_t attributo) {
  const std::optional<std::uint64_t> liberi = piattaforma::spazio_libero(fd);
  if (!liberi) return true;  // not known: a full disk ends the run, the safe side
  return *liberi < attributo + MARGINE_ATTRIBUTI;
}

// Copies the extended attributes of `da` that `attributo_da_copiare` names to
// `a`. One the destination cannot hold (no attributes on FAT, none of the
// user's on some network shares, too large) is left out and the copy goes on,
// as `cp -a` does; a full disk or a failing one fails. True when an ACL was
// set, which also sets the permission bits.
bool copia_attributi(int da, int a, const fs::path& origine, const fs::path& parziale) {
  std::vector<char> nomi;
  if (const int e = piattaforma::elenca_attributi(da, nomi)) {
    if (e == EOPNOTSUPP || e == ENOSYS) return false;  // none where it comes from
    fallisci(e, "cannot read", origine);
  }
  bool acl = false;
  std::vector<char> valore;
  for (std::size_t i = 0; i < nomi.size();) {
    const char* nome = nomi.data() + i;
    const std::size_t lunghezza = strnlen(nome, nomi.size() - i);
    i += lunghezza + 1;
    if (!attributo_da_copiare({nome, lunghezza})) continue;
    const std::string chiave(nome, lunghezza);
    if (const int e = piattaforma::leggi_attributo(da, chiave, valore)) {
      if (e == ENODATA || e == EOPNOTSUPP) continue;  // removed meanwhile
      fallisci(e, "cannot read", origine);
    }
    const int codice = piattaforma::scrivi_attributo(a, chiave, valore);
    if (codice == 0) {
      acl = acl || piattaforma::tipo_attributo(chiave) == piattaforma::TipoAttributo::acl;
      continue;
    }
    switch (codice) {
      case ENOSPC:
        if (disco_pieno(a, valore.size())) break;
        continue;
      case EOPNOTSUPP:
      case EPERM:
      case EACCES:
      case EINVAL:
      case E2BIG:
      case ERANGE:
        continue;
      default:
        break;
    }
    fallisci(codice, "cannot write", parziale);
  }
  return acl;
}

}  // namespace

bool permessi_rifiutati(int codice) {
  return codice == EPERM || codice == ENOSYS || codice == EOPNOTSUPP;
}

namespace {

// The longest name most file systems hold; a disk with a shorter limit says so
// with ENAMETOOLONG, and a shorter partial name is tried.
constexpr std::size_t NOME_MASSIMO = 255;

std::atomic<unsigned> altri_parziali{0};

// `nome` cut to at most `massimo` bytes, never inside a UTF-8 character.
std::string tagliato(const std::string& nome, std::size_t massimo) {
  if (nome.size() <= massimo) return nome;
  std::size_t n = massimo;
  while (n > 0 && (static_cast<unsigned char>(nome[n]) & 0xC0) == 0x80) --n;
  return nome.substr(0, n);
}

// A partial name beside `finale` of at most `massimo` bytes that no other
// file of any process is given: it carries this process's id and a count.
fs::path parziale_unico(const fs::path& finale, std::size_t massimo) {
  const std::string segno = "~" + std::to_string(piattaforma::id_processo()) + "-" +
                            std::to_string(altri_parziali.fetch_add(1)) +
                            std::string(SUFFISSO_PARZIALE);
  const std::string nome = finale.filename().string();
  const std::size_t spazio = massimo > segno.size() ? massimo - segno.size() : 0;
  return finale.parent_path() / (tagliato(nome, spazio) + segno);
}

// The partial file's name beside `finale`: `finale.kivora-part` when it fits
// in a name, else a shorter one of its own.
fs::path parziale_di(const fs::path& finale) {
  std::string nome = finale.filename().string() + std::string(SUFFISSO_PARZIALE);
  if (nome.size() > NOME_MASSIMO) return parziale_unico(finale, NOME_MASSIMO);
  return finale.parent_path() / std::move(nome);
}

}  // namespace

int FileTemporaneo::prendi_nome(const std::function<int(const fs::path&)>& crea) {
  std::size_t massimo = NOME_MASSIMO;
  for (int tentativo = 0;; ++tentativo) {
    const int errore = crea(temporaneo_);
    // Something already standing at the name may be another file's partial
    // file still in flight (in this run or another), so it is never removed
    // here: the start-of-run clean-up alone takes away what is provably left
    // over. This file takes a name of its own instead.
    if ((errore != EEXIST && errore != ENAMETOOLONG) || tentativo == 32) return errore;
    if (errore == ENAMETOOLONG) {
      const std::size_t lungo = temporaneo_.filename().native().size();
      if (lungo <= 32) return errore;
      massimo = std::min(massimo, lungo) / 2;
    }
    temporaneo_ = parziale_unico(finale_, massimo);
  }
}

FileTemporaneo::FileTemporaneo(fs::path finale, unsigned modo)
    : finale_(std::move(finale)), temporaneo_(parziale_di(finale_)) {
  crea_con_nome(modo);
}

void FileTemporaneo::crea_con_nome(unsigned modo) {
  int fd = -1;
  const int errore = prendi_nome([&](const fs::path& nome) {
    fd = open(nome.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, modo);
    return fd < 0 ? errno : 0;
  });
  if (errore != 0) fallisci(errore, "cannot create", temporaneo_);
  fd_ = Fd(fd);
}

namespace {

// Whether a file without a name can be linked under one here: unknown until
// the first such file tries it (no /proc, a /proc of another namespace, or a
// sandbox, may refuse), then the answer for the whole process.
enum class Collegamento { da_provare, si, no };
std::atomic<Collegamento> collegamento{Collegamento::da_provare};

// Links the open file `fd` at `nome`; 0 or the errno.
int collega(int fd, const fs::path& nome) { return piattaforma::collega_senza_nome(fd, nome); }

}  // namespace

FileTemporaneo::FileTemporaneo(SenzaNome, fs::path finale, unsigned modo)
    : finale_(std::move(finale)), temporaneo_(parziale_di(finale_)) {
  if (collegamento.load() != Collegamento::no) {
    const fs::path cartella = finale_.parent_path().empty() ? fs::path(".") : finale_.parent_path();
    const bool prova = collegamento.load() == Collegamento::da_provare;
    Fd fd = piattaforma::file_senza_nome(cartella, prova ? 0600 : modo);
    if (fd && prova) {
      // Tried once, by giving this first file its partial name (or another
      // of its own when that one is taken). A file once linked cannot be
      // linked again after losing that name, so it simply keeps it, as a
      // named partial file.
      const bool riuscito =
          prendi_nome([&](const fs::path& nome) { return collega(fd.get(), nome); }) == 0;
      collegamento = riuscito ? Collegamento::si : Collegamento::no;
      if (riuscito) {
        fd_ = std::move(fd);
        return;
      }
      fd = Fd();
    }
    if (fd) {
      fd_ = std::move(fd);
      senza_nome_ = true;
      return;
    }
    // A file system or kernel without such files, or any other failure: the
    // named file below gets it, or reports it under its own name.
  }
  // Others may see a named file: it stays private until its bits are set.
  crea_con_nome(0600);
}

FileTemporaneo::FileTemporaneo(FileTemporaneo&& altro) noexcept
    : finale_(std::move(altro.finale_)),
      temporaneo_(std::move(altro.temporaneo_)),
      fd_(std::move(altro.fd_)),
      senza_nome_(altro.senza_nome_),
      durevole_(altro.durevole_),
      sincronizzato_(altro.sincronizzato_),
      confermato_(altro.confermato_) {
  altro.senza_nome_ = false;
  altro.confermato_ = true;  // nothing of the other's to remove any more
}

void FileTemporaneo::sposta_accanto(fs::path finale) {
  finale_ = std::move(finale);
  const fs::path prima = temporaneo_;
  temporaneo_ = parziale_di(finale_);
  if (senza_nome_) return;  // no name to move: it gets the new one when named
  const int errore = prendi_nome([&](const fs::path& nome) {
    try {
      rinomina_senza_sostituire(prima, nome);
      return 0;
    } catch (const std::system_error& e) {
      return e.code().value();
    }
  });
  if (errore != 0) {
    const fs::path provato = std::exchange(temporaneo_, prima);
    fallisci(errore, "cannot rename to", provato);
  }
  // A new partial file: flushed and named from here as any other.
  durevole_ = false;
  sincronizzato_ = false;
  if (fd_) return;
  // Opened again only to flush it when the batch asks.
  fd_ = Fd(open(temporaneo_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd_) fallisci(errno, "cannot open", temporaneo_);
}

void FileTemporaneo::avvia_scrittura() noexcept {
  if (fd_) piattaforma::avvia_scrittura(fd_.get());
}

FileTemporaneo::~FileTemporaneo() {
  // A file without a name goes with its descriptor.
  if (!confermato_ && !senza_nome_)
    std::ignore = unlink(temporaneo_.c_str());  // the disk may be gone
}

void FileTemporaneo::sincronizza() {
  if (sincronizzato_) return;
  if (!fd_) {
    fd_ = Fd(open(temporaneo_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd_) fallisci(errno, "cannot open", temporaneo_);
  }
  if (const int e = piattaforma::scarica(fd_.get())) fallisci(e, "cannot write", temporaneo_);
  // A file without a name lives only through its descriptor.
  if (!senza_nome_) fd_.chiudi(temporaneo_);
  sincronizzato_ = true;
}

void FileTemporaneo::dai_nome_temporaneo() {
  const int errore = prendi_nome([&](const fs::path& nome) { return collega(fd_.get(), nome); });
  if (errore != 0) fallisci(errore, "cannot create", temporaneo_);
  senza_nome_ = false;
}

void FileTemporaneo::attendi_scrittura() {
  if (!fd_) return;
  if (const int e = piattaforma::attendi_scrittura(fd_.get())) {
    fallisci(e, "cannot write", temporaneo_);
  }
}

void FileTemporaneo::chiudi() {
  if (senza_nome_ && fd_) dai_nome_temporaneo();
  fd_.chiudi(temporaneo_);
}

void FileTemporaneo::reso_durevole() {
  durevole_ = true;
  if (!senza_nome_) fd_.chiudi(temporaneo_);
}

void FileTemporaneo::conferma(bool sostituisci) {
  // The final name must never stand for data that is still only in memory:
  // a disk unplugged now would leave garbage under it. A file closed with
  // `chiudi` was made durable by its caller.
  if (senza_nome_ && sostituisci) dai_nome_temporaneo();  // only a rename replaces
  if (senza_nome_) {
    if (!durevole_) sincronizza();
    // A link never replaces a name: like the no-replace rename, it fails
    // with EEXIST.
    if (const int errore = collega(fd_.get(), finale_))
      fallisci(errore, "cannot rename to", finale_);
    confermato_ = true;
    try {
      fd_.chiudi(finale_);
    } catch (...) {
      std::ignore = unlink(finale_.c_str());
      throw;
    }
    return;
  }
  if (fd_ && !durevole_) sincronizza();
  fd_.chiudi(temporaneo_);
  if (sostituisci) {
    if (std::rename(temporaneo_.c_str(), finale_.c_str()) != 0) {
      fallisci(errno, "cannot rename to", finale_);
    }
  } else {
    rinomina_senza_sostituire(temporaneo_, finale_);
  }
  confermato_ = true;
}

void rinomina_senza_sostituire(const fs::path& da, const fs::path& a) {
  const int esclusiva = piattaforma::rinomina_esclusiva(da, a);
  if (esclusiva == 0) return;
  if (esclusiva != EINVAL && esclusiva != ENOSYS && esclusiva != EOPNOTSUPP) {
    fallisci(esclusiva, "cannot rename to", a);
  }
  // No atomic no-replace rename here: a hard link fails on an existing name.
  if (link(da.c_str(), a.c_str()) == 0) {
    if (unlink(da.c_str()) != 0) {
      const int codice = errno;
      std::ignore = unlink(a.c_str());
      fallisci(codice, "cannot rename", da);
    }
    return;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
    fallisci(errno, "cannot rename to", a);
  }
  // File systems without links either (FAT): check, then rename.
  if (esiste_qualcosa(a)) fallisci(EEXIST, "cannot rename to", a);
  if (std::rename(da.c_str(), a.c_str()) != 0) fallisci(errno, "cannot rename to", a);
}

void sincronizza_cartella(const fs::path& cartella) {
  const fs::path p = cartella.empty() ? fs::path(".") : cartella;
  Fd fd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fallisci(errno, "cannot open", p);
  if (const int e = piattaforma::scarica(fd.get()); e != 0 && e != EINVAL) {
    fallisci(e, "cannot flush", p);
  }
  fd.chiudi(p);
}

fs::path nome_libero(const fs::path& voluto, const NomiPianificati& pianificati) {
  return nome_libero(voluto, pianificati, nullptr);
}

fs::path nome_libero(const fs::path& voluto, const NomiPianificati& pianificati,
                     const std::unordered_set<std::string>* occupati, bool guarda_disco,
                     const Piegatura& piega) {
  const auto libero = [&](const fs::path& candidato) {
    return !pianificati.contiene(piega.chiave(candidato.native())) &&
           (occupati == nullptr || occupati->count(candidato.native()) == 0) &&
           !(guarda_disco && occupato(candidato));
  };
  // Most names are free at the first try.
  if (libero(voluto)) return voluto;
  const std::string nome = voluto.filename().string();
  const auto punto = nome.rfind('.');
  const bool ha_estensione = punto != std::string::npos && punto != 0;
  const std::string stem = ha_estensione ? nome.substr(0, punto) : nome;
  const std::string est = ha_estensione ? nome.substr(punto) : std::string();
  const fs::path cartella = voluto.parent_path();

  for (std::uint64_t n = 1;; ++n) {
    fs::path candidato = cartella / (stem + "_" + std::to_string(n) + est);
    if (libero(candidato)) return candidato;
  }
}

StatoOrigine StatoOrigine::di(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const StatoOrigine& a, const StatoOrigine& b) {
  const auto uguali = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.dispositivo == b.dispositivo && a.inode == b.inode && a.dimensione == b.dimensione &&
         uguali(a.modifica, b.modifica) && uguali(a.cambio, b.cambio);
}

ErroreFile origine_cambiata(Scopo scopo) {
  return ErroreFile(EIO, scopo == Scopo::spostamento ? "it changed while it was being moved"
                                                     : "it changed while it was being copied");
}

bool ancora_la_stessa(const fs::path& origine, const StatoOrigine& attesa) {
  struct stat st;
  if (stat(origine.c_str(), &st) != 0) fallisci(errno, "cannot examine", origine);
  return StatoOrigine::di(st) == attesa;
}

CopiaInCorso::CopiaInCorso(const fs::path& origine, const fs::path& dove, Scopo scopo) {
  copia(origine, dove, false, scopo);
}

CopiaInCorso::CopiaInCorso(FileTemporaneo::SenzaNome, const fs::path& origine, const fs::path& dove,
                           Scopo scopo) {
  copia(origine, dove, true, scopo);
}

void CopiaInCorso::copia(const fs::path& origine, const fs::path& dove, bool senza_nome,
                         Scopo scopo) {
  Fd sorgente(open(origine.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!sorgente) fallisci(errno, "cannot open", origine);
  struct stat st;
  if (fstat(sorgente.get(), &st) != 0) fallisci(errno, "cannot read", origine);
  if (S_ISDIR(st.st_mode)) fallisci(EISDIR, "cannot copy", origine);
  origine_ = StatoOrigine::di(st);

  if (senza_nome) {
    // Made with the source's bits where nobody else can reach it: most often
    // no change of permissions is left to make.
    parziale_.emplace(FileTemporaneo::SenzaNome{}, dove, st.st_mode & 07777);
  } else {
    parziale_.emplace(dove);
  }
  const fs::path& parziale = parziale_->percorso();
  const int fd = parziale_->fd();
  struct stat copia;
  if (fstat(fd, &copia) != 0) fallisci(errno, "cannot read", parziale);
  dispositivo_ = copia.st_dev;
  std::optional<std::uint64_t> copiati =
      copia_dati(sorgente.get(), fd, st, dispositivo_, origine, parziale);

  if (copia_attributi(sorgente.get(), fd, origine, parziale) && fstat(fd, &copia) != 0) {
    fallisci(errno, "cannot read", parziale);
  }
  // The bits made at creation are checked, not assumed: the process's umask
  // or the folder's default ACL may have changed them. A disk that cannot
  // store them still holds the whole copy, with the bits it gives every file.
  if ((copia.st_mode & 07777) != (st.st_mode & 07777) && fchmod(fd, st.st_mode & 07777) != 0 &&
      !permessi_rifiutati(errno)) {
    fallisci(errno, "cannot set permissions of", parziale);
  }
  // Unlike the bits, the modification time is no detail: it can be all the
  // date a photo has, and a move takes the source's away. A copy that cannot
  // keep it fails, and a moved source stays.
  tempi_.emplace(std::array<timespec, 2>{st.st_atim, st.st_mtim});
  if (const int e = piattaforma::dai_tempi(fd, &*tempi_))
    fallisci(e, "cannot set times of", parziale);

  if (!copiati) {
    if (fstat(fd, &copia) != 0) fallisci(errno, "cannot read", parziale);
    copiati = static_cast<std::uint64_t>(copia.st_size);
  }
  struct stat ancora;
  if (fstat(sorgente.get(), &ancora) != 0) fallisci(errno, "cannot read", origine);
  // Written to while it was read, the copy may hold old bytes beside new ones,
  // or miss what was appended: it is not placed.
  if (StatoOrigine::di(ancora) != *origine_) throw origine_cambiata(scopo);
  if (*copiati != static_cast<std::uint64_t>(ancora.st_size)) {
    throw ErroreFile(EIO, "the copy is incomplete");
  }
}

CopiaInCorso::CopiaInCorso(Adotta, FileTemporaneo scritto, const fs::path& dove) {
  parziale_.emplace(std::move(scritto));
  parziale_->sposta_accanto(dove);
  struct stat st;
  if (fstat(parziale_->fd(), &st) != 0) fallisci(errno, "cannot read", parziale_->percorso());
  dispositivo_ = st.st_dev;
}

void CopiaInCorso::scrivi_su_disco() { parziale_->sincronizza(); }

void CopiaInCorso::attendi_scrittura() { parziale_->attendi_scrittura(); }

void CopiaInCorso::avvia_scrittura() { parziale_->avvia_scrittura(); }

void CopiaInCorso::chiudi() { parziale_->chiudi(); }

void CopiaInCorso::reso_durevole() { parziale_->reso_durevole(); }

bool CopiaInCorso::durevole_con_syncfs() const {
  return kivora::durevole_con_syncfs(parziale_->fd());
}

bool durevole_con_syncfs(int fd) { return piattaforma::basta_syncfs(fd); }

namespace {

// FAT keeps modification times to two seconds.
constexpr time_t SCARTO_TEMPI = 2;

// Gives the file `dove`, just named, its source's `tempi` again where its
// file system lost them on the way (fusefat gives a renamed file the time of
// the rename). A file that cannot have them is taken away again, as it fails.
void rimetti_tempi(const fs::path& dove, const std::array<timespec, 2>& tempi) {
  struct stat st;
  int codice = 0;
  if (lstat(dove.c_str(), &st) != 0) {
    codice = errno;
  } else if (std::abs(st.st_mtim.tv_sec - tempi[1].tv_sec) <= SCARTO_TEMPI) {
    return;
  } else {
    codice = piattaforma::dai_tempi(dove, &tempi, false);
    if (codice == 0) return;
  }
  std::ignore = unlink(dove.c_str());
  fallisci(codice, "cannot set times of", dove);
}

}  // namespace

void CopiaInCorso::conferma() {
  parziale_->conferma();
  if (tempi_) rimetti_tempi(parziale_->finale(), *tempi_);
}

void copia_file(const fs::path& origine, const fs::path& dove) {
  CopiaInCorso(origine, dove).conferma();
}

void sposta_file(const fs::path& origine, const fs::path& dove) {
  // A file that cannot leave its folder fails here, before anything is
  // copied, and the message names that folder rather than the destination.
  puo_togliere(origine);
  try {
    rinomina_senza_sostituire(origine, dove);
    return;
  } catch (const std::system_error& e) {
    if (e.code().value() != EXDEV) throw;
  }
  CopiaInCorso copia(origine, dove, Scopo::spostamento);
  const StatoOrigine identita = *copia.origine();
  copia.conferma();
  // The source goes only once the copy's name is safely on its disk; if that
  // cannot be made sure, the copy goes instead and the source stays.
  try {
    sincronizza_cartella(dove.parent_path());
  } catch (...) {
    std::ignore = unlink(dove.c_str());
    throw;
  }
  togli_originale(origine, identita, dove);
}

void togli_originale(const fs::path& origine, const StatoOrigine& identita, const fs::path& copia) {
  // Looked at again just before it goes, since its copy may have been made a
  // while ago: written to since then, replaced, or beyond examining, it stays
  // and the copy goes, so that the file is in one place. Gone meanwhile, the
  // copy is all there is and stays.
  try {
    if (!ancora_la_stessa(origine, identita)) throw origine_cambiata(Scopo::spostamento);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return;
    std::ignore = unlink(copia.c_str());
    throw;
  }
  if (unlink(origine.c_str()) != 0) rimozione_fallita(origine, copia, errno);
}

void rimozione_fallita(const fs::path& origine, const fs::path& copia, int codice) {
  // The system will not let the original go (an immutable file; its folder
  // was writable when checked): while it stands, the copy goes again, as two
  // copies would be one too many. Should it have gone after all, the copy is
  // the only one left and stays.
  struct stat st;
  if (lstat(origine.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::ignore = unlink(copia.c_str());
  }
  throw non_lascia_andare(codice, origine);
}

bool stesso_disco(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path p = fs::absolute(b, ec);
  if (ec) return false;
  struct stat st_b;
  for (;;) {
    if (stat(p.c_str(), &st_b) == 0) break;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
  struct stat st_a;
  if (stat(a.c_str(), &st_a) != 0) return false;
  return st_a.st_dev == st_b.st_dev;
}

}  // namespace kivora
