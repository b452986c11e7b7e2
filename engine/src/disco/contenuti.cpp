#include "kivora/contenuti.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "kivora/album.hpp"
#include "kivora/blocco.hpp"
#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"

namespace kivora {
namespace {

// Bytes asked of the file system per read. Reading from the page cache is a
// copy into the buffer, and the digest or the comparison reads the buffer
// again at once: a piece that stays in the processor's cache costs the copy
// alone, where a piece of megabytes goes out to memory and back, which made
// reading cost three times what it does. The read-ahead that a cold disk
// needs is asked for separately, far ahead of these pieces.
constexpr std::size_t PEZZO = 65'536;
// How far ahead of the reading the disk is asked to read a file read whole.
constexpr std::uint64_t AVANTI = 8'388'608;
constexpr std::uint64_t COPERTA_INTERA = 2 * BLOCCO_VELOCE;
constexpr std::size_t LUNGHEZZA_RAPIDA = 16;
constexpr std::size_t LUNGHEZZA_COMPLETA = 20;

void prepara_sodium() {
  // sodium_init is idempotent, but once is enough; a failure means no usable
  // random source, which generichash does not need.
  static const int pronto = sodium_init();
  std::ignore = pronto;
}

[[noreturn]] void fallisci(int codice, const char* cosa, const char* percorso) {
  kivora::fallisci(codice, std::string("cannot ") + cosa + " file", percorso);
}

class Lettore {
 public:
  // Opens `percorso` for reading; only regular files are accepted, so that a
  // FIFO or a device put where a file was can neither block nor never end.
  explicit Lettore(const char* percorso) : percorso_(percorso) {
    fd_ = Fd(::open(percorso, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) fallisci(errno, "open", percorso);
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) fallisci(errno, "read", percorso);
    if (!S_ISREG(st.st_mode)) fallisci(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read", percorso);
  }
  Lettore(const Lettore&) = delete;
  Lettore& operator=(const Lettore&) = delete;
  int fd() const { return fd_.get(); }

  // Reads up to `n` bytes at `da`, fewer only at the end of the file.
  std::size_t leggi(unsigned char* buf, std::size_t n, std::uint64_t da) {
    std::size_t letti = 0;
    while (letti < n) {
      ssize_t r = ::pread(fd_.get(), buf + letti, n - letti, static_cast<off_t>(da + letti));
      if (r < 0) {
        if (errno == EINTR) continue;
        fallisci(errno, "read", percorso_);
      }
      if (r == 0) break;
      letti += static_cast<std::size_t>(r);
    }
    return letti;
  }

  // Reads the first `n` bytes only if every one of them is in the page cache
  // already (a file of at least `n` bytes); nothing when any would wait for
  // the disk, or the system cannot tell.
  std::optional<std::size_t> leggi_se_in_memoria(unsigned char* buf, std::size_t n) {
    return piattaforma::leggi_se_in_memoria(fd_.get(), buf, n);
  }

  void consiglia(piattaforma::Consiglio consiglio, std::uint64_t da = 0, std::uint64_t n = 0) {
    piattaforma::consiglia(fd_.get(), consiglio, da, n);
  }

 private:
  Fd fd_;  // read-only: closing it loses nothing
  const char* percorso_;
};

class Blake2b {
 public:
  explicit Blake2b(std::size_t lunghezza) : lunghezza_(lunghezza) {
    prepara_sodium();
    crypto_generichash_init(&stato_, nullptr, 0, lunghezza);
  }
  void aggiungi(const unsigned char* dati, std::size_t n) {
    if (n > 0) crypto_generichash_update(&stato_, dati, n);
  }
  Impronta fine() {
    Impronta i;
    i.lunghezza = static_cast<std::uint8_t>(lunghezza_);
    crypto_generichash_final(&stato_, i.byte.data(), lunghezza_);
    return i;
  }

 private:
  crypto_generichash_state stato_;
  std::size_t lunghezza_;
};

// The quick digest of a content of `dim` bytes, which is the one place that
// says which bytes it covers: the first window, then everything from where
// the last window of `dim` bytes begins, or from the end of the first window
// when the two overlap (so that a small content is digested whole). Bytes
// come by offset, in increasing order; those between the windows are passed
// over, so a file's reader may skip them and a stream may give them all.
class Rapida {
 public:
  explicit Rapida(std::uint64_t dim)
      : h_(LUNGHEZZA_RAPIDA),
        coda_(std::max(BLOCCO_VELOCE, dim > BLOCCO_VELOCE ? dim - BLOCCO_VELOCE : 0)) {}

