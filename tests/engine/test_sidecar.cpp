/*
 * Checks how a photo or video is paired with the JSON sidecar of an export, and what is read out
 * of that sidecar. The first half drives an index that turns a media path into candidate names,
 * looks for them in the media's own folder and then in parallel folders, and remembers the folders
 * it has listed for as long as the index lives. The second half feeds sidecar texts to the reader
 * and compares date, position, instant and trashed flag with tables worked out by hand. It then
 * holds that reader against a second one that builds the whole JSON document, over fixed, random
 * and damaged texts. The expected dates depend on the time zone set before the first test runs,
 * and the random texts on one fixed seed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "kivora/sidecar.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using V = IndiceJson::Variante;

}  // namespace

// Failures show variants as text rather than bytes.
void PrintTo(const IndiceJson::Variante& v, std::ostream* os) {
  *os << '"' << v.nome << '"' << (v.contatore.empty() ? "" : ", " + v.contatore);
}

namespace {

// Dates below are worked out by hand for a zone nine hours east of UTC with
// no summer time, so a conversion that ignores the zone shows.
class FusoOrario : public ::testing::Environment {
 public:
  // The test runner calls this once, before the first test. In a POSIX zone string the sign counts
  // westward, so "JST-9" lies nine hours east of UTC.
  void SetUp() override {
    // The last argument replaces a TZ already set by the machine; with 0 the hand-made dates would
    // hold only where the zone happened to match.
    setenv("TZ", "JST-9", 1);
    // Makes the C library take up the new TZ now. Not every conversion function is bound to look
    // at the variable again by itself.
    tzset();
  }
};
// Registration happens while globals are initialised, so it is in place before main runs the
// tests. GoogleTest takes ownership of the environment and deletes it, so the pointer must not be
// deleted here; the variable exists to make the call happen.
const auto* const fuso = ::testing::AddGlobalTestEnvironment(new FusoOrario);

// The still photos that may stand beside a live video, in the order they are tried, each with the
// same counter. The order matters: with both IMG_1234.jpg.json and IMG_1234.HEIC.json present,
// IMG_1234.mov must take the HEIC one.
std::vector<V> live(const std::string& stem, const std::string& contatore) {
  std::vector<V> r;
  for (const char* e : {".HEIC", ".heic", ".JPG", ".jpg", ".JPEG", ".jpeg"}) {
    r.push_back({stem + e, contatore});
  }
  return r;
}

// Appends b after a and keeps both orders. The first list is taken by value, so calls can be
// nested to build a long expectation piece by piece.
std::vector<V> unisci(std::vector<V> a, const std::vector<V>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Vectors are compared element by element, so each row fixes the order of the candidates as well
// as their names. A counter is tried first as taken off the stem and then as part of the name. For
// IMG_1234(2).mp4 that means IMG_1234.mp4 with counter 2, IMG_1234(2).mp4 without one, six stills
// named IMG_1234 with counter 2, and six named IMG_1234(2) with none: fourteen candidates.
TEST(Sidecar, Varianti) {
  const struct {
    const char* file;
    std::vector<V> attese;
  } casi[] = {
      {"IMG_1234.jpg", {{"IMG_1234.jpg", ""}}},
      {"IMG_1234(1).jpg", {{"IMG_1234.jpg", "1"}, {"IMG_1234(1).jpg", ""}}},
      // The unedited name without any extension comes last.
      {"IMG_1234-edited.jpg",
       {{"IMG_1234-edited.jpg", ""}, {"IMG_1234.jpg", ""}, {"IMG_1234", ""}}},
      {"IMG_1234-edited(1).jpg",
       {{"IMG_1234-edited.jpg", "1"},
        {"IMG_1234-edited(1).jpg", ""},
        {"IMG_1234.jpg", "1"},
        {"IMG_1234", "1"}}},
      {"IMG_1234(1)-edited.jpg",
       {{"IMG_1234(1)-edited.jpg", ""}, {"IMG_1234(1).jpg", ""}, {"IMG_1234(1)", ""}}},
      {"dir/IMG_1234-modifié.JPG",
       {{"IMG_1234-modifié.JPG", ""}, {"IMG_1234.JPG", ""}, {"IMG_1234", ""}}},
      {"IMG_1234-edited",
       unisci(unisci({{"IMG_1234-edited", ""}, {"IMG_1234", ""}}, live("IMG_1234-edited", "")),
              live("IMG_1234", ""))},
      {"IMG_1234-edited.MOV",
       unisci(unisci(unisci({{"IMG_1234-edited.MOV", ""}, {"IMG_1234.MOV", ""}},
                            live("IMG_1234-edited", "")),
                     live("IMG_1234", "")),
              {{"IMG_1234", ""}})},
      {"IMG_1234.MOV", unisci({{"IMG_1234.MOV", ""}}, live("IMG_1234", ""))},
      {"IMG_1234", unisci({{"IMG_1234", ""}}, live("IMG_1234", ""))},
      {"IMG_1234(2).mp4",
       unisci(unisci({{"IMG_1234.mp4", "2"}, {"IMG_1234(2).mp4", ""}}, live("IMG_1234", "2")),
              live("IMG_1234(2)", ""))},
      // A counter is only ever the stem's last part, and has digits.
      {"IMG(1)_a.jpg", {{"IMG(1)_a.jpg", ""}}},
      {"IMG().jpg", {{"IMG().jpg", ""}}},
      {"a.b(3).png", {{"a.b.png", "3"}, {"a.b(3).png", ""}}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.file);
    // The folder part of the path must not reach the candidates: dir/IMG_1234-modifié.JPG gives
    // bare file names, and its extension keeps the case it was written in.
    EXPECT_EQ(IndiceJson::_varianti(c.file), c.attese);
  }
}

// Repeats a whole string, not a char, so that a character of several bytes stays intact. The count
// is of repetitions: thirty "é" in UTF-8 are 60 bytes.
std::string lungo(std::size_t n, const std::string& unita) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += unita;
  return r;
}

// 47 characters; its first 40 are LUNGO40.
const std::string LUNGO = "A_very_long_file_name_from_a_phone_camera_1.jpg";
// A cut by bytes is right here because the name is plain ASCII; it ends in "phone_camer". It is
// also the shortest form accepted for this name, since a case below refuses the one of 39.
const std::string LUNGO40 = LUNGO.substr(0, 40);
// 49 characters but 79 bytes: cuts must count characters.
const std::string ACCENTI = lungo(30, "é") + "_photo_number_1.jpg";
// Thirty accented letters and the ten characters of "_photo_num" make 40 characters in 70 bytes,
// exactly at the floor.
const std::string ACCENTI40 = lungo(30, "é") + "_photo_num";
// One character below the floor, yet 69 bytes long: a floor measured in bytes would wrongly let it
// through.
const std::string ACCENTI39 = lungo(30, "é") + "_photo_nu";

// One lookup: the sidecars on disk, the media asked for, and the path that must come back. The
// expected path is relative to the same fresh folder, and nullopt means that no sidecar may be
// found.
struct CasoTrova {
  const char* nome;
  std::string media;              // relative to a fresh folder; need not exist
  std::vector<std::string> file;  // created empty; a trailing "/" makes a folder
  std::optional<std::string> atteso;
};

// Each case gets its own temporary folder and its own index, so neither files nor remembered
// listings pass from one case to the next.
void verifica(const CasoTrova& c) {
  SCOPED_TRACE(c.nome);
  prova::CartellaTemp t;
  for (const std::string& f : c.file) {
    // The folder form serves two purposes: a parallel branch that exists but holds no sidecar, and
    // an entry named like a sidecar that is really a folder.
    if (f.ends_with("/")) {
      fs::create_directories(t / f);
    } else {
      prova::scrivi(t / f, "{}");
    }
  }
  IndiceJson indice;
  const auto r = indice.trova(t / c.media);
  if (c.atteso) {
    // The result is compared as a path, not by the file it leads to, so a different spelling of
    // the same place would fail.
    EXPECT_EQ(r, std::optional<fs::path>(t / *c.atteso));
  } else {
    EXPECT_EQ(r, std::nullopt);
  }
}

// The counter is what tells copies apart: IMG_1234(1).jpg takes IMG_1234.jpg(1).json and never
// IMG_1234.jpg.json, which belongs to another photo, even when nothing else is there. When the own
// folder has no match, the folder two levels above it is exchanged for its siblings: for X/Takeout
// 5/Google Foto/Album the index tries the other folders of X, and Takeout 1 wins over Takeout 3.
// Level 3 does the same one step higher, exchanging X, and comes after level 2.
TEST(Sidecar, Trova) {
  const CasoTrova casi[] = {
      {"plain", "A/IMG_1234.jpg", {"A/IMG_1234.jpg.json"}, "A/IMG_1234.jpg.json"},
      {"counter with its own sidecar",
       "A/IMG_1234(1).jpg",
       {"A/IMG_1234.jpg.json", "A/IMG_1234.jpg(1).json"},
       "A/IMG_1234.jpg(1).json"},
      {"counter must match", "A/IMG_1234(1).jpg", {"A/IMG_1234.jpg.json"}, std::nullopt},
      {"counter after the supplemental suffix",
       "A/IMG_1234(1).jpg",
       {"A/IMG_1234.jpg.supplemental-metadata(1).json"},
       "A/IMG_1234.jpg.supplemental-metadata(1).json"},
      {"counter after a shortened suffix",
       "A/IMG_1234(2).jpg",
       {"A/IMG_1234.jpg.supplemental-me(2).json"},
       "A/IMG_1234.jpg.supplemental-me(2).json"},
      {"counters compared as text", "A/IMG_1234(01).jpg", {"A/IMG_1234.jpg(1).json"}, std::nullopt},
      {"edited takes the original's",
       "A/IMG_1234-edited.jpg",
       {"A/IMG_1234.jpg.supplemental-metadata.json"},
       "A/IMG_1234.jpg.supplemental-metadata.json"},
      {"edited in German",
       "A/IMG_1234-bearbeitet.jpg",
       {"A/IMG_1234.jpg.json"},
       "A/IMG_1234.jpg.json"},
      {"edited keeps its own first",
       "A/IMG_1234-edited.jpg",
       {"A/IMG_1234.jpg.json", "A/IMG_1234-edited.jpg.json"},
       "A/IMG_1234-edited.jpg.json"},
      {"live video", "A/IMG_1234.MOV", {"A/IMG_1234.HEIC.json"}, "A/IMG_1234.HEIC.json"},
      {"live video without extension",
       "A/IMG_1234",
       {"A/IMG_1234.HEIC.json"},
       "A/IMG_1234.HEIC.json"},
      {"live video, exact still case",
       "A/IMG_1234.mov",
       {"A/IMG_1234.jpg.json", "A/IMG_1234.HEIC.json"},
       "A/IMG_1234.HEIC.json"},
      {"a photo is no live video", "A/IMG_1234.png", {"A/IMG_1234.HEIC.json"}, std::nullopt},
      {"shortened suffix",
       "A/IMG_1234.jpg",
       {"A/IMG_1234.jpg.supplemental-met.json"},
       "A/IMG_1234.jpg.supplemental-met.json"},
      {"longest name first",
       "A/IMG_1234.jpg",
       {"A/IMG_1234.jpg.json", "A/IMG_1234.jpg.supplemental-metadata.json"},
       "A/IMG_1234.jpg.supplemental-metadata.json"},
      {"not shorter than the name", "A/IMG_1234.jpg", {"A/IMG_1234.jp.json"}, std::nullopt},
      {"long name cut to 40", "A/" + LUNGO, {"A/" + LUNGO40 + ".json"}, "A/" + LUNGO40 + ".json"},
      {"long name not cut below 40",
       "A/" + LUNGO,
       {"A/" + LUNGO.substr(0, 39) + ".json"},
       std::nullopt},
      {"cut counts characters",
       "A/" + ACCENTI,
       {"A/" + ACCENTI40 + ".json"},
       "A/" + ACCENTI40 + ".json"},
      {"floor counts characters", "A/" + ACCENTI, {"A/" + ACCENTI39 + ".json"}, std::nullopt},
      {"name that is not UTF-8",
       "A/IMG\xff\xfe.jpg",
       {"A/IMG\xff\xfe.jpg.json"},
       "A/IMG\xff\xfe.jpg.json"},
      {"upper-case .JSON", "A/IMG_1234.jpg", {"A/IMG_1234.jpg.JSON"}, "A/IMG_1234.jpg.JSON"},
      {"resource fork ignored", "A/IMG_1234.jpg", {"A/._IMG_1234.jpg.json"}, std::nullopt},
      {"entry kind not tested", "A/IMG_1234.jpg", {"A/IMG_1234.jpg.json/"}, "A/IMG_1234.jpg.json"},
      {"own folder before parallel",
       "X/Takeout 2/Google Foto/Album/IMG.jpg",
       {"X/Takeout 1/Google Foto/Album/IMG.jpg.json", "X/Takeout 2/Google Foto/Album/IMG.jpg.json"},
       "X/Takeout 2/Google Foto/Album/IMG.jpg.json"},
      {"parallel part of the export",
       "X/Takeout 5/Google Foto/Album/IMG.jpg",
       {"X/Takeout 3/Google Foto/Album/IMG.jpg.json", "X/Takeout 1/Google Foto/Album/IMG.jpg.json"},
       "X/Takeout 1/Google Foto/Album/IMG.jpg.json"},
      {"level 2 before level 3",
       "X/Takeout 2/Google Foto/Album/IMG.jpg",
       {"A/Takeout 2/Google Foto/Album/IMG.jpg.json", "X/Takeout 3/Google Foto/Album/IMG.jpg.json"},
       "X/Takeout 3/Google Foto/Album/IMG.jpg.json"},
      {"level 3",
       "X/Takeout 2/Google Foto/Album/IMG.jpg",
       {"X/Takeout 3/Google Foto/Other/", "A/Takeout 2/Google Foto/Album/IMG.jpg.json"},
       "A/Takeout 2/Google Foto/Album/IMG.jpg.json"},
      {"hidden parts passed over",
       "X/Takeout 2/Google Foto/Album/IMG.jpg",
       {"X/.Takeout 1/Google Foto/Album/IMG.jpg.json"},
       std::nullopt},
      {"parallel search keeps the counter rule",
       "X/Takeout 2/Google Foto/Album/IMG(1).jpg",
       {"X/Takeout 1/Google Foto/Album/IMG.jpg.json",
        "X/Takeout 3/Google Foto/Album/IMG.jpg(1).json"},
       "X/Takeout 3/Google Foto/Album/IMG.jpg(1).json"},
  };
  for (const auto& c : casi) verifica(c);
}

// Emoji are two UTF-16 units each, the unit in which the export cuts names:
// 24 characters but 46 units, whose sidecar keeps all 24.
const std::string EMOJI =
    "😀😃😄😁😆😅😂🤣🥲☺️😊😇"
    "🙂🙃😉😌😍🥰😘😗😙😚😋";
// EMOJI less its last three emoji (40 units), and less its last four (38).
const std::string EMOJI40 = EMOJI.substr(0, EMOJI.size() - 12);
// Each emoji removed is four bytes in UTF-8 and two UTF-16 units, so 12 bytes take 46 units down
// to 40 and 16 bytes down to 38. The 40-unit form has just 21 characters, so a floor of 40 counted
// in characters would refuse it.
const std::string EMOJI38 = EMOJI.substr(0, EMOJI.size() - 16);

// Names seen in real exports: the cut counted in UTF-16 units, and an edited
// copy whose original was uploaded without an extension.
TEST(Sidecar, TrovaNomiDelleEsportazioni) {
  // The digits are the whole stem. The case with another number differs in the last digit alone,
  // 578 for 579, so a near match must not count.
  const std::string ORIGINALE = "2234089303984509579";
  // The emoji cases repeat the cut and counter rules in UTF-16 units: the media name is 52 units
  // long with its extension, and its sidecar keeps 46. The edited cases follow the order of the
  // candidates: the name with its extension, then for a video the live stills, and the bare stem
  // last. The bare stem is tried for edited copies, so an unedited photo with an extension must
  // not take it.
  const CasoTrova casi[] = {
      {"emoji cut in UTF-16 units",
       "A/" + EMOJI + "😛.jpg",
       {"A/" + EMOJI + ".json"},
       "A/" + EMOJI + ".json"},
      {"emoji cut at the floor",
       "A/" + EMOJI + "😛.jpg",
       {"A/" + EMOJI40 + ".json"},
       "A/" + EMOJI40 + ".json"},
      {"emoji not cut below 40 units",
       "A/" + EMOJI + "😛.jpg",
       {"A/" + EMOJI38 + ".json"},
       std::nullopt},
      {"emoji counter must match",
       "A/" + EMOJI + "😛.jpg",
       {"A/" + EMOJI + "(1).json"},
       std::nullopt},
      {"emoji numbered copy",
       "A/" + EMOJI + "😛(2).jpg",
       {"A/" + EMOJI + ".json", "A/" + EMOJI + "(2).json"},
       "A/" + EMOJI + "(2).json"},
      {"edited, original without extension",
       "A/" + ORIGINALE + "-edited.jpg",
       {"A/" + ORIGINALE + ".supplemental-metadata.json"},
       "A/" + ORIGINALE + ".supplemental-metadata.json"},
      {"with the extension first",
       "A/" + ORIGINALE + "-edited.jpg",
       {"A/" + ORIGINALE + ".supplemental-metadata.json", "A/" + ORIGINALE + ".jpg.json"},
       "A/" + ORIGINALE + ".jpg.json"},
      {"live still first",
       "A/" + ORIGINALE + "-edited.MOV",
       {"A/" + ORIGINALE + ".json", "A/" + ORIGINALE + ".HEIC.json"},
       "A/" + ORIGINALE + ".HEIC.json"},
      {"edited without extension keeps the counter",
       "A/" + ORIGINALE + "-edited(1).jpg",
       {"A/" + ORIGINALE + ".json", "A/" + ORIGINALE + "(1).json"},
       "A/" + ORIGINALE + "(1).json"},
      {"edited without extension, other counter",
       "A/" + ORIGINALE + "-edited(1).jpg",
       {"A/" + ORIGINALE + ".supplemental-metadata(2).json"},
       std::nullopt},
      {"edited without extension, other number",
       "A/" + ORIGINALE + "-edited.jpg",
       {"A/2234089303984509578.supplemental-metadata.json"},
       std::nullopt},
      {"not edited: no name without extension",
       "A/" + ORIGINALE + ".jpg",
       {"A/" + ORIGINALE + ".json"},
       std::nullopt},
  };
  for (const auto& c : casi) verifica(c);
}

// Runs `prova` with the current folder set to `cartella`.
template <typename F>
void dentro(const fs::path& cartella, F prova) {
  // The current folder belongs to the whole process, so it is saved here and put back at the end;
  // later tests, and the removal of the temporary folder, then do not run from inside it. A failed
  // EXPECT does not leave the function, so the last line still runs after one.
  const fs::path prima = fs::current_path();
  fs::current_path(cartella);
  prova();
  fs::current_path(prima);
}

// The media files here do not exist, nor does the folder "Parte 2"; its siblings are still found
// by listing the current folder. "Altro/Album" is there as a trap: exchanging the folder just one
// level above the album would reach it, and the last lookup must give nothing.
TEST(Sidecar, PercorsiRelativi) {
  prova::CartellaTemp t;
  prova::scrivi(t / "Parte 1/Foto/Album/IMG.jpg.json", "{}");
  prova::scrivi(t / "Altro/Album/IMG.jpg.json", "{}");
  prova::scrivi(t / "IMG_9.jpg.json", "{}");
  dentro(t.path(), [] {
    IndiceJson indice;
    // The path keeps the caller's relative form.
    EXPECT_EQ(indice.trova("Parte 2/Foto/Album/IMG.jpg"),
              fs::path("Parte 1/Foto/Album/IMG.jpg.json"));
    // A bare file name has an empty parent, which stands for the current folder. The answer must
    // come back without a "./" in front, since paths are compared as written.
    EXPECT_EQ(indice.trova("IMG_9.jpg"), fs::path("IMG_9.jpg.json"));
    // Two levels up is the top of the path: no parallel folders there.
    EXPECT_EQ(indice.trova("Foto/Album/IMG.jpg"), std::nullopt);
  });
}

// Shows that an index answers from the listings it made first. A miss is remembered like a hit, so
// files added later change nothing for the same index.
TEST(Sidecar, OgniCartellaElencataUnaVolta) {
  prova::CartellaTemp t;
  prova::scrivi(t / "B/Foto/Album/IMG_2.jpg.json", "{}");
  fs::create_directories(t / "A/Foto/Album");
  IndiceJson indice;
  // This miss makes the index look in the own folder and among the parallel ones, so both are
  // already known when the files below are added.
  EXPECT_EQ(indice.trova(t / "A/Foto/Album/IMG_1.jpg"), std::nullopt);
  EXPECT_EQ(indice.trova(t / "A/Foto/Album/IMG_2.jpg"), t / "B/Foto/Album/IMG_2.jpg.json");
  // Sidecars that appear after a folder was listed are not seen by this
  // finder, in the folder itself nor as a new parallel folder.
  prova::scrivi(t / "A/Foto/Album/IMG_1.jpg.json", "{}");
  prova::scrivi(t / "C/Foto/Album/IMG_3.jpg.json", "{}");
  EXPECT_EQ(indice.trova(t / "A/Foto/Album/IMG_1.jpg"), std::nullopt);
  EXPECT_EQ(indice.trova(t / "A/Foto/Album/IMG_3.jpg"), std::nullopt);
  // A new index starts with no listings and finds both files at once. This shows that the misses
  // above came from the remembered listings and not from the names.
  IndiceJson nuovo;
  EXPECT_EQ(nuovo.trova(t / "A/Foto/Album/IMG_1.jpg"), t / "A/Foto/Album/IMG_1.jpg.json");
  EXPECT_EQ(nuovo.trova(t / "A/Foto/Album/IMG_3.jpg"), t / "C/Foto/Album/IMG_3.jpg.json");
}

// What the finder's own listing of a folder counts: ".json" in any case, not
// the "._" files another system leaves, and a link to a folder as a parallel
// part like any folder.
TEST(Sidecar, ElencoDellaCartella) {
  prova::CartellaTemp t;
  const fs::path album = t / "X/Takeout 2/Google Foto/Album";
  fs::create_directories(album);
  prova::scrivi(t / "X/Takeout 1/Google Foto/Album/A.jpg.JSON", "{}");
  prova::scrivi(t / "altrove/Google Foto/Album/B.jpg.json", "{}");
  // The link's target lies outside X, so it can be reached as a part of the export only through
  // the link.
  fs::create_directory_symlink(t / "altrove", t / "X/Takeout 3");
  prova::scrivi(album / "._C.jpg.json", "{}");
  IndiceJson indice;
  EXPECT_EQ(indice.trova(album / "A.jpg"), t / "X/Takeout 1/Google Foto/Album/A.jpg.JSON");
  // The path goes through the link's own name, "Takeout 3", and is not resolved to "altrove".
  EXPECT_EQ(indice.trova(album / "B.jpg"), t / "X/Takeout 3/Google Foto/Album/B.jpg.json");
  EXPECT_EQ(indice.trova(album / "C.jpg"), std::nullopt);
}

// A parent that is a regular file, a parent that does not exist and an empty path each count as a
// folder without sidecars. An exception from the listing would fail the test.
TEST(Sidecar, CartellaIlleggibile) {
  prova::CartellaTemp t;
  prova::scrivi(t / "file", "x");
  IndiceJson indice;
  EXPECT_EQ(indice.trova(t / "file/IMG.jpg"), std::nullopt);
  EXPECT_EQ(indice.trova(t / "manca/IMG.jpg"), std::nullopt);
  EXPECT_EQ(indice.trova(""), std::nullopt);
}

// Year, month, day, hour, minute and second on the local clock of the test zone. It returns an
// optional so that a table entry can be compared directly with what the reader gives.
std::optional<Data> D(int a, int m, int g, int h, int mi, int s) { return Data{a, m, g, h, mi, s}; }
// Latitude first, then longitude, in degrees. The two come as a pair: a sidecar with just one of
// them gives no position.
std::optional<Posizione> P(double lat, double lon) { return Posizione{lat, lon}; }

// Date and position are expected separately, because one may be missing or refused while the other
// still reads.
struct CasoJson {
  const char* nome;
  std::string testo;
  std::optional<Data> data;
  std::optional<Posizione> gps;
};

// Sidecar texts and what they give: the reader's rules, one case each.
const std::vector<CasoJson>& casi_json() {
  // 1563182400 is 09:20:00 UTC on 15 July 2019, and nine hours more give 18:20.
  const auto luglio = D(2019, 7, 15, 18, 20, 0);      // 1563182400
  const auto settembre = D(2020, 9, 13, 21, 26, 40);  // 1600000000
  // Built once and then shared by reference, as some texts run to megabytes. For the date,
  // photoTakenTime is tried first and creationTime when the first gives nothing usable; a value
  // that comes to zero counts as unusable. A fraction is cut toward zero: -1.9 becomes -1, one
  // second before 1970 in UTC, which is 08:59:59 on 1 January in the test zone. For the position,
  // geoData gives way to geoDataExif when it is 0,0, incomplete, out of range or not made of
  // numbers.
  static const std::vector<CasoJson> casi = {
      {"typical sidecar",
       R"({"title":"IMG.jpg","photoTakenTime":{"timestamp":"1563182400","formatted":"x"},
           "creationTime":{"timestamp":"1600000000"},
           "geoData":{"latitude":-8.5069,"longitude":115.2625,"altitude":0.0}})",
       luglio, P(-8.5069, 115.2625)},
      {"number with a fraction is cut", R"({"photoTakenTime":{"timestamp":1563182400.9}})", luglio,
       std::nullopt},
      {"negative fraction cut toward zero", R"({"photoTakenTime":{"timestamp":-1.9}})",
       D(1970, 1, 1, 8, 59, 59), std::nullopt},
      {"text with spaces and sign", R"({"photoTakenTime":{"timestamp":" +1563182400\n"}})", luglio,
       std::nullopt},
      {"text with a fraction passed over",
       R"({"photoTakenTime":{"timestamp":"1563182400.5"},"creationTime":{"timestamp":"1600000000"}})",
       settembre, std::nullopt},
      {"text zero passed over",
       R"({"photoTakenTime":{"timestamp":"0"},"creationTime":{"timestamp":1600000000}})", settembre,
       std::nullopt},
      {"number cut to zero passed over",
       R"({"photoTakenTime":{"timestamp":0.7},"creationTime":{"timestamp":1600000000}})", settembre,
       std::nullopt},
      {"member not an object",
       R"({"photoTakenTime":"1563182400","creationTime":{"timestamp":1600000000}})", settembre,
       std::nullopt},
      {"no timestamp", R"({"photoTakenTime":{},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"boolean timestamp",
       R"({"photoTakenTime":{"timestamp":true},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"text beyond 64 bits",
       R"({"photoTakenTime":{"timestamp":"99999999999999999999"},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"number beyond 64 bits",
       R"({"photoTakenTime":{"timestamp":1e300},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"date past year 9999",
       R"({"photoTakenTime":{"timestamp":253402300800000},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      // Valid JSON that a strict parser refuses: the rest of the sidecar still reads.
      {"lone surrogates in a member not used",
       R"({"description":"cut inside an emoji \ud83d","x":["\udc00","\ud83d\u0041","\ud83d\ud83d"],
           "photoTakenTime":{"timestamp":"1563182400"},"geoData":{"latitude":45.5,"longitude":9.25}})",
       luglio, P(45.5, 9.25)},
      {"lone surrogate in a member name",
       R"({"\udbff":1,"photoTakenTime":{"timestamp":"1563182400"}})", luglio, std::nullopt},
      {"numbers too large for a double in members not used",
       R"({"a":1e400,"b":[-1E+400,)" + std::string(400, '9') +
           R"(],"photoTakenTime":{"timestamp":1563182400}})",
       luglio, std::nullopt},
      {"number too large in geoData only",
       R"({"geoData":{"latitude":1e400,"longitude":9},"geoDataExif":{"latitude":1,"longitude":2}})",
       std::nullopt, P(1, 2)},
      {"number too large as a timestamp",
       R"({"photoTakenTime":{"timestamp":-1e400},"creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"number too small for a double reads as zero",
       R"({"geoData":{"latitude":0.0000000001e-400,"longitude":9.25}})", std::nullopt, P(0, 9.25)},
      {"huge number of a form JSON forbids", R"({"a":01e400,"photoTakenTime":{"timestamp":1}})",
       std::nullopt, std::nullopt},
      {"surrogate escape left open", R"({"a":"\ud83d)", std::nullopt, std::nullopt},
      {"nothing usable", R"({"photoTakenTime":{"timestamp":"x"},"creationTime":{"timestamp":0}})",
       std::nullopt, std::nullopt},
      {"geoData 0,0 falls back to geoDataExif",
       R"({"geoData":{"latitude":0.0,"longitude":0.0},"geoDataExif":{"latitude":45.5,"longitude":9.25}})",
       std::nullopt, P(45.5, 9.25)},
      {"latitude as text rejected",
       R"({"geoData":{"latitude":"45.5","longitude":9.25},"geoDataExif":{"latitude":1,"longitude":2}})",
       std::nullopt, P(1, 2)},
      {"latitude as text in both", R"({"geoData":{"latitude":"45.5","longitude":9.25}})",
       std::nullopt, std::nullopt},
      {"out of range", R"({"geoData":{"latitude":90.5,"longitude":9},"geoDataExif":null})",
       std::nullopt, std::nullopt},
      {"bounds included", R"({"geoData":{"latitude":-90,"longitude":180}})", std::nullopt,
       P(-90, 180)},
      {"missing longitude", R"({"geoData":{"latitude":45}})", std::nullopt, std::nullopt},
      {"top-level array", R"([{"photoTakenTime":{"timestamp":"1563182400"}}])", std::nullopt,
       std::nullopt},
      {"top-level value", R"("1563182400")", std::nullopt, std::nullopt},
      {"names deeper down are not the members",
       R"({"x":{"photoTakenTime":{"timestamp":1600000000}},
           "creationTime":{"a":[{"timestamp":1}],"timestamp":1563182400,"b":{"timestamp":2}},
           "geoData":{"latitude":[45],"longitude":{"v":9},"a":{"latitude":1,"longitude":2}},
           "geoDataExif":{"latitude":45,"longitude":9}})",
       luglio, P(45, 9)},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"photoTakenTime":{"timestamp":"1563182400"}})",
       std::nullopt, std::nullopt},
      {"invalid UTF-8 in a string",
       "{\"title\":\"\xC3\x28\",\"photoTakenTime\":{\"timestamp\":\"1563182400\"}}", std::nullopt,
       std::nullopt},
      {"not JSON", R"({"photoTakenTime":{"timestamp":"1563182400"})", std::nullopt, std::nullopt},
      {"NaN is not JSON", R"({"photoTakenTime":{"timestamp":1563182400},"x":NaN})", std::nullopt,
       std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"far larger than any sidecar",
       R"({"photoTakenTime":{"timestamp":1563182400},"pad":")" + std::string(17 << 20, 'x') +
           R"("})",
       std::nullopt, std::nullopt},
      {"nested very deep", std::string(1000000, '[') + std::string(1000000, ']'), std::nullopt,
       std::nullopt},
      {"a later member of the same name replaces the earlier",
       R"({"photoTakenTime":{"timestamp":"1600000000"},"photoTakenTime":{"timestamp":"1563182400"},
           "geoData":{"latitude":1,"longitude":2,"latitude":3}})",
       luglio, P(3, 2)},
      {"a later member that is not an object hides the earlier",
       R"({"photoTakenTime":{"timestamp":"1563182400"},"photoTakenTime":7,
           "creationTime":{"timestamp":1600000000}})",
       settembre, std::nullopt},
      {"member names with escapes", R"({"photo\u0054akenTime":{"time\u0073tamp":"1563182400"}})",
       luglio, std::nullopt},
      {"a NUL byte after the object ends the text",
       std::string(R"({"photoTakenTime":{"timestamp":1563182400}} )") + '\0' + "[not json", luglio,
       std::nullopt},
      {"deep nesting after a NUL byte",
       std::string(R"({"photoTakenTime":{"timestamp":1563182400}})") + '\0' + std::string(300, '['),
       std::nullopt, std::nullopt},
      {"a NUL byte inside the object",
       std::string(R"({"photoTakenTime":{"timestamp":1563182400})") + '\0' + "}", std::nullopt,
       std::nullopt},
      {"deep nesting inside a string is only text",
       R"({"t":")" + std::string(100000, '[') + R"(","photoTakenTime":{"timestamp":1563182400}})",
       luglio, std::nullopt},
  };
  return casi;
}

// Goes through real files, one path rewritten for each case, so the reader must take in the
// content anew each time. Whatever cannot be read gives an empty result and no error.
TEST(Sidecar, LeggiJson) {
  prova::CartellaTemp t;
  for (const auto& c : casi_json()) {
    SCOPED_TRACE(c.nome);
    prova::scrivi(t / "s.json", c.testo);
    const Lettura l = leggi_json(t / "s.json");
    EXPECT_EQ(l.data, c.data);
    EXPECT_EQ(l.gps, c.gps);
    // Every date of a sidecar is an instant, kept beside it for the place's clock.
    EXPECT_EQ(l.istante.has_value(), l.data.has_value());
  }
  // The instant is that of the member that gave the date.
  EXPECT_EQ(leggi_json_testo(casi_json()[0].testo).istante, 1563182400);
  // The zero in photoTakenTime is passed over for the date, so the instant has to come from
  // creationTime too. Taking the two from different members would give a date and an instant that
  // disagree.
  EXPECT_EQ(leggi_json_testo(
                R"({"photoTakenTime":{"timestamp":"0"},"creationTime":{"timestamp":1600000000}})")
                .istante,
            1600000000);
  const Lettura mancante = leggi_json(t / "manca.json");
  EXPECT_FALSE(mancante.data || mancante.gps);
  // On Linux a folder can be opened for reading and fails only at the read, so a check of the open
  // alone would not be enough.
  const Lettura cartella = leggi_json(t.path());
  EXPECT_FALSE(cartella.data || cartella.gps);
  // A pipe nobody writes to must not hold the reader up.
  ASSERT_EQ(mkfifo((t / "tubo.json").c_str(), 0600), 0);
  // An ordinary open of a pipe for reading waits until someone opens it for writing, which never
  // happens here. The assertion before this makes sure the pipe exists; otherwise the case would
  // pass as just another missing file.
  const Lettura tubo = leggi_json(t / "tubo.json");
  EXPECT_FALSE(tubo.data || tubo.gps);
}

// Sidecars of random parts: the members the reader uses, with values of every
// kind its rules tell apart, repeated members, escaped names, other members
// with values nested in them, white space, and at times a NUL byte and more
// after it.
std::string sidecar_a_caso(std::mt19937& g) {
  // Returns a copy, so it may be given a temporary list, as at the end of this function. The list
  // must not be empty, because the remainder is taken by its size.
  const auto scegli = [&](const std::vector<std::string>& v) { return v[g() % v.size()]; };
  // Each entry is raw JSON, so texts carry their own quotes. The long integers come in pairs
  // around the limits of 64 bits: the largest unsigned value and one more, the largest signed
  // value and one more, the smallest signed value and one less. 1e400 is too large for a double,
  // and 2e-400 too small.
  const std::vector<std::string> valori = {"1563182400",
                                           "-1.9",
                                           "0",
                                           "-0",
                                           "0.7",
                                           "1E2",
                                           "1e300",
                                           "1e400",
                                           "-1e400",
                                           "1563182400.9",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "253402300800000",
                                           "2e-400",
                                           "-2e-400",
                                           "45.5",
                                           "-90",
                                           "180",
                                           "90.5",
                                           "0.0000001",
                                           "true",
                                           "false",
                                           "null",
                                           "{}",
                                           "[]",
                                           R"([1,{"timestamp":1}])",
                                           R"("\ud83d")",
                                           R"(" +1563182400\n")",
                                           R"("1563182400")",
                                           R"("99999999999999999999")",
                                           R"("-0")",
                                           R"("\u0031563182400")",
                                           R"("1563182400.5")",
                                           R"("")",
                                           R"({"timestamp":1600000000})"};
  const std::vector<std::string> spazi = {"", " ", "\n", "\t", "\r\n  "};
  const std::vector<std::string> fuori = {
      "photoTakenTime",       "creationTime", "geoData",       "geoDataExif",
      "photo\\u0054akenTime", "title",        "geo\\u0044ata", "x"};
  // The useful names are listed twice, so six draws in eight give one of them as written. Inside
  // this function the name hides the template above.
  const std::vector<std::string> dentro = {"timestamp", "latitude",       "longitude",
                                           "timestamp", "latitude",       "longitude",
                                           "formatted", "time\\u0073tamp"};
  const auto sp = [&] { return scegli(spazi); };
  std::string r = sp() + "{";
  // From none to six members; with none, the text is an empty object, which must read as nothing
  // found.
  const int membri = static_cast<int>(g() % 7);
  for (int m = 0; m < membri; ++m) {
    if (m > 0) r += ",";
    r += sp() + '"' + scegli(fuori) + '"' + sp() + ":" + sp();
    // Seven members in ten are objects. The others get a bare value, which reaches the rule for a
    // date or position member that is not an object.
    if (g() % 10 < 7) {
      r += "{";
      const int interni = static_cast<int>(g() % 5);
      for (int k = 0; k < interni; ++k) {
        if (k > 0) r += ",";
        // Mostly a value that reads, so that answers, not only refusals, are compared.
        const std::string nome = scegli(dentro);
        std::string v = scegli(valori);
        // Half of the values are replaced by one that suits the name. Names other than latitude
        // and longitude, the escaped timestamp among them, get the quoted number.
        if (g() % 2 == 0) {
          v = nome == "latitude" ? "45.5" : nome == "longitude" ? "-9.25" : "\"1600000000\"";
        }
        r += sp() + '"' + nome + "\":" + sp() + v + sp();
      }
      r += "}";
    } else {
      r += scegli(valori);
    }
    r += sp();
  }
  r += "}" + sp();
  // The NUL is built by count, because a literal holding just that byte would be taken as an empty
  // string. What follows it is never a complete JSON text: it ends in open brackets or in a lone
  // first byte of a UTF-8 pair.
  if (g() % 10 == 0) r += std::string(1, '\0') + scegli(valori) + scegli({"[[", "\xC3"});
  return r;
}

// `testo` with a few bytes changed, put in, taken out or repeated, or cut short.
std::string muta(std::string testo, std::mt19937& g) {
  // Pieces that break or bend JSON: structure marks, an escape without its digits, halves of
  // surrogate pairs, control bytes and bad UTF-8. The bytes ED A0 80 would encode a surrogate,
  // which UTF-8 does not allow.
  const std::vector<std::string> pezzi = {"{",        "}",
                                          "[",        "]",
                                          "\"",       ",",
                                          ":",        "\\",
                                          "\\u",      "\\ud83d",
                                          "\\udc00",  "0",
                                          "1e400",    "-",
                                          ".",        "e",
                                          " ",        std::string(1, '\0'),
                                          "\x01",     "\xC3",
                                          "\xC3\xA9", "\xED\xA0\x80",
                                          "n",        "t"};
  const int volte = 1 + static_cast<int>(g() % 3);
  // Erasing or cutting can leave nothing, and the remainder by the size below would then divide by
  // zero; hence the second condition.
  for (int v = 0; v < volte && !testo.empty(); ++v) {
    const std::size_t i = g() % testo.size();
    // From 1 to 8 bytes, but never past the end: in a text of 10 bytes with i at 7, n is at most
    // 3.
    const std::size_t n = 1 + g() % std::min<std::size_t>(8, testo.size() - i);
    switch (g() % 5) {
      case 0:
        // One byte goes out and a whole piece comes in, so the text may grow.
        testo.replace(i, 1, pezzi[g() % pezzi.size()]);
        break;
      case 1:
        testo.insert(i, pezzi[g() % pezzi.size()]);
        break;
      case 2:
        testo.erase(i, n);
        break;
      case 3:
        // The substring is a copy of its own, so inserting it into the text it came from is well
        // defined.
        testo.insert(i, testo.substr(i, n));
        break;
      default:
        // Keeps the first i bytes; with i at 0 the text becomes empty and the loop ends.
        testo.resize(i);
    }
  }
  return testo;
}

// The reader of the parse events gives what the whole document, built by the
// JSON library from the same text, gives: over the cases above, the fuzz corpus, sidecars of random
// parts, and random changes of them all.
TEST(Sidecar, LetturaInUnPassaggioComeIlDocumento) {
  std::vector<std::string> semi;
  for (const CasoJson& c : casi_json()) {
    // Leaves out the three huge cases, the padded one and the two with very long runs of brackets,
    // which would otherwise be copied, changed and parsed twice over. LeggiJson still covers them.
    if (c.testo.size() < 100'000) semi.push_back(c.testo);
  }
  for (const auto& e :
       fs::directory_iterator(fs::path(KIVORA_SOURCE_DIR) / "fuzz/corpus/fuzz_json")) {
    // The iterator's constructor throws if the corpus folder is missing, so the test fails instead
    // of running without these texts.
    semi.push_back(prova::leggi(e.path()));
  }
  // One generator with a fixed seed serves the random sidecars first and the changes after them,
  // so the order of these steps decides which text gets which draws.
  std::mt19937 g(20261215);
  for (int k = 0; k < 3000; ++k) semi.push_back(sidecar_a_caso(g));
  std::vector<std::string> testi = semi;
  // Each seed is tested unchanged and in two altered forms. The loop runs over the seeds and not
  // over the list being extended, whose growth would invalidate its iterators.
  for (const std::string& s : semi) {
    for (int k = 0; k < 2; ++k) testi.push_back(muta(s, g));
  }
  std::size_t con_data = 0, con_luogo = 0;
  for (const std::string& t : testi) {
    // The result from the whole document is the reference. The first difference ends the test and
    // prints the text that caused it.
    const Lettura documento = interno::_leggi_json_documento(t);
    const Lettura l = leggi_json_testo(t);
    ASSERT_EQ(l.data, documento.data) << t;
    ASSERT_EQ(l.gps, documento.gps) << t;
    ASSERT_EQ(l.istante, documento.istante) << t;
    ASSERT_EQ(l.cestinato, documento.cestinato) << t;
    // Adds 1 when there is a date and 0 otherwise; the texts without one are compared all the
    // same.
    con_data += l.data.has_value();
    con_luogo += l.gps.has_value();
  }
  // The random parts must reach the answers, not only the refusals (for this
  // seed: 687 dates and 139 places among 9,140 texts).
  EXPECT_GT(con_data, 500u);
  // The limits sit below the counts given above to leave room: one more file in the corpus shifts
  // the draws of the seeds after it, and the counts with them.
  EXPECT_GT(con_luogo, 100u);
}

// Both readers are held to the same written answers. The comparison test above shows only that
// they agree, and would still pass if both were wrong in the same way.
TEST(Sidecar, Cestinato) {
  const std::vector<std::pair<std::string, bool>> casi = {
      {R"({"title":"a","trashed":true})", true},
      {R"({"trashed":false,"photoTakenTime":{"timestamp":"1563182400"}})", false},
      {R"({"title":"a"})", false},
      {R"({"trashed":"true"})", false},                // only the JSON value true says so
      {R"({"trashed":true,"trashed":false})", false},  // the later member holds
      {R"({"inner":{"trashed":true}})", false},        // only at the root
  };
  for (const auto& [testo, atteso] : casi) {
    EXPECT_EQ(leggi_json_testo(testo).cestinato, atteso) << testo;
    EXPECT_EQ(interno::_leggi_json_documento(testo).cestinato, atteso) << testo;
  }
}

}  // namespace
}  // namespace kivora
