// What an export says was deleted stays in the source, through the real `kivora-engine`.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kivora/scoperta.hpp"
#include "support.hpp"
#include "support_archivio.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;

// Noon UTC on 15 July 2019: the same month in every time zone.
std::string sidecar(bool cestinato) {
  return std::string(R"({"title":"x","photoTakenTime":{"timestamp":"1563192000"},"trashed":)") +
         (cestinato ? "true" : "false") + "}";
}

TEST(Cestino, RiconosciutoDaDoveSta) {
  struct Caso {
    const char* nome;
    Sopra sopra;
    bool cestino;
  };
  const std::vector<Caso> casi = {
      {"Bin", {"Google Photos", "Takeout"}, true},
      {"Trash", {"Google Photos", "Takeout 2"}, true},
      {"Papierkorb", {"Google Fotos", "Takeout"}, true},
      {"Cestino", {"Google Foto", "Takeout"}, true},
      {"Corbeille", {"Google Photos", "Takeout"}, true},
      {"Papelera", {"Google Fotos", "Takeout"}, true},
      {"回收站", {"Google 相册", "Takeout"}, true},
      {"Recently Deleted", {"iCloud Photos Part 1 of 3", ""}, true},
      {"Recently Deleted", {"Photos", "iCloud Photos Part 12 of 12"}, true},
      // A user's own folders of the same names are sorted like any other.
      {"Trash", {"Pictures", "home"}, false},
      {"Trash", {"Google Photos", "Backup"}, false},
      {"Bin", {"Holiday", "Google Photos"}, false},
      {"trash", {"Google Photos", "Takeout"}, false},
      {"Trash", {"Google Photos", "Takeout x"}, false},
      {"Recently Deleted", {"Photos", "iCloud Photos"}, false},
      {"Recently Deleted", {"iCloud Photos Part 1 of", ""}, false},
      {"Photos from 2019", {"Google Photos", "Takeout"}, false},
  };
  for (const Caso& c : casi) {
    EXPECT_EQ(e_cestino(c.nome, c.sopra), c.cestino)
        << c.nome << " in " << c.sopra.padre << " in " << c.sopra.nonno;
  }
  // Every name of the table is a trash folder where Takeout puts it.
  for (const std::string_view nome : CESTINI_TAKEOUT) {
    for (const std::string_view foto : CARTELLE_FOTO_TAKEOUT) {
      EXPECT_TRUE(e_cestino(nome, {foto, "Takeout"})) << nome << " in " << foto;
    }
  }
}

// Two parts of a Takeout export in two languages, each with its trash folder,
// a sidecar that says "trashed", and a user's own "Trash" outside the export.
struct Esportazione {
  prova::CartellaTemp t;
  fs::path sorgente = t / "Export";

  Esportazione() {
    const fs::path en = sorgente / "Takeout/Google Photos";
    const fs::path de = sorgente / "Takeout 2/Google Fotos";
    prova::scrivi(en / "Photos from 2019/kept.jpg", "kept");
    prova::scrivi(en / "Photos from 2019/kept.jpg.json", sidecar(false));
    prova::scrivi(en / "Photos from 2019/gone.jpg", "gone");
    prova::scrivi(en / "Photos from 2019/gone.jpg.json", sidecar(true));
    prova::scrivi(en / "Trash/binned.jpg", "binned");
    prova::scrivi(en / "Trash/binned.jpg.json", sidecar(true));
    prova::scrivi(de / "Papierkorb/weg.jpg", "weg");
    prova::scrivi(de / "Papierkorb/.hidden.jpg", "hidden in the trash");
    prova::scrivi(de / "Urlaub/da.jpg", "da");
    prova::scrivi(sorgente / "Mine/Trash/mine.jpg", "mine");
  }
};

TEST(CliCestino, LasciatoNellaSorgenteEContato) {
  for (const bool anteprima : {true, false}) {
    SCOPED_TRACE(anteprima ? "preview" : "real run");
    Esportazione e;
    const fs::path dest = e.t / "Sorted";
    std::vector<std::string> arg = {"--source",    e.sorgente.string(), "--dest",
                                    dest.string(), "--no-place",        "--move"};
    if (anteprima) arg.push_back("--preview");
    const auto r = prova::esegui(prova::motore(), arg);
    ASSERT_EQ(r.stato, 0) << r.out << r.err;
    const nlohmann::json c = prova::riepilogo(r.out)["conta"];
    EXPECT_EQ(c["ok"], 3) << c;
    // The sidecar in the trash folder stays with its photo, as in the trash too.
    EXPECT_EQ(c["lasciati_cestino"], 5) << c;
    if (anteprima) continue;
    EXPECT_EQ(prova::elenco(dest), (std::vector<std::string>{
                                       "2019/07 - July/kept.jpg",
                                       "Unknown date/da.jpg",
                                       "Unknown date/mine.jpg",
                                       "_kivora_albums.csv",  // "Urlaub" is an album
                                       "_kivora_log.csv",
                                       "_kivora_report.csv",
                                   }));
    // Nothing deleted left its place, the hidden file in the trash neither.
    for (const char* f :
         {"Takeout/Google Photos/Photos from 2019/gone.jpg",
          "Takeout/Google Photos/Trash/binned.jpg", "Takeout 2/Google Fotos/Papierkorb/weg.jpg",
          "Takeout 2/Google Fotos/Papierkorb/.hidden.jpg"}) {
      EXPECT_TRUE(fs::exists(e.sorgente / f)) << f;
    }
    const std::string report = prova::leggi(dest / "_kivora_report.csv");
    EXPECT_NE(
        report.find("LEFT," +
                    (e.sorgente / "Takeout/Google Photos/Photos from 2019/gone.jpg").string() +
                    ",,in the trash"),
        std::string::npos)
        << report;
  }
}

