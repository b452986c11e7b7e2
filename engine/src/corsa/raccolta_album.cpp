#include "kivora/raccolta_album.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "kivora/csv.hpp"
#include "kivora/fd.hpp"
#include "kivora/scoperta.hpp"

namespace kivora {

namespace {

// The year folders' names before the year, by the export's language.
constexpr std::array<std::string_view, 9> PRIMA_DELL_ANNO = {
    "Photos from ", "Fotos von ", "Foto del ",   "Photos de ", "Fotos de ",
    "Fotos van ",   "Zdjęcia z ", "Foton från ", "Fotos do "};
// …and after it, where the language puts the year first ("2019 年的照片").
constexpr std::array<std::string_view, 2> DOPO_L_ANNO = {" 年的照片", " 年的相片"};

bool quattro_cifre(std::string_view s) {
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A list of an iCloud album is small; a larger file is not one.
constexpr std::size_t LISTA_MASSIMA = std::size_t{16} << 20;

}  // namespace

bool e_cartella_anno(std::string_view nome) {
  for (std::string_view p : PRIMA_DELL_ANNO) {
    if (nome.starts_with(p) && quattro_cifre(nome.substr(p.size()))) return true;
  }
  for (std::string_view d : DOPO_L_ANNO) {
    if (nome.ends_with(d) && quattro_cifre(nome.substr(0, nome.size() - d.size()))) return true;
  }
  return false;
}

void RaccoltaAlbum::annota(std::string_view file, const fs::path& dove) {
  const fs::path f(file);
  const fs::path cartella = f.parent_path();
  const fs::path foto = cartella.parent_path();
  const std::string relativo = dove.lexically_relative(destinazione_).generic_string();
  // In a preview a duplicate's twin may be a source file still to be placed:
  // its entry counts its album, and a real run's list never takes it (the
  // list keeps only files standing in the destination).
  if (relativo.empty()) return;
  const std::string album = cartella.filename().native();
  const std::string su = foto.filename().native();
  if (std::find(CARTELLE_FOTO_TAKEOUT.begin(), CARTELLE_FOTO_TAKEOUT.end(), su) !=
          CARTELLE_FOTO_TAKEOUT.end() &&
      e_takeout(foto.parent_path().filename().native()) && !e_cartella_anno(album) &&
      !e_cestino(album, {su, foto.parent_path().filename().native()})) {
    takeout_.push_back({album, relativo});
    return;
  }
  if (album == "Photos" && e_parte_icloud(su)) {
    parti_.insert(foto.native());
    per_nome_[f.filename().native()].push_back(relativo);
  }
}

std::vector<VoceAlbum> RaccoltaAlbum::voci() const {
  std::vector<VoceAlbum> voci = takeout_;
  for (const std::string& parte : parti_) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(parte) / "Albums", ec), fine; !ec && it != fine;
         it.increment(ec)) {
      const fs::path& lista = it->path();
      if (lista.extension() != ".csv") continue;
      const Fd fd(::open(lista.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      std::string testo;
      std::vector<csv::Riga> righe;
      if (!fd || leggi_tutto(fd.get(), testo, LISTA_MASSIMA) != 0 ||
          !csv::leggi_righe(testo, righe)) {
        continue;
      }
      const std::string album = lista.stem().native();
      for (const csv::Riga& riga : righe) {
        if (riga.empty()) continue;
        const auto trovato = per_nome_.find(riga[0]);  // the header ("Images") names no file
        if (trovato == per_nome_.end()) continue;
        for (const std::string& dove : trovato->second) voci.push_back({album, dove});
      }
    }
  }
  return voci;
}

}  // namespace kivora
