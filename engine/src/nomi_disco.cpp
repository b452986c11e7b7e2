#include "kivora/nomi_disco.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>
#include <vector>

namespace kivora {

std::string Piegatura::chiave(std::string_view percorso) const {
  std::string ascii = minuscolo(percorso);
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
                                std::string_view cercato) {
  for (int tentativo = 0; tentativo < 16; ++tentativo) {
    // Hidden, and a partial file by its name: one left by a killed run is
    // taken away by the next run's clean-up, and never listed as a photo.
    const std::string prefisso = ".kivora-probe-" + std::to_string(::getpid()) + "-" +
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
    std::ignore = ::unlink(a.c_str());  // a leftover is the next clean-up's
    return trovato;
  }
  return std::nullopt;
}

}  // namespace

Piegatura sonda_piegatura(const fs::path& cartella) {
  const std::optional<bool> maiuscole = stessa_voce(cartella, "Ab", "aB");
  if (!maiuscole) return Piegatura(true, true);
  // A disk that refuses the composed é cannot hold such names at all: their
  // files fail on their own, whatever the key.
  const std::optional<bool> normalizza = stessa_voce(cartella, "caf\xC3\xA9", "cafe\xCC\x81");
  return Piegatura(*maiuscole, normalizza.value_or(false));
}

namespace {

// The type of the file system mounted from device `dev`, as the mount table
// lists it ("ext4", "fuse.fusefat", "fuseblk"...); empty when not found.
std::string tipo_montaggio(dev_t dev) {
  std::ifstream tabella("/proc/self/mountinfo");
  const std::string voluto = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string riga;
  while (std::getline(tabella, riga)) {
    std::istringstream campi(riga);
    std::string id, genitore, dispositivo;
    if (!(campi >> id >> genitore >> dispositivo) || dispositivo != voluto) continue;
    const auto trattino = riga.find(" - ");
    if (trattino == std::string::npos) continue;
    std::istringstream resto(riga.substr(trattino + 3));
    std::string tipo;
    resto >> tipo;
    return tipo;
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
  struct statfs sf;
  if (::statfs(cartella.c_str(), &sf) == 0 && sf.f_namelen > 0) {
    l.nome_massimo = static_cast<std::size_t>(sf.f_namelen);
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

}  // namespace kivora
