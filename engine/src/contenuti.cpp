#include "kivora/contenuti.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace kivora {
namespace {

constexpr std::size_t PEZZO_COMPLETA = 4'194'304;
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
  throw std::system_error(codice, std::generic_category(),
                          std::string("cannot ") + cosa + " file '" + percorso + "'");
}

class Lettore {
 public:
  // Opens `percorso` for reading; only regular files are accepted, so that a
  // FIFO or a device put where a file was can neither block nor never end.
  explicit Lettore(const char* percorso) : percorso_(percorso) {
    fd_ = ::open(percorso, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) fallisci(errno, "open", percorso);
    struct stat st;
    if (::fstat(fd_, &st) != 0) fallisci(errno, "read", percorso);
    if (!S_ISREG(st.st_mode)) fallisci(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read", percorso);
  }
  ~Lettore() {
    if (fd_ >= 0) std::ignore = ::close(fd_);  // read-only: nothing to lose
  }
  Lettore(const Lettore&) = delete;
  Lettore& operator=(const Lettore&) = delete;

  // Reads up to `n` bytes at `da`, fewer only at the end of the file.
  std::size_t leggi(unsigned char* buf, std::size_t n, std::uint64_t da) {
    std::size_t letti = 0;
    while (letti < n) {
      ssize_t r = ::pread(fd_, buf + letti, n - letti, static_cast<off_t>(da + letti));
      if (r < 0) {
        if (errno == EINTR) continue;
        fallisci(errno, "read", percorso_);
      }
      if (r == 0) break;
      letti += static_cast<std::size_t>(r);
    }
    return letti;
  }

  void consiglia(std::uint64_t da, std::uint64_t n, int consiglio) {
    std::ignore = ::posix_fadvise(fd_, static_cast<off_t>(da), static_cast<off_t>(n), consiglio);
  }

 private:
  int fd_ = -1;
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

// `buf` holds at least PEZZO_COMPLETA bytes.
Impronta leggi_rapida(const char* percorso, std::uint64_t dim, unsigned char* buf) {
  Lettore fd(percorso);
  Blake2b h(LUNGHEZZA_RAPIDA);
  h.aggiungi(buf, fd.leggi(buf, BLOCCO_VELOCE, 0));
  if (dim > COPERTA_INTERA) {
    h.aggiungi(buf, fd.leggi(buf, BLOCCO_VELOCE, dim - BLOCCO_VELOCE));
  } else if (dim > BLOCCO_VELOCE) {
    // Up to the end of the file as it is now: a small file is digested whole.
    std::uint64_t da = BLOCCO_VELOCE;
    while (std::size_t n = fd.leggi(buf, PEZZO_COMPLETA, da)) {
      h.aggiungi(buf, n);
      da += n;
    }
  }
  return h.fine();
}

Impronta leggi_intera(const char* percorso, unsigned char* buf) {
  Lettore fd(percorso);
  fd.consiglia(0, 0, POSIX_FADV_SEQUENTIAL);
  Blake2b h(LUNGHEZZA_COMPLETA);
  std::uint64_t da = 0;
  while (true) {
    // Ask for the next piece before hashing this one, so the disk works while
    // the processor does.
    std::size_t n = fd.leggi(buf, PEZZO_COMPLETA, da);
    if (n == 0) break;
    da += n;
    fd.consiglia(da, PEZZO_COMPLETA, POSIX_FADV_WILLNEED);
    h.aggiungi(buf, n);
  }
  return h.fine();
}

}  // namespace

Impronta impronta_rapida(const fs::path& file, std::uint64_t dim) {
  std::vector<unsigned char> buf(PEZZO_COMPLETA);
  return leggi_rapida(file.c_str(), dim, buf.data());
}

Impronta impronta_intera(const fs::path& file) {
  std::vector<unsigned char> buf(PEZZO_COMPLETA);
  return leggi_intera(file.c_str(), buf.data());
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
    buffer_letture_ = std::make_unique_for_overwrite<unsigned char[]>(PEZZO_COMPLETA);
  return buffer_letture_.get();
}

std::string_view Contenuti::chiave_(std::string_view percorso) {
  if (auto it = _rapide.find(percorso); it != _rapide.end()) return it->first;
  if (auto it = _complete.find(percorso); it != _complete.end()) return it->first;
  return testi_->conserva(percorso);
}

void Contenuti::registra_(std::string_view percorso, std::uint64_t dim) {
  if (voci_.size() >= NESSUNA) throw std::length_error("content index full");
  auto n = static_cast<std::uint32_t>(voci_.size());
  voci_.push_back({percorso.data(), static_cast<std::uint32_t>(percorso.size()), NESSUNA});
  auto [it, nuova] = _per_dimensione.try_emplace(dim, Catena{n, n});
  if (!nuova) {
    voci_[it->second.ultima].successiva = n;
    it->second.ultima = n;
  }
}

Impronta Contenuti::_rapida(std::string_view p, std::uint64_t dim) {
  if (auto it = _rapide.find(p); it != _rapide.end()) return it->second;
  // Paths in the tables are not NUL-terminated.
  Impronta i = leggi_rapida(std::string(p).c_str(), dim, buffer_());
  _rapide.emplace(p, i);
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

std::size_t Contenuti::carica_cartella(const fs::path& cartella) {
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
      if (nome.starts_with("._") || nome == FILE_REGISTRO || nome.ends_with(SUFFISSO_PARZIALE))
        continue;
      std::uint64_t dim = fs::file_size(voce.path(), ec_voce);
      if (ec_voce) continue;
      registra_(testi_->conserva(voce.path().native()), dim);
      ++contati;
    }
    if (ec) ec.clear();
    da_visitare.insert(da_visitare.end(), std::make_move_iterator(sotto.rbegin()),
                       std::make_move_iterator(sotto.rend()));
  }
  return contati;
}

