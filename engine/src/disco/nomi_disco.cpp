#include "kivora/nomi_disco.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "kivora/piattaforma.hpp"

namespace kivora {

std::string Piegatura::chiave(std::string_view percorso) const {
  std::string ascii = ascii_ ? minuscolo(percorso) : std::string(percorso);
  if (!maiuscole_ && !normalizza_) return ascii;
  // Strict conversion: a name that is not UTF-8 is compared by the disk byte
  // for byte, or refused.
  UErrorCode stato = U_ZERO_ERROR;
  int32_t unita = 0;
  std::ignore =
      u_strFromUTF8(nullptr, 0, &unita, ascii.data(), static_cast<int32_t>(ascii.size()), &stato);
  if (stato != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(stato)) return ascii;
  icu::UnicodeString testo = icu::UnicodeString::fromUTF8(ascii);
  stato = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(stato);
  if (U_FAILURE(stato)) return ascii;
  // Folding can undo a composition, so the form is settled once more after it.
  if (normalizza_) testo = nfc->normalize(testo, stato);
  if (maiuscole_) testo.foldCase(U_FOLD_CASE_DEFAULT);
  if (normalizza_ && maiuscole_) testo = nfc->normalize(testo, stato);
  if (U_FAILURE(stato)) return ascii;
  std::string r;
  testo.toUTF8String(r);
  return r;
}

namespace {

std::atomic<unsigned> sonde{0};

// True when a probe file made at `cartella/scritto` is found at
// `cartella/cercato`; nothing when it cannot be made.
std::optional<bool> stessa_voce(const fs::path& cartella, std::string_view scritto,
                                std::string_view cercato, std::vector<fs::path>* rimasti) {
  for (int tentativo = 0; tentativo < 16; ++tentativo) {
    // Hidden, and a partial file by its name: never listed as a photo nor
    // indexed, and one left by a killed run is taken away by the next run's
    // clean-up.
    const std::string prefisso = std::string(PREFISSO_SONDA) +
                                 std::to_string(piattaforma::id_processo()) + "-" +
                                 std::to_string(sonde.fetch_add(1)) + "-";
    const fs::path a =
        cartella / (prefisso + std::string(scritto) + std::string(SUFFISSO_PARZIALE));
    const fs::path b =
        cartella / (prefisso + std::string(cercato) + std::string(SUFFISSO_PARZIALE));
    const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::ignore = ::close(fd);
    struct stat st;
    const bool trovato = ::lstat(b.c_str(), &st) == 0;
    if (::unlink(a.c_str()) != 0 && rimasti != nullptr) rimasti->push_back(a);
    return trovato;
  }
  return std::nullopt;
}

}  // namespace

Piegatura sonda_piegatura(const fs::path& cartella, std::vector<fs::path>* rimasti) {
  const std::optional<bool> maiuscole = stessa_voce(cartella, "Ab", "aB", rimasti);
  if (!maiuscole) return Piegatura(true, true);
  // A disk that refuses the composed é cannot hold such names at all: their
  // files fail on their own, whatever the key.
  const std::optional<bool> normalizza =
      stessa_voce(cartella, "caf\xC3\xA9", "cafe\xCC\x81", rimasti);
  return Piegatura(*maiuscole, normalizza.value_or(false));
}

namespace {

// `nome` with its ASCII letters in the other case.
std::string altro_caso(std::string_view nome) {
  std::string r(nome);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return r;
}

// `nome` in the other Unicode normal form (composed for decomposed and the
// reverse); itself when both forms are one, or it is not UTF-8.
std::string altra_forma(const std::string& nome) {
  UErrorCode stato = U_ZERO_ERROR;
  int32_t unita = 0;
  std::ignore =
      u_strFromUTF8(nullptr, 0, &unita, nome.data(), static_cast<int32_t>(nome.size()), &stato);
  if (stato != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(stato)) return nome;
  stato = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(stato);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(stato);
  if (U_FAILURE(stato)) return nome;
  const icu::UnicodeString testo = icu::UnicodeString::fromUTF8(nome);
  icu::UnicodeString composto = nfc->normalize(testo, stato);
  icu::UnicodeString altro = composto == testo ? nfd->normalize(testo, stato) : composto;
  if (U_FAILURE(stato)) return nome;
  std::string r;
  altro.toUTF8String(r);
  return r;
}

// Whether `cartella/altro` (not listed) reaches the entry listed as `nome`,
// which lies on `dev`; nothing when that cannot be told.
std::optional<bool> stesso_file(const fs::path& cartella, const std::string& nome,
                                const std::string& altro, dev_t dev) {
  struct stat st;
  if (::lstat((cartella / nome).c_str(), &st) != 0 || st.st_dev != dev) return std::nullopt;
  if (::lstat((cartella / altro).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  // Not listed, yet found: the disk took it for the listed one. User-space
  // file systems may give one file a new inode number per lookup, so the
  // numbers are not compared.
  return true;
}

}  // namespace

Piegatura guarda_piegatura(const fs::path& cartella) {
  std::optional<bool> maiuscole;
  std::optional<bool> normalizza;
  struct stat sc;
  std::error_code ec;
  const fs::path assoluta = fs::absolute(cartella, ec);
  if (ec || ::stat(assoluta.c_str(), &sc) != 0) return Piegatura(true, true);
  // The folder's own names first, then those of the folders above it on the
  // same disk (a new destination's own name among them).
  fs::path qui = assoluta;
  for (int livello = 0; livello < 4 && !(maiuscole && normalizza); ++livello) {
    struct stat sq;
    if (::stat(qui.c_str(), &sq) != 0 || sq.st_dev != sc.st_dev) break;
    std::unordered_set<std::string> nomi;
    for (auto it = fs::directory_iterator(qui, ec);
         !ec && it != fs::directory_iterator() && nomi.size() < 4096; it.increment(ec)) {
      nomi.insert(it->path().filename().string());
    }
    for (const std::string& nome : nomi) {
      if (maiuscole && normalizza) break;
      // Only a form the listing does not hold itself tells anything.
      if (!maiuscole) {
        const std::string altro = altro_caso(nome);
        if (altro != nome && nomi.count(altro) == 0) {
          maiuscole = stesso_file(qui, nome, altro, sc.st_dev);
        }
      }
      if (!normalizza) {
        const std::string altro = altra_forma(nome);
        if (altro != nome && nomi.count(altro) == 0) {
          normalizza = stesso_file(qui, nome, altro, sc.st_dev);
        }
      }
    }
    if (!qui.has_relative_path()) break;
    qui = qui.parent_path();
  }
  return Piegatura(maiuscole.value_or(true), normalizza.value_or(true));
}

namespace {

// The type of the file system mounted from device `dev`, as the mount table
// lists it ("ext4", "fuse.fusefat", "fuseblk"...); empty when not found.
std::string tipo_montaggio(dev_t dev) {
  const std::string voluto = piattaforma::id_dispositivo(dev);
  for (const piattaforma::Montaggio& m :
       piattaforma::tabella_montaggi().value_or(std::vector<piattaforma::Montaggio>{})) {
    if (m.dispositivo == voluto && !m.tipo.empty()) return m.tipo;
  }
  return {};
}

bool e_fat(std::string tipo) {
  for (std::string_view prefisso : {"fuseblk.", "fuse."}) {
    if (tipo.starts_with(prefisso)) tipo.erase(0, prefisso.size());
  }
  return tipo == "vfat" || tipo == "msdos" || tipo == "fat" || tipo == "fusefat" ||
         tipo == "umsdos";
}

}  // namespace

LimitiDisco limiti_disco(const fs::path& cartella) {
  LimitiDisco l;
  if (const std::optional<std::size_t> massimo = piattaforma::nome_massimo(cartella)) {
    l.nome_massimo = *massimo;
  }
  struct stat st;
  if (::stat(cartella.c_str(), &st) == 0 && e_fat(tipo_montaggio(st.st_dev))) {
    l.file_massimo = (std::uint64_t{1} << 32) - 1;
  }
  return l;
}

void controlla_limiti(const LimitiDisco& limiti, const fs::path& dove, std::uint64_t dim) {
  int codice = 0;
  if (dove.filename().native().size() > limiti.nome_massimo) {
    codice = ENAMETOOLONG;
  } else if (limiti.file_massimo && dim > *limiti.file_massimo) {
    codice = EFBIG;
  }
  if (codice != 0) {
    throw std::system_error(codice, std::generic_category(),
                            "cannot create '" + dove.string() + "'");
  }
}

NomiPianificati::NomiPianificati(std::initializer_list<std::string_view> chiavi) {
  for (std::string_view c : chiavi) riserva(c);
}

std::uint64_t NomiPianificati::hash(std::string_view chiave) {
  // The library's string hash is 64 bits wide here and well mixed in its low
  // bits, which pick the cell; it need only agree within a run.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  const std::uint64_t h = std::hash<std::string_view>{}(chiave);
  return h > TOLTA ? h : h + 2;
}

void NomiPianificati::cresci_() {
  // Called when half the cells are not empty. Released cells are dropped on
  // the way; the table doubles when reservations fill more than 3/8 of it,
  // else it is only cleared of released cells at its size. Either way it is
  // at most 3/8 full after, and a search ends soon at an empty cell.
  std::size_t n = celle_.empty() ? 64 : celle_.size();
  while (8 * (riservate_ + 1) > 3 * n) n *= 2;
  std::vector<std::uint64_t> vecchie(n, VUOTA);
  vecchie.swap(celle_);
  const std::size_t maschera = celle_.size() - 1;
  for (std::uint64_t h : vecchie) {
    if (h == VUOTA || h == TOLTA) continue;
    std::size_t i = h & maschera;
    while (celle_[i] != VUOTA) i = (i + 1) & maschera;
    celle_[i] = h;
  }
  piene_ = riservate_;
}

void NomiPianificati::riserva(std::string_view chiave) {
  if (2 * (piene_ + 1) > celle_.size()) cresci_();
  const std::uint64_t h = hash(chiave);
  const std::size_t maschera = celle_.size() - 1;
  std::size_t i = h & maschera;
  while (celle_[i] != VUOTA && celle_[i] != TOLTA) i = (i + 1) & maschera;
  if (celle_[i] == VUOTA) ++piene_;
  celle_[i] = h;
  ++riservate_;
}

void NomiPianificati::rilascia(std::string_view chiave) {
  if (celle_.empty()) return;
  const std::uint64_t h = hash(chiave);
  const std::size_t maschera = celle_.size() - 1;
  for (std::size_t i = h & maschera; celle_[i] != VUOTA; i = (i + 1) & maschera) {
    if (celle_[i] == h) {
      celle_[i] = TOLTA;
      --riservate_;
      return;
    }
  }
}

bool NomiPianificati::contiene(std::string_view chiave) const {
  if (celle_.empty()) return false;
  const std::uint64_t h = hash(chiave);
  const std::size_t maschera = celle_.size() - 1;
  for (std::size_t i = h & maschera; celle_[i] != VUOTA; i = (i + 1) & maschera) {
    if (celle_[i] == h) return true;
  }
  return false;
}

}  // namespace kivora
