// An iCloud Photos export in two parts, organized through the real `kivora-engine`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

using prova::jpeg_del_2008;

namespace fs = std::filesystem;

constexpr const char* TESTA =
    "imgName,fileChecksum,favorite,hidden,deleted,originalCreationDate,viewCount,importDate\n";

std::string riga(const std::string& nome, bool cancellato, const std::string& data) {
  return nome + ",c2hh,no,no," + (cancellato ? "yes" : "no") + ",\"" + data + "\",0,\"" + data +
         "\"\n";
}

// Two parts as the export writes them: media in "Photos" with the part's
// details beside them, a deleted row, a "Recently Deleted" folder and an album.
struct Esportazione {
  prova::CartellaTemp t;
  fs::path sorgente = t / "iCloud";

  Esportazione() {
    const fs::path uno = sorgente / "iCloud Photos Part 1 of 2";
    const fs::path due = sorgente / "iCloud Photos Part 2 of 2";
    // Mid-month at noon UTC: the same month in every time zone. The details'
    // date wins over the photo's own 2008 EXIF date.
    prova::scrivi(uno / "Photos/IMG_0001.JPG", jpeg_del_2008("1"));
    prova::scrivi(uno / "Photos/IMG_0002.HEIC", "deleted");
    prova::scrivi(uno / "Photos/IMG_0005.JPG", jpeg_del_2008("5"));
    prova::scrivi(uno / "Photos/Photo Details.csv",
                  std::string(TESTA) +
                      riga("IMG_0001.JPG", false, "Monday July 15,2024 12:30 PM GMT") +
                      riga("IMG_0002.HEIC", true, "Monday July 15,2024 12:31 PM GMT") +
                      riga("IMG_0004.MOV", false, "Monday July 15,2024 12:31 PM GMT"));
    prova::scrivi(uno / "Recently Deleted/IMG_0003.JPG", "recently deleted");
    prova::scrivi(uno / "Albums/Holiday 2019.csv", "Images\nIMG_0001.JPG\nIMG_0004.MOV\n");
    prova::scrivi(due / "Photos/IMG_0004.MOV", "not really a movie");
    prova::scrivi(due / "Photos/Photo Details.csv",
                  std::string(TESTA) +
                      riga("IMG_0004.MOV", false, "Saturday March 16,2019 12:05 PM GMT") +
                      // Part 1's file: this part's row does not apply to it.
                      riga("IMG_0005.JPG", false, "Saturday March 16,2019 12:05 PM GMT"));
  }
};

TEST(CliIcloud, DateDeiDettagliECestino) {
  Esportazione e;
  const fs::path dest = e.t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", e.sorgente.string(), "--dest",
                                                 dest.string(), "--no-place", "--move"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const nlohmann::json c = prova::riepilogo(r.out)["conta"];
  EXPECT_EQ(c["data_icloud"], 2) << c;
  EXPECT_EQ(c["lasciati_cestino"], 2) << c;
  std::vector<std::string> posati;
  for (const std::string& f : prova::elenco(dest)) {
    if (!f.starts_with("_kivora")) posati.push_back(f);
  }
  EXPECT_EQ(posati, (std::vector<std::string>{
                        "2008/10 - October/IMG_0005.JPG",
                        "2019/03 - March/IMG_0004.MOV",
                        "2024/07 - July/IMG_0001.JPG",
                    }));
  EXPECT_TRUE(fs::exists(e.sorgente / "iCloud Photos Part 1 of 2/Photos/IMG_0002.HEIC"));
  EXPECT_TRUE(fs::exists(e.sorgente / "iCloud Photos Part 1 of 2/Recently Deleted/IMG_0003.JPG"));
}

TEST(CliIcloud, DettagliGuastiNonFannoFallire) {
  Esportazione e;
  // A part whose details are cut short: its files are dated as without them.
  prova::scrivi(e.sorgente / "iCloud Photos Part 1 of 2/Photos/Photo Details.csv",
                std::string(TESTA) + "IMG_0001.JPG,\"c2hh,no");
  const fs::path dest = e.t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", e.sorgente.string(), "--dest",
                                                 dest.string(), "--no-place", "--include-trash"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const nlohmann::json c = prova::riepilogo(r.out)["conta"];
  EXPECT_EQ(c["data_icloud"], 1) << c;  // part 2's own
  EXPECT_FALSE(c.contains("errori")) << c;
  EXPECT_TRUE(fs::exists(dest / "2008/10 - October/IMG_0001.JPG"));
  EXPECT_TRUE(fs::exists(dest / "Unknown date/IMG_0002.HEIC"));
  EXPECT_TRUE(fs::exists(dest / "Unknown date/IMG_0003.JPG"));
}

TEST(CliIcloud, DataConZonaEUnIstante) {
  // 01:30 GMT on 1 July is still 30 June by a clock in New York: a date with
  // its zone is an instant, shown by the clock it is dated by (with no place
  // known, the computer's).
  prova::CartellaTemp t;
  const fs::path foto = t / "iCloud/iCloud Photos Part 1 of 1/Photos";
  prova::scrivi(foto / "IMG_0001.JPG", "x");
  prova::scrivi(foto / "IMG_0002.JPG", "y");
  prova::scrivi(foto / "Photo Details.csv",
                std::string(TESTA) + riga("IMG_0001.JPG", false, "Monday July 1,2024 1:30 AM GMT") +
                    riga("IMG_0002.JPG", false, "Monday July 1,2024 1:30 AM"));
  const char* prima = std::getenv("TZ");
  const std::optional<std::string> tz = prima ? std::optional<std::string>(prima) : std::nullopt;
  setenv("TZ", "America/New_York", 1);
  const fs::path dest = t / "Sorted";
  const auto r = prova::esegui(prova::motore(), {"--source", (t / "iCloud").string(), "--dest",
                                                 dest.string(), "--no-place"});
  if (tz) {
    setenv("TZ", tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dest / "2024/06 - June/IMG_0001.JPG"));
  EXPECT_TRUE(fs::exists(dest / "2024/07 - July/IMG_0002.JPG"));  // a wall clock, as written
}

}  // namespace
}  // namespace kivora