std::optional<fs::path> Contenuti::identico_a(const fs::path& file, std::uint64_t dim) {
  if (dim == 0) return std::nullopt;
  auto gruppo = _per_dimensione.find(dim);
  if (gruppo == _per_dimensione.end()) return std::nullopt;

  std::string_view io = chiave_(file.native());
  // A file that cannot be read is never a duplicate. Trying it again for every
  // candidate would only repeat the failure, which on a failing disk can be
  // slow, so the search ends at its first failure.
  Impronta mia_rapida;
  try {
    mia_rapida = _rapida(io, dim);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<Impronta> mia_completa;
  for (std::uint32_t n = gruppo->second.prima; n != NESSUNA; n = voci_[n].successiva) {
    std::string_view candidato(voci_[n].testo, voci_[n].lunghezza);
    try {
      if (_rapida(candidato, dim) != mia_rapida) continue;
    } catch (const std::system_error&) {
      continue;
    }
    if (veloce_) return fs::path(candidato);
    if (!mia_completa) {
      try {
        mia_completa = _completa(io, dim);
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    }
    try {
      if (_completa(candidato, dim) == *mia_completa) return fs::path(candidato);
    } catch (const std::system_error&) {
      continue;
    }
  }
  return std::nullopt;
}

void Contenuti::aggiungi(const fs::path& dove, std::uint64_t dim,
                         const std::optional<fs::path>& letto_da) {
  std::string_view chiave = chiave_(dove.native());
  if (letto_da && letto_da->native() != dove.native()) {
    // Whatever was cached under `dove` described a file that is no longer
    // there; the digests read at `letto_da` describe the one that is.
    for (auto* cache : {&_rapide, &_complete}) {
      cache->erase(chiave);
      auto nodo = cache->extract(std::string_view(letto_da->native()));
      if (nodo) {
        nodo.key() = chiave;
        cache->insert(std::move(nodo));
      }
    }
  }
  registra_(chiave, dim);
}

void Contenuti::dimentica(const fs::path& file) {
  _rapide.erase(file.native());
  _complete.erase(file.native());
}

}  // namespace kivora