// A deleted photo's own sidecars stay in the trash with it; a live one's
// travel; every file of the source has one row in the list.
TEST(CliCestino, ICompagniRestanoColCestinato) {
  prova::CartellaTemp t;
  const fs::path anno = t / "Export/Takeout/Google Photos/Photos from 2019";
  prova::scrivi(anno / "gone.jpg", "gone");
  prova::scrivi(anno / "gone.jpg.json", sidecar(true));
  prova::scrivi(anno / "gone.jpg.xmp", "<x:xmpmeta/>");
  prova::scrivi(anno / "kept.jpg", "kept");
  prova::scrivi(anno / "kept.jpg.json", sidecar(false));
  prova::scrivi(anno / "kept.xmp", "<x:xmpmeta/>");
  const fs::path dest = t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", (t / "Export").string(), "--dest",
                                                 dest.string(), "--no-place", "--move"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const nlohmann::json c = prova::riepilogo(r.out)["conta"];
  EXPECT_EQ(c["lasciati_cestino"], 2) << c;
  EXPECT_TRUE(fs::exists(anno / "gone.jpg"));
  EXPECT_TRUE(fs::exists(anno / "gone.jpg.xmp"));
  EXPECT_TRUE(fs::exists(dest / "2019/07 - July/kept.xmp"));
  const std::string report = prova::leggi(dest / "_kivora_report.csv");
  EXPECT_NE(report.find("LEFT," + (anno / "gone.jpg.xmp").string() + ",,in the trash"),
            std::string::npos)
      << report;
  // One row a file: the header, two photos, two sidecars, two Takeout sidecars.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 7) << report;
}

TEST(CliCestino, SorgenteCheECestino) {
  Esportazione e;
  const fs::path dest = e.t / "Sorted";
  const auto r = prova::esegui(
      prova::motore(), {"--source", (e.sorgente / "Takeout/Google Photos/Trash").string(), "--dest",
                        dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::riepilogo(r.out)["conta"]["lasciati_cestino"], 2);
  EXPECT_FALSE(fs::exists(dest / "Unknown date"));
}

TEST(CliCestino, IncludereIlCestino) {
  Esportazione e;
  const fs::path dest = e.t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", e.sorgente.string(), "--dest",
                                                 dest.string(), "--no-place", "--include-trash"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const nlohmann::json c = prova::riepilogo(r.out)["conta"];
  EXPECT_EQ(c["ok"], 6) << c;
  EXPECT_FALSE(c.contains("lasciati_cestino")) << c;
  EXPECT_TRUE(fs::exists(dest / "2019/07 - July/gone.jpg"));
  EXPECT_TRUE(fs::exists(dest / "2019/07 - July/binned.jpg"));
  EXPECT_TRUE(fs::exists(dest / "Unknown date/weg.jpg"));
}

TEST(CliCestino, NellArchivioCome) {
  // A Takeout part given as its archive: the same rule inside it.
  prova::CartellaTemp t;
  prova::scrivi_archivio(t / "takeout-001.zip",
                         {{"Takeout/Google Photos/Photos from 2019/kept.jpg", "kept"},
                          {"Takeout/Google Photos/Bin/binned.jpg", "binned"},
                          {"Takeout/Google Photos/Photos from 2019/gone.jpg", "gone"},
                          {"Takeout/Google Photos/Photos from 2019/gone.jpg.json", sidecar(true)}});
  const fs::path dest = t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", (t / "takeout-001.zip").string(),
                                                 "--dest", dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const nlohmann::json c = prova::riepilogo(r.out)["conta"];
  EXPECT_EQ(c["ok"], 1) << c;
  EXPECT_EQ(c["lasciati_cestino"], 2) << c;
  EXPECT_TRUE(fs::exists(dest / "Unknown date/kept.jpg"));
}

}  // namespace
}  // namespace kivora