  // The `n` bytes at offset `da` of the content.
  void aggiungi(const unsigned char* dati, std::size_t n, std::uint64_t da) {
    const std::uint64_t fine = da + n;
    if (da < BLOCCO_VELOCE)
      h_.aggiungi(dati, static_cast<std::size_t>(std::min(fine, BLOCCO_VELOCE) - da));
    if (fine > coda_) {
      const std::uint64_t inizio = std::max(da, coda_);
      h_.aggiungi(dati + (inizio - da), static_cast<std::size_t>(fine - inizio));
    }
  }
  Impronta fine() { return h_.fine(); }

 private:
  Blake2b h_;
  std::uint64_t coda_;  // where the bytes after the first window count again
};

// Asks the disk, at `da` of a file read in order from `inizio`, for what
// follows: at the start two stretches, then at the start of each stretch the
// one after it.
void avanti(Lettore& fd, std::uint64_t inizio, std::uint64_t da) {
  if (da == inizio) {
    fd.consiglia(piattaforma::Consiglio::presto, da, 2 * AVANTI);
  } else if ((da - inizio) % AVANTI == 0) {
    fd.consiglia(piattaforma::Consiglio::presto, da + AVANTI, AVANTI);
  }
}

// Digests the `n` bytes at `da` of `fd` (fewer at the end of the file) into
// `h`, a piece at a time.
void digerisci(Lettore& fd, Rapida& h, unsigned char* buf, std::uint64_t da, std::uint64_t n) {
  std::uint64_t letti = 0;
  while (letti < n) {
    const auto chiesti = static_cast<std::size_t>(std::min<std::uint64_t>(PEZZO, n - letti));
    const std::size_t r = fd.leggi(buf, chiesti, da + letti);
    h.aggiungi(buf, r, da + letti);
    letti += r;
    if (r < chiesti) break;
  }
}

// `buf` holds at least PEZZO bytes.
Impronta leggi_rapida(const char* percorso, std::uint64_t dim, unsigned char* buf) {
  Lettore fd(percorso);
  Rapida h(dim);
  if (dim > COPERTA_INTERA) {
    // Both windows at once: from a cold disk the two waits overlap.
    fd.consiglia(piattaforma::Consiglio::presto, 0, BLOCCO_VELOCE);
    fd.consiglia(piattaforma::Consiglio::presto, dim - BLOCCO_VELOCE, BLOCCO_VELOCE);
  }
  digerisci(fd, h, buf, 0, BLOCCO_VELOCE);
  if (dim > COPERTA_INTERA) {
    digerisci(fd, h, buf, dim - BLOCCO_VELOCE, BLOCCO_VELOCE);
  } else if (dim > BLOCCO_VELOCE) {
    // Up to the end of the file as it is now: a small file is digested whole.
    digerisci(fd, h, buf, BLOCCO_VELOCE, UINT64_MAX - BLOCCO_VELOCE);
  }
  return h.fine();
}

// `buf` holds at least PEZZO bytes.
Impronta leggi_intera(const char* percorso, unsigned char* buf) {
  Lettore fd(percorso);
  fd.consiglia(piattaforma::Consiglio::in_ordine);
  Blake2b h(LUNGHEZZA_COMPLETA);
  for (std::uint64_t da = 0;; da += PEZZO) {
    // The disk is kept reading well ahead of the digest, so that it works
    // while the processor does, with one request per stretch, not per piece.
    avanti(fd, 0, da);
    const std::size_t n = fd.leggi(buf, PEZZO, da);
    h.aggiungi(buf, n);
    if (n < PEZZO) break;
  }
  return h.fine();
}

// Up to where two small files are compared before a file that grew since it
// was measured is left to the digests.
constexpr std::uint64_t LIMITE_CONFRONTO = 2'097'152;
// Two different photos of one size differ within their first bytes.
constexpr std::size_t PRIMO_PEZZO = 4'096;
// Files of one size up to which a small file is compared byte for byte with
// each, rather than by digests.
constexpr std::size_t POCHI = 4;

// Compares two open files from `da` to their ends; `buf` holds 2 * PEZZO
// bytes.
Confronto stessi_byte_aperti(Lettore& a, Lettore& b, unsigned char* buf, std::uint64_t da) {
  a.consiglia(piattaforma::Consiglio::in_ordine);
  b.consiglia(piattaforma::Consiglio::in_ordine);
  unsigned char* const altro = buf + PEZZO;
  for (const std::uint64_t inizio = da;; da += PEZZO) {
    avanti(a, inizio, da);
    avanti(b, inizio, da);
    std::size_t la, lb;
    try {
      la = a.leggi(buf, PEZZO, da);
    } catch (const std::system_error&) {
      return Confronto::primo_illeggibile;
    }
    try {
      lb = b.leggi(altro, PEZZO, da);
    } catch (const std::system_error&) {
      return Confronto::secondo_illeggibile;
    }
    if (std::memcmp(buf, altro, std::min(la, lb)) != 0) return Confronto::diversi;
    if (la != lb) return Confronto::corto;
    if (la < PEZZO) return Confronto::uguali;
  }
}

// Compares the whole of two files; `buf` holds 2 * PEZZO bytes.
Confronto stessi_byte(const char* primo, const char* secondo, unsigned char* buf) {
  std::optional<Lettore> a, b;
  try {
    a.emplace(primo);
  } catch (const std::system_error&) {
    return Confronto::primo_illeggibile;
  }
  try {
    b.emplace(secondo);
  } catch (const std::system_error&) {
    return Confronto::secondo_illeggibile;
  }
  return stessi_byte_aperti(*a, *b, buf, 0);
}

}  // namespace

Impronta impronta_rapida(const fs::path& file, std::uint64_t dim) {
  std::vector<unsigned char> buf(PEZZO);
  return leggi_rapida(file.c_str(), dim, buf.data());
}

Impronta impronta_intera(const fs::path& file) {
  std::vector<unsigned char> buf(PEZZO);
  return leggi_intera(file.c_str(), buf.data());
}

struct ImpronteInFlusso::Stato {
  Stato(std::uint64_t dim, bool anche_intera)
      : rapida(dim), intera(LUNGHEZZA_COMPLETA), con_intera(anche_intera) {}
  Rapida rapida;
  Blake2b intera;
  bool con_intera;
  std::uint64_t visti = 0;
};

ImpronteInFlusso::ImpronteInFlusso(std::uint64_t dim, bool intera)
    : stato_(std::make_unique<Stato>(dim, intera)) {}

ImpronteInFlusso::~ImpronteInFlusso() = default;

void ImpronteInFlusso::aggiungi(const unsigned char* dati, std::size_t n) {
  stato_->rapida.aggiungi(dati, n, stato_->visti);
  if (stato_->con_intera) stato_->intera.aggiungi(dati, n);
  stato_->visti += n;
}

std::pair<Impronta, Impronta> ImpronteInFlusso::fine() {
  const Impronta rapida = stato_->rapida.fine();
  if (stato_->visti <= COPERTA_INTERA) return {rapida, rapida};
  return {rapida, stato_->con_intera ? stato_->intera.fine() : Impronta{}};
}

// Path texts, kept in large blocks that never move: the tables hold views into
// them, so a million paths cost their bytes and little more. Texts of files
// that were forgotten or moved stay until the index goes away; that is at most
// one per file looked up.
class Contenuti::Testi {
 public:
  std::string_view conserva(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > BLOCCO / 16) return copia(nuovo_blocco(s.size()), s);
    if (s.size() > libero_) {
      punta_ = nuovo_blocco(BLOCCO);
      libero_ = BLOCCO;
    }
    std::string_view v = copia(punta_, s);
    punta_ += s.size();
    libero_ -= s.size();
    return v;
  }

