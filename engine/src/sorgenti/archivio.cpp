#include "kivora/archivio.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"

namespace kivora {

namespace {

constexpr std::size_t BLOCCO_LETTURA = std::size_t{1} << 20;

bool finisce_con(std::string_view s, std::string_view fine) {
  return s.size() >= fine.size() && s.substr(s.size() - fine.size()) == fine;
}

// The relative path a member name stands for, or the reason it may not be
// written anywhere.
std::string pulisci_nome(const std::string& nome, fs::path& relativo) {
  if (nome.empty()) return "the archive member has no name";
  if (nome.front() == '/') return "the archive member has an absolute path: " + nome;
  fs::path r;
  std::size_t inizio = 0;
  while (inizio <= nome.size()) {
    std::size_t fine = nome.find('/', inizio);
    if (fine == std::string::npos) fine = nome.size();
    const std::string_view parte(nome.data() + inizio, fine - inizio);
    if (parte == "..") return "the archive member's name leads outside the archive: " + nome;
    if (!parte.empty() && parte != ".") r /= std::string(parte);
    inizio = fine + 1;
  }
  if (r.empty()) return "the archive member has no name";
  relativo = std::move(r);
  return {};
}

// Member names are UTF-8 in every archive that Takeout writes; libarchive
// turns them into the current locale's characters, which in the "C" locale
// fails for any accented name. While it works, this thread reads in UTF-8.
using LocaleUtf8 = piattaforma::CaratteriUtf8;

}  // namespace

// The gzip layer of a `.tgz`, done with zlib rather than libarchive's own
// filter, which skips the checksum at the end of the stream: a damaged byte
// in stored data would then go unnoticed.
class Archivio::Gzip {
 public:
  explicit Gzip(const fs::path& percorso)
      : ingresso_(std::make_unique<unsigned char[]>(BLOCCO_LETTURA)),
        uscita_(std::make_unique<unsigned char[]>(BLOCCO_LETTURA)) {
    fd_ = Fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd_) return;
    // 15 + 32: a gzip or zlib header, found by its first bytes.
    if (inflateInit2(&z_, 15 + 32) != Z_OK)
      fd_ = Fd();
    else
      iniziato_ = true;
  }
  ~Gzip() {
    if (iniziato_) inflateEnd(&z_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  bool aperto() const { return iniziato_; }

  static la_ssize_t leggi(archive* a, void* io, const void** dati) {
    return static_cast<Gzip*>(io)->leggi_(a, dati);
  }

 private:
  la_ssize_t leggi_(archive* a, const void** dati) {
    z_.next_out = uscita_.get();
    z_.avail_out = static_cast<uInt>(BLOCCO_LETTURA);
    while (z_.avail_out == BLOCCO_LETTURA) {
      if (z_.avail_in == 0 && !fine_file_) {
        ssize_t n;
        do {
          n = ::read(fd_.get(), ingresso_.get(), BLOCCO_LETTURA);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          archive_set_error(a, errno, "cannot read: %s", std::strerror(errno));
          return -1;
        }
        fine_file_ = n == 0;
        z_.next_in = ingresso_.get();
        z_.avail_in = static_cast<uInt>(n);
      }
      if (z_.avail_in == 0 && fine_file_) {
        if (!fine_flusso_) {
          archive_set_error(a, EIO, "the compressed data is truncated");
          return -1;
        }
        break;
      }
      if (fine_flusso_) {
        // Another gzip member follows, as `cat a.gz b.gz` makes.
        if (inflateReset(&z_) != Z_OK) {
          archive_set_error(a, EIO, "the compressed data is damaged");
          return -1;
        }
        fine_flusso_ = false;
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        fine_flusso_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        archive_set_error(a, EIO, "the compressed data is damaged: %s",
                          z_.msg != nullptr ? z_.msg : "inflate failed");
        return -1;
      }
    }
    *dati = uscita_.get();
    return static_cast<la_ssize_t>(BLOCCO_LETTURA - z_.avail_out);
  }

  Fd fd_;
  z_stream z_{};
  bool iniziato_ = false;
  bool fine_file_ = false;
  bool fine_flusso_ = false;
  std::unique_ptr<unsigned char[]> ingresso_;
  std::unique_ptr<unsigned char[]> uscita_;
};

TipoArchivio tipo_archivio(const fs::path& p) {
  const std::string nome = minuscolo(p.filename().string());
  if (finisce_con(nome, ".zip")) return TipoArchivio::zip;
  if (finisce_con(nome, ".tgz") || finisce_con(nome, ".tar.gz")) return TipoArchivio::tgz;
  if (finisce_con(nome, ".tar")) return TipoArchivio::tar;
  return TipoArchivio::nessuno;
}

std::string nome_archivio(const fs::path& archivio) {
  const std::string nome = archivio.filename().string();
  const std::string basso = minuscolo(nome);
  for (std::string_view fine : {".tar.gz", ".tgz", ".zip", ".tar"}) {
    if (finisce_con(basso, fine) && basso.size() > fine.size()) {
      return nome.substr(0, nome.size() - fine.size());
    }
  }
  return nome;
}

void MembroEstratto::chiudi() {
  if (!file_ || !file_->aperto()) return;
  file_->avvia_scrittura();
  file_->chiudi();
}

FileTemporaneo MembroEstratto::cedi_file() {
  FileTemporaneo file = std::move(*file_);
  file_.reset();
  return file;
}

void MembroEstratto::colloca(const fs::path& dove) {
  try {
    file_->destina(dove);
    // Closed early, the file is flushed here: nothing else made it durable.
    file_->sincronizza();
    file_->conferma();
  } catch (...) {
    file_.reset();  // the partial file goes now
    throw;
  }
  sincronizza_cartella(dove.parent_path());
}

Archivio::Archivio(const fs::path& percorso) : percorso_(percorso) {
  const LocaleUtf8 utf8;
  const TipoArchivio tipo = tipo_archivio(percorso);
  a_ = archive_read_new();
  if (a_ == nullptr)
    throw ErroreFile(ENOMEM, "cannot read the archive '" + percorso.string() + "'");
  switch (tipo) {
    case TipoArchivio::zip:
      // The central directory gives every member's size and flags; the
      // streaming zip reader would have to trust the local headers instead.
      archive_read_support_format_zip_seekable(a_);
      break;
    case TipoArchivio::tgz:
      archive_read_support_format_tar(a_);
      break;
    case TipoArchivio::tar:
      archive_read_support_format_tar(a_);
      break;
    case TipoArchivio::nessuno:
      archive_read_free(a_);
      a_ = nullptr;
      throw ErroreFile(EINVAL, "not an archive: '" + percorso.string() + "'");
  }
  // Names are taken as the bytes stored, whatever the process's locale.
  std::ignore = archive_read_set_options(a_, "hdrcharset=UTF-8");
  int aperto;
  if (tipo == TipoArchivio::tgz) {
    gzip_ = std::make_unique<Gzip>(percorso);
    if (!gzip_->aperto()) {
      const int codice = errno;
      archive_read_free(a_);
      a_ = nullptr;
      throw ErroreFile(
          codice, "cannot read the archive '" + percorso.string() + "': " + std::strerror(codice));
    }
    aperto = archive_read_open(a_, gzip_.get(), nullptr, &Gzip::leggi, nullptr);
  } else {
    aperto = archive_read_open_filename(a_, percorso.c_str(), BLOCCO_LETTURA);
  }
  if (aperto != ARCHIVE_OK) {
    const int codice = archive_errno(a_) > 0 ? archive_errno(a_) : EIO;
    const std::string motivo =
        archive_error_string(a_) ? archive_error_string(a_) : "unknown error";
    archive_read_free(a_);
    a_ = nullptr;
    throw ErroreFile(codice, "cannot read the archive '" + percorso.string() + "': " + motivo);
  }
}

Archivio::~Archivio() {
  const LocaleUtf8 utf8;
  if (a_ != nullptr) archive_read_free(a_);
}

std::optional<Membro> Archivio::prossimo() {
  const LocaleUtf8 utf8;
  archive_entry* voce = nullptr;
  int r;
  do {
    r = archive_read_next_header(a_, &voce);
  } while (r == ARCHIVE_RETRY);
  if (r == ARCHIVE_EOF) return std::nullopt;
  if (r < ARCHIVE_WARN || voce == nullptr) {
    const char* motivo = archive_error_string(a_);
    throw ErroreFile(EIO, "the archive '" + percorso_.string() +
                              "' is damaged: " + (motivo ? motivo : "unreadable member header"));
  }
  letto_ = false;

  Membro m;
  const char* nome = archive_entry_pathname(voce);
  if (nome == nullptr) nome = archive_entry_pathname_utf8(voce);
  m.nome = nome ? nome : "";
  const auto tipo = archive_entry_filetype(voce);
  if (archive_entry_hardlink(voce) != nullptr || tipo == AE_IFLNK) {
    m.tipo = TipoMembro::collegamento;
  } else if (tipo == AE_IFDIR || (tipo == AE_IFREG && finisce_con(m.nome, "/"))) {
    m.tipo = TipoMembro::cartella;
  } else if (tipo == AE_IFREG) {
    m.tipo = TipoMembro::file;
  }
  if (archive_entry_size_is_set(voce) && archive_entry_size(voce) >= 0) {
    m.dimensione = static_cast<std::uint64_t>(archive_entry_size(voce));
  }
  if (archive_entry_mtime_is_set(voce)) {
    m.modificato = timespec{archive_entry_mtime(voce), archive_entry_mtime_nsec(voce)};
  }
  m.cifrato = archive_entry_is_encrypted(voce) != 0;

  m.problema = pulisci_nome(m.nome, m.relativo);
  if (m.problema.empty()) {
    switch (m.tipo) {
      case TipoMembro::cartella:
        break;
      case TipoMembro::collegamento:
        m.problema = "the archive member is a link: " + m.nome;
        break;
      case TipoMembro::altro:
        m.problema = "the archive member is not a regular file: " + m.nome;
        break;
      case TipoMembro::file:
        if (m.cifrato) {
          m.problema = "the archive member is encrypted: " + m.nome;
        } else if (!archive_entry_size_is_set(voce) || archive_entry_size(voce) < 0) {
          m.problema = "the archive member has no size: " + m.nome;
        }
        break;
    }
  }
  if (!m.problema.empty()) m.relativo.clear();
  return m;
}

std::optional<std::string> Archivio::leggi_piccolo(std::size_t massimo) {
  const LocaleUtf8 utf8;
  if (letto_) return std::nullopt;
  letto_ = true;
  std::string testo;
  char blocco[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a_, blocco, sizeof blocco);
    if (n == 0) return testo;
    if (n < 0) return std::nullopt;
    if (testo.size() + static_cast<std::size_t>(n) > massimo) return std::nullopt;
    testo.append(blocco, static_cast<std::size_t>(n));
  }
}

MembroEstratto Archivio::estrai(const Membro& membro, const fs::path& cartella) {
  // Only the member's own file name is used, so nothing it says can reach
  // outside `cartella`.
  return estrai_in(membro, cartella / membro.relativo.filename());
}

void Archivio::controlla_(const Membro& membro) const {
  if (letto_ || membro.tipo != TipoMembro::file || !membro.problema.empty() ||
      membro.relativo.empty()) {
    throw ErroreFile(EINVAL, membro.problema.empty()
                                 ? "the archive member cannot be extracted: " + membro.nome
                                 : membro.problema);
  }
}

MembroEstratto Archivio::estrai_in(const Membro& membro, const fs::path& provvisorio,
                                   bool completa) {
  const LocaleUtf8 utf8;
  controlla_(membro);

  // Made as an extracted file would be, with the bits the umask leaves.
  MembroEstratto e(FileTemporaneo(provvisorio, 0666));
  const int fd = e.file_->fd();
  const fs::path& parziale = e.file_->percorso();
  const Impronte impronte = scorri(
      membro,
      [&](const char* dati, std::size_t n) {
        if (const int errore = scrivi_tutto(fd, std::string_view(dati, n))) {
          fallisci(errore, "cannot write", parziale);
        }
      },
      completa);
  if (membro.modificato) {
    const std::array<timespec, 2> tempi = {*membro.modificato, *membro.modificato};
    if (const int errore = piattaforma::dai_tempi(fd, &tempi)) {
      fallisci(errore, "cannot set times of", parziale);
    }
  }
  e.dimensione_ = membro.dimensione;
  e.rapida_ = impronte.rapida;
  e.completa_ = impronte.completa;
  return e;
}

Archivio::Impronte Archivio::scorri(const Membro& membro,
                                    const std::function<void(const char*, std::size_t)>& ricevi,
                                    bool completa) {
  const LocaleUtf8 utf8;
  controlla_(membro);
  letto_ = true;

  ImpronteInFlusso impronte(membro.dimensione, completa);
  const auto buffer = std::make_unique<char[]>(BLOCCO_LETTURA);
  std::uint64_t scritti = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a_, buffer.get(), BLOCCO_LETTURA);
    if (n == 0) break;
    if (n < 0) {
      const char* motivo = archive_error_string(a_);
      throw ErroreFile(EIO, "cannot read the archive member '" + membro.nome + "' of '" +
                                percorso_.string() + "': " + (motivo ? motivo : "damaged data"));
    }
    const auto k = static_cast<std::size_t>(n);
    // A member never gets more room than its header claimed: that size was
    // what the space check counted, and a bomb must not fill the disk.
    if (scritti + k > membro.dimensione) {
      throw ErroreFile(EIO,
                       "the archive member holds more data than its size says: " + membro.nome);
    }
    if (ricevi) ricevi(buffer.get(), k);
    impronte.aggiungi(reinterpret_cast<const unsigned char*>(buffer.get()), k);
    scritti += k;
  }
  if (scritti != membro.dimensione) {
    throw ErroreFile(EIO, "the archive member holds less data than its size says: " + membro.nome);
  }
  const auto [rapida, intera] = impronte.fine();
  return {rapida, intera};
}

std::string Archivio::leggi_inizio(std::size_t n) {
  const LocaleUtf8 utf8;
  if (letto_) return {};
  letto_ = true;
  std::string testo(n, '\0');
  std::size_t letti = 0;
  while (letti < n) {
    const la_ssize_t r = archive_read_data(a_, testo.data() + letti, n - letti);
    if (r < 0) return {};
    if (r == 0) break;
    letti += static_cast<std::size_t>(r);
  }
  testo.resize(letti);
  return testo;
}

std::vector<Membro> elenca_archivio(const fs::path& archivio) {
  Archivio a(archivio);
  std::vector<Membro> membri;
  while (auto m = a.prossimo()) membri.push_back(std::move(*m));
  return membri;
}

}  // namespace kivora
