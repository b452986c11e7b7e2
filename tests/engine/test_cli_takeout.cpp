// A Takeout-like export organized through the real `kivora-engine`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

using prova::jpeg_del_2008;

namespace fs = std::filesystem;

std::string sidecar(long long timestamp) {
  return R"({"title":"x","photoTakenTime":{"timestamp":")" + std::to_string(timestamp) +
         R"(","formatted":"x"}})";
}

TEST(CliTakeout, DateDaiSidecar) {
  prova::CartellaTemp t;
  const fs::path uno = t / "Export/Takeout 1/Google Foto/Viaggio";
  const fs::path due = t / "Export/Takeout 2/Google Foto/Viaggio";
  fs::create_directories(uno);
  fs::create_directories(due);

  // Noon UTC on the 15th: the same month in every time zone.
  // The sidecar's date wins over the photo's own 2008 EXIF date.
  prova::scrivi(uno / "IMG_0001.jpg", jpeg_del_2008("a"));
  prova::scrivi(uno / "IMG_0001.jpg.supplemental-metadata.json", sidecar(1563192000));  // 2019-07
  // A numbered copy takes the numbered sidecar, the original its own.
  prova::scrivi(uno / "IMG_0002(1).jpg", "copy");
  prova::scrivi(uno / "IMG_0002.jpg(1).json", sidecar(1600171200));  // 2020-09
  prova::scrivi(uno / "IMG_0002.jpg", "original");
  prova::scrivi(uno / "IMG_0002.jpg.json", sidecar(1518696000));  // 2018-02
  // An edited copy shares the unedited file's shortened sidecar.
  prova::scrivi(uno / "IMG_0003-edited.jpg", "edited");
  prova::scrivi(uno / "IMG_0003.jpg.supplemental-metad.json", sidecar(1615809600));  // 2021-03
  // The video half of a live photo shares the still's sidecar.
  prova::scrivi(uno / "IMG_0004.MOV", "not really a movie");
  prova::scrivi(uno / "IMG_0004.HEIC.supplemental-metadata.json", sidecar(1510747200));  // 2017-11
  // Media in one part of the export, sidecar in the other.
  prova::scrivi(due / "IMG_0005.jpg", "split");
  prova::scrivi(uno / "IMG_0005.jpg.json", sidecar(1463313600));  // 2016-05
  // Emoji count two UTF-16 units each, the unit in which the export cuts names.
  const std::string emoji =
      "😀😃😄😁😆😅😂🤣🥲☺️😊😇"
      "🙂🙃😉😌😍🥰😘😗😙😚😋";
  prova::scrivi(uno / (emoji + "😛.jpg"), "emoji");
  prova::scrivi(uno / (emoji + ".json"), sidecar(1431691200));  // 2015-05
  // No sidecar, and one that cannot be read: no date, and no failure.
  prova::scrivi(due / "IMG_0006.jpg", "alone");
  prova::scrivi(uno / "IMG_0007.jpg", "bom");
  prova::scrivi(uno / "IMG_0007.jpg.json", "\xEF\xBB\xBF" + sidecar(1463313600));
  // A sidecar with a position but no date leaves the date to the photo.
  prova::scrivi(uno / "DSCN0010.jpg", jpeg_del_2008("b"));
  prova::scrivi(uno / "DSCN0010.jpg.json", R"({"geoData":{"latitude":1.5,"longitude":2.5}})");

  const fs::path dest = t / "Ordinate";
  const auto r = prova::esegui(prova::motore(), {"--source", (t / "Export").string(), "--dest",
                                                 dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;

  EXPECT_EQ(prova::elenco(dest), (std::vector<std::string>{
                                     "2008/10 - October/DSCN0010.jpg",
                                     "2015/05 - May/" + emoji + "😛.jpg",
                                     "2016/05 - May/IMG_0005.jpg",
                                     "2017/11 - November/IMG_0004.MOV",
                                     "2018/02 - February/IMG_0002.jpg",
                                     "2019/07 - July/IMG_0001.jpg",
                                     "2020/09 - September/IMG_0002(1).jpg",
                                     "2021/03 - March/IMG_0003-edited.jpg",
                                     "Unknown date/IMG_0006.jpg",
                                     "Unknown date/IMG_0007.jpg",
                                     "_kivora_albums.csv",  // "Viaggio" is an album
                                     "_kivora_log.csv",
                                     "_kivora_report.csv",
                                 }));

  const auto inizio = r.out.starts_with("{") ? 0 : r.out.find("\n{");
  ASSERT_NE(inizio, std::string::npos) << r.out;
  const auto esito = nlohmann::json::parse(r.out.substr(inizio), nullptr, false);
  ASSERT_TRUE(esito.is_object()) << r.out;
  EXPECT_EQ(esito["totale"], 10);
  EXPECT_EQ(esito["conta"]["data_json"], 7);
  EXPECT_EQ(esito["conta"]["data_metadati"], 1);
  EXPECT_EQ(esito["conta"]["senza_data"], 2);
  EXPECT_EQ(esito["errori"], nlohmann::json::array());
}

}  // namespace
}  // namespace kivora