 private:
  static constexpr std::size_t BLOCCO = 1 << 20;

  char* nuovo_blocco(std::size_t n) {
    blocchi_.push_back(std::make_unique_for_overwrite<char[]>(n));
    return blocchi_.back().get();
  }
  static std::string_view copia(char* dove, std::string_view s) {
    std::memcpy(dove, s.data(), s.size());
    return {dove, s.size()};
  }

  std::vector<std::unique_ptr<char[]>> blocchi_;
  char* punta_ = nullptr;
  std::size_t libero_ = 0;
};

Contenuti::Contenuti(bool veloce) : veloce_(veloce), testi_(std::make_unique<Testi>()) {
  prepara_sodium();
}

Contenuti::~Contenuti() = default;

unsigned char* Contenuti::buffer_() {
  if (!buffer_letture_)
    buffer_letture_ = std::make_unique_for_overwrite<unsigned char[]>(2 * PEZZO);
  return buffer_letture_.get();
}

std::size_t Contenuti::HashGemelle::operator()(const Gemelle& g) const noexcept {
  // The digest's bytes are already evenly spread.
  std::uint64_t h;
  std::memcpy(&h, g.rapida.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (g.dim * 0x9e3779b97f4a7c15ULL));
}

namespace {

// `nome` without the `_N` that a taken name gets before its extension:
// "a_2.jpg" gives "a.jpg"; any other name comes back unchanged.
std::string senza_numero(const std::string& nome) {
  const auto punto = nome.rfind('.');
  const std::size_t fine = punto == std::string::npos || punto == 0 ? nome.size() : punto;
  std::size_t i = fine;
  while (i > 0 && nome[i - 1] >= '0' && nome[i - 1] <= '9') --i;
  if (i == fine || i < 2 || nome[i - 1] != '_') return nome;
  return nome.substr(0, i - 1) + nome.substr(fine);
}

}  // namespace

std::string_view Contenuti::chiave_(std::string_view percorso, bool tenuto) {
  if (auto it = _rapide.find(percorso); it != _rapide.end()) return it->first;
  if (auto it = _complete.find(percorso); it != _complete.end()) return it->first;
  return tenuto ? percorso : testi_->conserva(percorso);
}

void Contenuti::registra_(std::string_view percorso, std::uint64_t dim) {
  if (voci_.size() >= NESSUNA) throw std::length_error("content index full");
  auto n = static_cast<std::uint32_t>(voci_.size());
  voci_.push_back({percorso.data(), dim, static_cast<std::uint32_t>(percorso.size()), NESSUNA,
                   NESSUNA, NESSUNA});
  if (dim == 0) {
    const std::string nome = fs::path(percorso).filename().string();
    vuoti_.try_emplace(nome, n);
    vuoti_.try_emplace(senza_numero(nome), n);
  }
  auto [it, nuovo] = _per_dimensione.try_emplace(dim, Gruppo{{n, n}, n});
  if (!nuovo) {
    Gruppo& g = it->second;
    voci_[g.tutte.ultima].successiva = n;
    g.tutte.ultima = n;
    if (g.da_leggere == NESSUNA) g.da_leggere = n;
  }
}

Contenuti::Rapida& Contenuti::rapida_(std::string_view p, std::uint64_t dim) {
  if (auto it = _rapide.find(p); it != _rapide.end()) return it->second;
  // Paths in the tables are not NUL-terminated.
  const Impronta i = leggi_rapida(std::string(p).c_str(), dim, buffer_());
  Rapida r;
  std::memcpy(r.byte.data(), i.byte.data(), r.byte.size());
  return _rapide.emplace(p, r).first->second;
}

Impronta Contenuti::_rapida(std::string_view p, std::uint64_t dim) {
  const Rapida& r = rapida_(p, dim);
  Impronta i;
  i.lunghezza = LUNGHEZZA_RAPIDA;
  std::memcpy(i.byte.data(), r.byte.data(), r.byte.size());
  return i;
}

Impronta Contenuti::_completa(std::string_view p, std::uint64_t dim) {
  if (auto it = _complete.find(p); it != _complete.end()) return it->second;
  // The quick digest already covers such a file whole.
  if (dim <= COPERTA_INTERA) return _rapida(p, dim);
  Impronta i = leggi_intera(std::string(p).c_str(), buffer_());
  _complete.emplace(p, i);
  return i;
}

void Contenuti::archivia_(std::uint32_t n, Rapida& r) {
  Voce& v = voci_[n];
  auto [it, nuova] = gemelle_.try_emplace(Gemelle{v.dim, r.byte}, Catena{n, n});
  v.omonima = r.archiviate;
  r.archiviate = n;
  v.gemella = NESSUNA;
  if (nuova) return;
  Catena& c = it->second;
  if (n > c.ultima) {  // the usual case: entries are read in order of entry
    voci_[c.ultima].gemella = n;
    c.ultima = n;
  } else if (n < c.prima) {
    v.gemella = c.prima;
    c.prima = n;
  } else {
    std::uint32_t prima = c.prima;
    while (voci_[prima].gemella < n) prima = voci_[prima].gemella;
    v.gemella = voci_[prima].gemella;
    voci_[prima].gemella = n;
  }
}

void Contenuti::scarta_(Rapida& r) {
  for (std::uint32_t n = r.archiviate; n != NESSUNA;) {
    Voce& v = voci_[n];
    const std::uint32_t seguente = v.omonima;
    auto it = gemelle_.find(Gemelle{v.dim, r.byte});
    Catena& c = it->second;
    if (c.prima == n) {
      c.prima = v.gemella;
    } else {
      std::uint32_t prima = c.prima;
      while (voci_[prima].gemella != n) prima = voci_[prima].gemella;
      voci_[prima].gemella = v.gemella;
      if (c.ultima == n) c.ultima = prima;
    }
    if (c.prima == NESSUNA) gemelle_.erase(it);
    std::vector<std::uint32_t>& attesa = da_rileggere_[v.dim];
    attesa.insert(std::upper_bound(attesa.begin(), attesa.end(), n), n);
    v.gemella = NESSUNA;
    v.omonima = NESSUNA;
    n = seguente;
  }
  r.archiviate = NESSUNA;
}

Contenuti::Verdetto Contenuti::conferma_(std::uint32_t n, std::string_view io, std::uint64_t dim,
                                         std::optional<Impronta>& mia_completa, bool unico) {
  if (veloce_) return Verdetto::uguale;
  const std::string_view suo = testo_(n);
  if (unico && !mia_completa && dim > COPERTA_INTERA && !_complete.contains(io) &&
      !_complete.contains(suo)) {
    // The only candidate: comparing bytes costs a read of each and no digest.
    switch (stessi_byte(std::string(io).c_str(), std::string(suo).c_str(), buffer_())) {
      case Confronto::uguali:
        return Verdetto::uguale;
      case Confronto::primo_illeggibile:
        return Verdetto::interrompi;
      case Confronto::secondo_illeggibile:
        return Verdetto::diverso;
      case Confronto::corto:
      case Confronto::diversi:
        // This file may be placed and compared again: its digest goes with it.
        try {
          mia_completa = _completa(io, dim);
        } catch (const std::system_error&) {
          return Verdetto::interrompi;
        }
        return Verdetto::diverso;
    }
  }
  if (!mia_completa && dim > COPERTA_INTERA && !_complete.contains(io) &&
      !_complete.contains(suo)) {
    // Both files must be read whole: one on a helper thread, one here.
    const std::string percorso(io);
    std::future<Impronta> mia;
    try {
      mia = std::async(std::launch::async, [&percorso] {
        return leggi_intera(percorso.c_str(),
                            std::make_unique_for_overwrite<unsigned char[]>(PEZZO).get());
      });
    } catch (const std::system_error&) {
      // No thread to be had: both are read here, below.
    }
    if (mia.valid()) {
      std::optional<Impronta> sua;
      try {
        sua = leggi_intera(std::string(suo).c_str(), buffer_());
      } catch (const std::system_error&) {
      }
      try {
        mia_completa = mia.get();
      } catch (const std::system_error&) {
        return Verdetto::interrompi;
      }
      _complete.emplace(io, *mia_completa);
      if (!sua) return Verdetto::diverso;
      _complete.emplace(suo, *sua);
      return *sua == *mia_completa ? Verdetto::uguale : Verdetto::diverso;
    }
  }
  if (!mia_completa) {
    try {
      mia_completa = _completa(io, dim);
    } catch (const std::system_error&) {
      return Verdetto::interrompi;
    }
  }
  try {
    return _completa(suo, dim) == *mia_completa ? Verdetto::uguale : Verdetto::diverso;
  } catch (const std::system_error&) {
    return Verdetto::diverso;
  }
}

std::size_t Contenuti::carica_cartella(const fs::path& cartella, std::vector<fs::path>* parziali) {
  std::error_code ec;
  if (!fs::is_directory(cartella, ec)) return 0;
  std::size_t contati = 0;
  // Depth first, each folder's files before its subfolders, subfolders in the
  // order they were listed.
  std::vector<fs::path> da_visitare{cartella};
  std::vector<fs::path> sotto;
  while (!da_visitare.empty()) {
    fs::path qui = std::move(da_visitare.back());
    da_visitare.pop_back();
    sotto.clear();
    fs::directory_iterator it(qui, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& voce = *it;
      const std::string nome = voce.path().filename().native();
      std::error_code ec_voce;
      // A link to a folder is not followed: it is taken as a file, and its size
      // cannot be read.
      if (fs::is_directory(voce.symlink_status(ec_voce))) {
        if (nome != CARTELLA_DOPPIONI) sotto.push_back(voce.path());
        continue;
      }
      // A half-written copy is not a placed file, even when its bytes are all
      // there: matching against it would skip a file that was never placed.
      if (nome.ends_with(SUFFISSO_PARZIALE)) {
        if (parziali != nullptr && voce.symlink_status(ec_voce).type() == fs::file_type::regular)
          parziali->push_back(voce.path());
        continue;
      }
      if (nome.starts_with("._") || nome == FILE_REGISTRO || nome == FILE_RESOCONTO ||
          nome == FILE_ALBUM || e_file_di_blocco(nome))
        continue;
      const fs::file_type tipo = voce.symlink_status(ec_voce).type();
      if (tipo == fs::file_type::fifo || tipo == fs::file_type::socket ||
          tipo == fs::file_type::block || tipo == fs::file_type::character) {
        ++contati;  // a file the destination holds, though never a photo's twin
        continue;
      }
      struct stat st;
      if (::stat(voce.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      registra_(testi_->conserva(voce.path().native()), static_cast<std::uint64_t>(st.st_size));
      annota_identita_(static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino));
      ++contati;
    }
    if (ec) ec.clear();
    da_visitare.insert(da_visitare.end(), std::make_move_iterator(sotto.rbegin()),
                       std::make_move_iterator(sotto.rend()));
  }
  for (auto& [dispositivo, inode] : caricati_) {
    std::sort(inode.begin(), inode.end());
    inode.erase(std::unique(inode.begin(), inode.end()), inode.end());
  }
  return contati;
}

void Contenuti::annota_identita_(std::uint64_t dispositivo, std::uint64_t inode) {
  // A destination nearly always lies on one disk: the last one is the one.
  if (caricati_.empty() || caricati_.back().first != dispositivo) {
    auto it = std::find_if(caricati_.begin(), caricati_.end(),
                           [&](const auto& d) { return d.first == dispositivo; });
    if (it == caricati_.end()) {
      caricati_.emplace_back(dispositivo, std::vector<std::uint64_t>{});
    } else {
      std::iter_swap(it, caricati_.end() - 1);
    }
  }
  caricati_.back().second.push_back(inode);
}

bool Contenuti::gia_dentro(const fs::path& file) const {
  if (caricati_.empty()) return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  for (const auto& [dispositivo, inode] : caricati_) {
    if (dispositivo == static_cast<std::uint64_t>(st.st_dev)) {
      return std::binary_search(inode.begin(), inode.end(), static_cast<std::uint64_t>(st.st_ino));
    }
  }
  return false;
}

Contenuti::Verdetto Contenuti::confronta_(std::string_view io, std::uint32_t n, std::uint64_t dim) {
  // Paths in the tables are not NUL-terminated.
  const std::string mio_percorso(io), suo_percorso(testo_(n));
  std::optional<Lettore> mio, suo;
  try {
    mio.emplace(mio_percorso.c_str());
  } catch (const std::system_error&) {
    return Verdetto::interrompi;
  }
  try {
    suo.emplace(suo_percorso.c_str());
  } catch (const std::system_error&) {
    return Verdetto::diverso;
  }
  // The range read is the one the quick digest reads, so that "equal" here is
  // what the digests would say; a difference ends the reading at once, which
  // for two different photos is within the first piece.
  unsigned char* const buf = buffer_();
  unsigned char* const altro = buf + PEZZO;
  const std::uint64_t quanto = dim <= BLOCCO_VELOCE ? BLOCCO_VELOCE : LIMITE_CONFRONTO;
  // The first piece of this file, when it is all in memory already.
  std::optional<std::size_t> gia_letti;
  if (dim > PRIMO_PEZZO) {
    gia_letti = mio->leggi_se_in_memoria(buf, PRIMO_PEZZO);
    // Not in memory: from a cold disk both files are read at once, each in
    // one request, though only their first pieces are asked for.
    if (!gia_letti) {
      mio->consiglia(piattaforma::Consiglio::presto, 0, dim);
      suo->consiglia(piattaforma::Consiglio::presto, 0, dim);
    }
  }
  std::size_t pezzo = PRIMO_PEZZO;
  for (std::uint64_t da = 0; da < quanto; da += pezzo, pezzo = PEZZO) {
    const auto chiesti = static_cast<std::size_t>(std::min<std::uint64_t>(pezzo, quanto - da));
    std::size_t la, lb;
    try {
      la = da == 0 && gia_letti ? *gia_letti : mio->leggi(buf, chiesti, da);
    } catch (const std::system_error&) {
      return Verdetto::interrompi;
    }
    try {
      lb = suo->leggi(altro, chiesti, da);
    } catch (const std::system_error&) {
      return Verdetto::diverso;
    }
    if (la != lb || std::memcmp(buf, altro, la) != 0) return Verdetto::diverso;
    if (la < chiesti) return Verdetto::uguale;
  }
  // Both reached the end of the range: a small file ends there, a file that
  // has grown past the buffer since it was measured is left to the digests.
  return quanto == BLOCCO_VELOCE ? Verdetto::uguale : Verdetto::diverso;
}

Contenuti::Verdetto Contenuti::confronta_grande_(std::string_view io, std::uint32_t n,
                                                 std::uint64_t dim) {
  // Paths in the tables are not NUL-terminated.
  const std::string mio_percorso(io), suo_percorso(testo_(n));
  std::optional<Lettore> mio, suo;
  try {
    mio.emplace(mio_percorso.c_str());
  } catch (const std::system_error&) {
    return Verdetto::interrompi;
  }
  try {
    suo.emplace(suo_percorso.c_str());
  } catch (const std::system_error&) {
    return Verdetto::diverso;
  }
  unsigned char* const buf = buffer_();
  unsigned char* const altro = buf + PEZZO;
  // Two different files of one size that share their first bytes (a photo
  // edited, an export saved again, a clip cut short and padded) nearly always
  // differ in their last ones: the ends are compared before the middle. Both
  // ends of both files are asked for at once, so that from a cold disk the
  // waits overlap.
  const std::uint64_t coda = dim - BLOCCO_VELOCE;
  for (Lettore* l : {&*mio, &*suo}) {
    l->consiglia(piattaforma::Consiglio::presto, 0, PRIMO_PEZZO);
    l->consiglia(piattaforma::Consiglio::presto, coda, BLOCCO_VELOCE);
  }
  const std::pair<std::uint64_t, std::uint64_t> estremi[] = {{0, PRIMO_PEZZO},
                                                             {coda, BLOCCO_VELOCE}};
  for (const auto& [inizio, quanto] : estremi) {
    for (std::uint64_t da = inizio; da < inizio + quanto; da += PEZZO) {
      const auto chiesti =
          static_cast<std::size_t>(std::min<std::uint64_t>(PEZZO, inizio + quanto - da));
      std::size_t la, lb;
      try {
        la = mio->leggi(buf, chiesti, da);
      } catch (const std::system_error&) {
        return Verdetto::interrompi;
      }
      try {
        lb = suo->leggi(altro, chiesti, da);
      } catch (const std::system_error&) {
        return Verdetto::diverso;
      }
      if (la != lb || std::memcmp(buf, altro, la) != 0) return Verdetto::diverso;
      if (la < chiesti) break;  // both ended early: the whole comparison tells
    }
  }
  switch (stessi_byte_aperti(*mio, *suo, buf, PRIMO_PEZZO)) {
    case Confronto::uguali:
      return Verdetto::uguale;
    case Confronto::primo_illeggibile:
      return Verdetto::interrompi;
    case Confronto::secondo_illeggibile:
    case Confronto::corto:
    case Confronto::diversi:
      return Verdetto::diverso;
  }
  return Verdetto::diverso;
}

std::optional<fs::path> Contenuti::identico_a(const fs::path& file, std::uint64_t dim) {
  return identico_(file.native(), dim, false);
}

std::optional<fs::path> Contenuti::identico_a(TestoTenuto file, std::uint64_t dim) {
  return identico_(file.testo, dim, true);
}

std::optional<fs::path> Contenuti::identico_(std::string_view file, std::uint64_t dim,
                                             bool tenuto) {
  if (dim == 0) {
    const auto it = vuoti_.find(fs::path(file).filename().string());
    if (it == vuoti_.end()) return std::nullopt;
    return fs::path(testo_(it->second));
  }
  auto gruppo = _per_dimensione.find(dim);
  if (gruppo == _per_dimensione.end()) return std::nullopt;

  std::string_view io = chiave_(file, tenuto);
  // A few files of this size, none read yet, and nothing read of this small
  // file: its bytes are compared with theirs directly, in order of entry, each
  // comparison ending at the first difference, and no digest is taken. A
  // digest is worth its price only where it is kept for many comparisons to
  // come, and most sizes that recur at all recur only a few times. A larger
  // file is compared so with the only file of its size, when equal windows
  // are not enough: a difference shows within its ends, where the quick
  // digests would have read, and a match costs a read of each and no digest
  // at all. A third file of the size reads the digests, so no file is read
  // whole more than once beside them.
  const Gruppo& solo = gruppo->second;
  const bool unico = solo.tutte.prima == solo.tutte.ultima;
  const bool grande = dim > COPERTA_INTERA;
  if (solo.da_leggere == solo.tutte.prima && (!grande || (unico && !veloce_)) &&
      !_rapide.contains(io)) {
    std::array<std::uint32_t, POCHI> candidati{};
    std::size_t quanti = 0;
    bool pochi = true;
    for (std::uint32_t n = solo.tutte.prima; n != NESSUNA; n = voci_[n].successiva) {
      if (quanti == POCHI || _rapide.contains(testo_(n))) {
        pochi = false;
        break;
      }
      candidati[quanti++] = n;
    }
    for (std::size_t k = 0; pochi && k < quanti; ++k) {
      switch (grande ? confronta_grande_(io, candidati[k], dim)
                     : confronta_(io, candidati[k], dim)) {
        case Verdetto::uguale:
          return std::optional<fs::path>(fs::path(testo_(candidati[k])));
        case Verdetto::interrompi:
          return std::nullopt;
        case Verdetto::diverso:
          break;  // an unreadable candidate is passed over, as a digest would be
      }
    }
    if (pochi) return std::nullopt;
  }
  // A file that cannot be read is never a duplicate. Trying it again for every
  // candidate would only repeat the failure, which on a failing disk can be
  // slow, so the search ends at its first failure.
  Rapida16 mia;
  try {
    mia = rapida_(io, dim).byte;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<Impronta> mia_completa;
  auto risposta = [&](std::uint32_t n) { return std::optional<fs::path>(fs::path(testo_(n))); };

  // Every entry before `da_leggere` is either filed under its quick digest or
  // waiting to be read again, and comes before every entry from `da_leggere`
  // on. So the filed entries with this digest and those waiting, taken together
  // in order of entry, hold the earliest match among the entries read so far;
  // only when they hold none are further entries read, in order.
  std::uint32_t gemella = NESSUNA;
  if (auto it = gemelle_.find(Gemelle{dim, mia}); it != gemelle_.end()) gemella = it->second.prima;
  auto attesa = da_rileggere_.find(dim);
  std::size_t k = 0;
  std::optional<std::uint32_t> trovata;
  bool interrotta = false;
  while (true) {
    std::uint32_t n;
    if (attesa != da_rileggere_.end() && k < attesa->second.size() && attesa->second[k] < gemella) {
      n = attesa->second[k];
      Rapida* r;
      try {
        r = &rapida_(testo_(n), dim);
      } catch (const std::system_error&) {
        ++k;
        continue;
      }
      attesa->second.erase(attesa->second.begin() + static_cast<std::ptrdiff_t>(k));
      // Every filed entry before `n` with this digest has been visited, so `n`
      // is filed just before `gemella` when its digest is this one.
      archivia_(n, *r);
      if (r->byte != mia) continue;
    } else if (gemella != NESSUNA) {
      n = gemella;
      gemella = voci_[n].gemella;
    } else {
      break;
    }
    const Verdetto v = conferma_(n, io, dim, mia_completa, unico);
    if (v == Verdetto::diverso) continue;
    if (v == Verdetto::uguale) trovata = n;
    interrotta = v == Verdetto::interrompi;
    break;
  }
  if (attesa != da_rileggere_.end() && attesa->second.empty()) da_rileggere_.erase(attesa);
  if (trovata) return risposta(*trovata);
  if (interrotta) return std::nullopt;

  Gruppo& g = gruppo->second;
  while (g.da_leggere != NESSUNA) {
    const std::uint32_t n = g.da_leggere;
    g.da_leggere = voci_[n].successiva;
    Rapida* r;
    try {
      r = &rapida_(testo_(n), dim);
    } catch (const std::system_error&) {
      // Later than every entry already waiting.
      da_rileggere_[dim].push_back(n);
      continue;
    }
    archivia_(n, *r);
    if (r->byte != mia) continue;
    const Verdetto v = conferma_(n, io, dim, mia_completa, unico);
    if (v == Verdetto::uguale) return risposta(n);
    if (v == Verdetto::interrompi) return std::nullopt;
  }
  return std::nullopt;
}

void Contenuti::aggiungi(const fs::path& dove, std::uint64_t dim,
                         const std::optional<fs::path>& letto_da) {
  std::string_view chiave = chiave_(dove.native());
  if (letto_da && letto_da->native() != dove.native()) {
    // Whatever was cached under `dove` described a file that is no longer
    // there; the digests read at `letto_da` describe the one that is, and no
    // longer what lies at `letto_da`.
    if (auto it = _rapide.find(chiave); it != _rapide.end()) {
      scarta_(it->second);
      _rapide.erase(it);
    }
    if (auto nodo = _rapide.extract(std::string_view(letto_da->native()))) {
      scarta_(nodo.mapped());
      nodo.key() = chiave;
      _rapide.insert(std::move(nodo));
    }
    _complete.erase(chiave);
    if (auto nodo = _complete.extract(std::string_view(letto_da->native()))) {
      nodo.key() = chiave;
      _complete.insert(std::move(nodo));
    }
  }
  registra_(chiave, dim);
}

void Contenuti::aggiungi(TestoTenuto dove, std::uint64_t dim) {
  registra_(chiave_(dove.testo, true), dim);
}

void Contenuti::dimentica(const fs::path& file) {
  if (auto it = _rapide.find(file.native()); it != _rapide.end()) {
    scarta_(it->second);
    _rapide.erase(it);
  }
  _complete.erase(file.native());
}

void Contenuti::conosci(const fs::path& file, std::uint64_t dim, const Impronta& rapida,
                        const Impronta& completa) {
  dimentica(file);
  const std::string_view chiave = chiave_(file.native());
  Rapida r;
  std::memcpy(r.byte.data(), rapida.byte.data(), r.byte.size());
  _rapide.emplace(chiave, r);
  if (dim > COPERTA_INTERA) _complete.emplace(chiave, completa);
}

}  // namespace kivora
