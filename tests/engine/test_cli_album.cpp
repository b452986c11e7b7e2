// Albums kept as a list in the destination, through the real `kivora-engine`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;

// Noon UTC on 15 July 2019: the same month in every time zone.
constexpr const char* SIDECAR = R"({"title":"x","photoTakenTime":{"timestamp":"1563192000"}})";

constexpr const char* TESTA =
    "imgName,fileChecksum,favorite,hidden,deleted,originalCreationDate,viewCount,importDate\n";

// A Takeout export in two languages and an iCloud export in two parts, each
// with albums.
struct Esportazioni {
  prova::CartellaTemp t;
  fs::path takeout = t / "Takeout export";
  fs::path icloud = t / "iCloud export";
  fs::path dest = t / "Sorted";

  Esportazioni() {
    const fs::path en = takeout / "Takeout/Google Photos";
    const fs::path de = takeout / "Takeout 2/Google Fotos";
    // A photo in its year folder and in an album, as the export writes it twice.
    for (const fs::path& c : {en / "Photos from 2019", en / "Holiday 2019"}) {
      prova::scrivi(c / "beach.jpg", "beach");
      prova::scrivi(c / "beach.jpg.supplemental-metadata.json", SIDECAR);
    }
    prova::scrivi(de / "Fotos von 2019/berg.jpg", "berg");
    prova::scrivi(de / "Urlaub, Sommer/berg.jpg", "berg");
    // Trash is no album.
    prova::scrivi(de / "Papierkorb/weg.jpg", "weg");
    const fs::path uno = icloud / "iCloud Photos Part 1 of 2";
    const fs::path due = icloud / "iCloud Photos Part 2 of 2";
    prova::scrivi(uno / "Photos/IMG_0001.JPG", "one");
    prova::scrivi(
        uno / "Photos/Photo Details.csv",
        std::string(TESTA) + "IMG_0001.JPG,a,no,no,no,\"Monday July 15,2024 12:30 PM GMT\",0,x\n");
    prova::scrivi(due / "Photos/IMG_0004.MOV", "four");
    // An album of part 1 lists a photo of part 2, and one not in the export.
    prova::scrivi(uno / "Albums/Holiday 2019.csv",
                  "Images\nIMG_0001.JPG\nIMG_0004.MOV\nIMG_9.JPG\n");
  }

  prova::Esecuzione esegui(std::vector<std::string> in_piu = {}) const {
    std::vector<std::string> a = {"--source", takeout.string(), icloud.string(),
                                  "--dest",   dest.string(),    "--no-place"};
    a.insert(a.end(), in_piu.begin(), in_piu.end());
    return prova::esegui(prova::motore(), a);
  }
};

const std::string LISTA =
    "album,file\r\n"
    "Holiday 2019,2019/07 - July/beach.jpg\r\n"
    "Holiday 2019,2024/07 - July/IMG_0001.JPG\r\n"
    "Holiday 2019,Unknown date/IMG_0004.MOV\r\n"
    "\"Urlaub, Sommer\",Unknown date/berg.jpg\r\n";

TEST(CliAlbum, ListaScrittaERiscritta) {
  Esportazioni e;
  auto r = e.esegui({"--preview"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::riepilogo(r.out)["conta"]["album"], 2);
  EXPECT_FALSE(fs::exists(e.dest));

  r = e.esegui();
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::riepilogo(r.out)["conta"]["album"], 2);
  EXPECT_EQ(prova::leggi(e.dest / "_kivora_albums.csv"), LISTA);
  // No second copy of any photo for its album.
  EXPECT_FALSE(fs::exists(e.dest / "2019/07 - July/beach_1.jpg"));

  // A rerun finds every file in place: the same list, each entry once.
  r = e.esegui();
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::leggi(e.dest / "_kivora_albums.csv"), LISTA);

  // A run of one source keeps the other's albums.
  r = prova::esegui(prova::motore(),
                    {"--source", e.icloud.string(), "--dest", e.dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::leggi(e.dest / "_kivora_albums.csv"), LISTA);
}

TEST(CliAlbum, AnnullareTogliLeVociTornate) {
  Esportazioni e;
  // The iCloud export copied, the Takeout export moved: the undo takes back
  // only the moved files, and the list only their entries.
  auto r = prova::esegui(prova::motore(),
                         {"--source", e.icloud.string(), "--dest", e.dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  r = e.esegui({"--move"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::leggi(e.dest / "_kivora_albums.csv"), LISTA);
  r = prova::esegui(prova::motore(), {"--dest", e.dest.string(), "--undo"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(e.takeout / "Takeout/Google Photos/Photos from 2019/beach.jpg"));
  EXPECT_EQ(prova::leggi(e.dest / "_kivora_albums.csv"),
            "album,file\r\n"
            "Holiday 2019,2024/07 - July/IMG_0001.JPG\r\n"
            "Holiday 2019,Unknown date/IMG_0004.MOV\r\n");
}

}  // namespace
}  // namespace kivora
