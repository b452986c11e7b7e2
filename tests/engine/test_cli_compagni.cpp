// Sidecar files travelling with their photos, through the real binary: every
// form of name, names taken in the destination, duplicates, a sidecar that
// cannot follow, and the undo of all of it.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "support.hpp"
#include "support_dischi.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::elenco;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

const fs::path MESE = "2023/04 - April";

prova::Esecuzione organizza(const fs::path& sorgente, const fs::path& dest,
                            std::vector<std::string> altro = {}) {
  std::vector<std::string> argomenti = {"--source", sorgente.string(), "--dest", dest.string(),
                                        "--no-place"};
  argomenti.insert(argomenti.end(), altro.begin(), altro.end());
  return esegui(motore(), argomenti);
}

prova::Esecuzione annulla(const fs::path& dest) {
  return esegui(motore(), {"--dest", dest.string(), "--undo"});
}

// The report's rows, each "OUTCOME,file,destination,reason" without its line end.
std::vector<std::string> righe_resoconto(const fs::path& dest) {
  std::vector<std::string> righe;
  const std::string testo = leggi(dest / FILE_RESOCONTO);
  std::size_t da = testo.find('\n') + 1;  // past the header
  while (da < testo.size()) {
    std::size_t a = testo.find('\n', da);
    std::string r = testo.substr(da, a - da);
    if (!r.empty() && r.back() == '\r') r.pop_back();
    righe.push_back(r);
    da = a + 1;
  }
  return righe;
}

bool ha_riga(const std::vector<std::string>& righe, const std::string& inizio,
             const std::string& dentro = {}) {
  return std::any_of(righe.begin(), righe.end(), [&](const std::string& r) {
    return r.starts_with(inizio) && r.find(dentro) != std::string::npos;
  });
}

// A photo with every form of companion beside it, a RAW of the same stem
// that claims the stem's sidecars, and destination names already taken so
// that both photos and all their companions move to `_1` together.
TEST(CliCompagni, OgniFormaSegueIlSuoNomeEDAnnulla) {
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "a/IMG_20230415.jpg", "jpeg");
  scrivi(src / "a/IMG_20230415.jpg.XMP", "xmp of the jpeg");
  scrivi(src / "a/IMG_20230415.cr2", "raw");
  scrivi(src / "a/IMG_20230415.xmp", "xmp of the shot");
  scrivi(src / "a/IMG_20230415.AAE", "apple edit");
  scrivi(src / "a/IMG_20230415.thm", "thumbnail");
  scrivi(src / "a/IMG_20230415.jpg.json", "{}");  // a Takeout sidecar: read, never carried
  scrivi(src / "a/IMG_20230415_x.xmp", "no photo of this name");
  // Another file's sidecar stands where the RAW's would go: the RAW and all
  // its companions take the next name, never the sidecar alone.
  scrivi(dest / MESE / "IMG_20230415.xmp", "someone else's");
  scrivi(dest / MESE / "IMG_20230415.jpg", "another photo");

  const prova::Esecuzione r = organizza(src, dest, {"--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const nlohmann::json j = riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"], 2);
  EXPECT_EQ(j["conta"]["compagni"], 4);
  EXPECT_EQ(elenco(src),
            (std::vector<std::string>{"a/IMG_20230415.jpg.json", "a/IMG_20230415_x.xmp"}));
  const std::string m = MESE.string() + "/";
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{m + "IMG_20230415.jpg", m + "IMG_20230415.xmp",
                                      m + "IMG_20230415_1.AAE", m + "IMG_20230415_1.cr2",
                                      m + "IMG_20230415_1.jpg", m + "IMG_20230415_1.jpg.XMP",
                                      m + "IMG_20230415_1.thm", m + "IMG_20230415_1.xmp",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  EXPECT_EQ(leggi(dest / MESE / "IMG_20230415_1.xmp"), "xmp of the shot");
  EXPECT_EQ(leggi(dest / MESE / "IMG_20230415_1.jpg.XMP"), "xmp of the jpeg");

  // Each companion has its own row, after its photo's; the log keeps its columns.
  const std::string log = leggi(dest / FILE_REGISTRO);
  EXPECT_TRUE(log.starts_with("when,action,from,to,identical_to\r\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 6);
  EXPECT_LT(log.find("IMG_20230415.cr2"), log.find("IMG_20230415.AAE"));
  EXPECT_LT(log.find("IMG_20230415.jpg,"), log.find("IMG_20230415.jpg.XMP"));

  const std::vector<std::string> righe = righe_resoconto(dest);
  EXPECT_TRUE(ha_riga(righe, "PLACED," + (src / "a/IMG_20230415.xmp").string(),
                      "a sidecar kept with its photo (also named like 'IMG_20230415.jpg': it "
                      "goes with the RAW)"));
  EXPECT_TRUE(
      ha_riga(righe, "LEFT," + (src / "a/IMG_20230415.jpg.json").string(), "not a photo or video"));
  EXPECT_TRUE(
      ha_riga(righe, "LEFT," + (src / "a/IMG_20230415_x.xmp").string(), "not a photo or video"));

  const prova::Esecuzione u = annulla(dest);
  EXPECT_EQ(u.out, "put back / failed: (6, 0)\n") << u.err;
  EXPECT_EQ(elenco(src), (std::vector<std::string>{"a/IMG_20230415.AAE", "a/IMG_20230415.cr2",
                                                   "a/IMG_20230415.jpg", "a/IMG_20230415.jpg.XMP",
                                                   "a/IMG_20230415.jpg.json", "a/IMG_20230415.thm",
                                                   "a/IMG_20230415.xmp", "a/IMG_20230415_x.xmp"}));
}

// A preview plans the names the real run gives, companions included, and a
// copy leaves every source where it was.
TEST(CliCompagni, LAnteprimaELaCopiaDannoGliStessiNomi) {
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "IMG_20230415.heic", "heic");
  scrivi(src / "IMG_20230415.aae", "edit");
  scrivi(dest / MESE / "IMG_20230415.aae", "taken");
  const prova::Esecuzione p =
      organizza(src, dest, {"--preview", "--report", (t / "p.csv").string()});
  ASSERT_EQ(p.stato, 0) << p.err;
  EXPECT_EQ(riepilogo(p.out)["conta"]["compagni"], 1);
  const std::string piano = leggi(t / "p.csv");
  EXPECT_NE(piano.find((dest / MESE / "IMG_20230415_1.aae").string()), std::string::npos) << piano;

  const prova::Esecuzione r = organizza(src, dest, {"--summary"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(leggi(dest / MESE / "IMG_20230415_1.aae"), "edit");
  EXPECT_EQ(leggi(dest / MESE / "IMG_20230415_1.heic"), "heic");
  EXPECT_EQ(elenco(src), (std::vector<std::string>{"IMG_20230415.aae", "IMG_20230415.heic"}));
  EXPECT_NE(r.err.find("with 1 sidecar kept beside them"), std::string::npos) << r.err;
}

// A duplicate's companions: a copy copies nothing and says why; a move sets
// them aside beside their photo, and the undo brings both back.
TEST(CliCompagni, IlDoppioneTieneISuoiCompagni) {
  for (const bool sposta : {false, true}) {
    SCOPED_TRACE(sposta ? "move" : "copy");
    CartellaTemp t;
    const fs::path src = t / "src";
    const fs::path dest = t / "dest";
    scrivi(dest / MESE / "IMG_20230415.jpg", "same bytes");
    scrivi(src / "b/IMG_20230415.jpg", "same bytes");
    scrivi(src / "b/IMG_20230415.xmp", "its rating");
    std::vector<std::string> altro;
    if (sposta) altro.push_back("--move");
    const prova::Esecuzione r = organizza(src, dest, altro);
    ASSERT_EQ(r.stato, 0) << r.err;
    const nlohmann::json j = riepilogo(r.out);
    EXPECT_EQ(j["conta"]["doppioni"], 1);
    EXPECT_FALSE(j["conta"].contains("compagni"));
    const std::vector<std::string> righe = righe_resoconto(dest);
    const fs::path accanto = dest / CARTELLA_DOPPIONI / "src/b/IMG_20230415.xmp";
    if (!sposta) {
      EXPECT_EQ(elenco(src),
                (std::vector<std::string>{"b/IMG_20230415.jpg", "b/IMG_20230415.xmp"}));
      EXPECT_FALSE(fs::exists(accanto));
      EXPECT_TRUE(ha_riga(righe, "LEFT," + (src / "b/IMG_20230415.xmp").string(),
                          "a sidecar kept with its photo, a duplicate of"));
      EXPECT_EQ(j["conta"]["lasciati_compagni"], 1);
      continue;
    }
    EXPECT_TRUE(elenco(src).empty());
    EXPECT_EQ(leggi(accanto), "its rating");
    EXPECT_TRUE(ha_riga(righe, "DUPLICATE_SET_ASIDE," + (src / "b/IMG_20230415.xmp").string(),
                        accanto.string()));
    const prova::Esecuzione u = annulla(dest);
    EXPECT_EQ(u.out, "put back / failed: (2, 0)\n") << u.err;
    EXPECT_EQ(elenco(src), (std::vector<std::string>{"b/IMG_20230415.jpg", "b/IMG_20230415.xmp"}));
  }
}

// A companion that cannot follow (a link to nothing) fails alone; its photo
// is placed and its row says what stayed behind.
TEST(CliCompagni, UnCompagnoCheNonSegueLoDiceLaSuaFoto) {
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "IMG_20230415.jpg", "jpeg");
  fs::create_symlink(t / "gone.xmp", src / "IMG_20230415.xmp");
  const prova::Esecuzione r = organizza(src, dest, {"--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const nlohmann::json j = riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"], 1);
  EXPECT_EQ(j["conta"]["errori"], 1);
  EXPECT_EQ(j["errori"][0][0], (src / "IMG_20230415.xmp").string());
  EXPECT_TRUE(fs::is_symlink(src / "IMG_20230415.xmp"));
  const std::vector<std::string> righe = righe_resoconto(dest);
  EXPECT_TRUE(ha_riga(righe, "PLACED," + (src / "IMG_20230415.jpg").string(),
                      "its sidecar 'IMG_20230415.xmp' stayed in the source"));
  EXPECT_TRUE(ha_riga(righe, "FAILED," + (src / "IMG_20230415.xmp").string()));
}

// Without companions they stay where they are, as files of no photo.
TEST(CliCompagni, SenzaCompagniRestanoNellaSorgente) {
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "IMG_20230415.jpg", "jpeg");
  scrivi(src / "IMG_20230415.jpg.xmp", "xmp");
  const prova::Esecuzione r = organizza(src, dest, {"--move", "--no-companions"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const nlohmann::json j = riepilogo(r.out);
  EXPECT_FALSE(j["conta"].contains("compagni"));
  EXPECT_EQ(j["conta"]["lasciati_non_media"], 1);
  EXPECT_EQ(elenco(src), (std::vector<std::string>{"IMG_20230415.jpg.xmp"}));
}

// ---- the files of one shot ----

std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }

// A JPEG whose EXIF block says it was taken at `quando` ("2021:01:31 23:59:58").
std::string jpeg_del(const std::string& quando) {
  const std::string data = quando + "\0"s;
  const std::uint32_t pos_exif = 8 + 2 + 12 + 4;
  const std::uint32_t pos_data = pos_exif + 2 + 12 + 4;
  std::string tiff = "II"s + le16(42) + le32(8);
  tiff += le16(1) + le16(34665) + le16(4) + le32(1) + le32(pos_exif) + le32(0);
  tiff += le16(1) + le16(36867) + le16(2) + le32(std::uint32_t(data.size())) + le32(pos_data) +
          le32(0) + data;
  const std::string app1 = "Exif\0\0"s + tiff;
  return "\xFF\xD8\xFF\xE1"s + be16(std::uint16_t(app1.size() + 2)) + app1 + "\xFF\xD9"s;
}

std::string atomo(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}
// A QuickTime clip whose movie header says the UTC instant `istante`.
std::string filmato(std::int64_t istante) {
  const auto t = std::uint32_t(istante + 2'082'844'800);
  const std::string mvhd =
      atomo("mvhd", be32(0) + be32(t) + be32(t) + be32(600) + be32(6000) + std::string(80, '\0'));
  return atomo("ftyp", "qt  "s + be32(0) + "qt  ") + atomo("moov", mvhd);
}

// Sets TZ for this process and the engine it starts; puts it back on leaving.
class InUtc {
 public:
  InUtc() {
    if (const char* v = std::getenv("TZ")) prima_ = v;
    setenv("TZ", "UTC", 1);
  }
  ~InUtc() {
    if (prima_) {
      setenv("TZ", prima_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  InUtc(const InUtc&) = delete;
  InUtc& operator=(const InUtc&) = delete;

 private:
  std::optional<std::string> prima_;
};

// A Live Photo whose clip's instant falls after midnight, on the first of
// the next month, while its still says 23:59:58; a RAW without any date
// beside the camera's dated JPEG; names taken in the destination. Each shot
// lands in one folder under names that stay a set, and the undo takes it all
// back.
TEST(CliScatti, UnoScattoUnaCartellaENomiCheRestanoUnaCoppia) {
  const InUtc utc;
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "IMG_0001.JPG", jpeg_del("2021:01:31 23:59:58"));
  scrivi(src / "IMG_0001.MOV", filmato(1'612'137'603));  // 2021-02-01 00:00:03 UTC
  scrivi(src / "IMG_0001.AAE", "edit");
  scrivi(src / "DSC_0002.NEF", "raw bytes without a date");
  scrivi(src / "DSC_0002.JPG", jpeg_del("2020:06:15 10:00:00"));
  // Only the clip's name is taken: the still moves to _1 with it.
  scrivi(dest / "2021/01 - January/IMG_0001.MOV", "another clip");

  const prova::Esecuzione r =
      organizza(src, dest, {"--move", "--computer-time", "--use-file-date"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(riepilogo(r.out)["conta"]["scatti"], 2);
  EXPECT_TRUE(elenco(src).empty());
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{
                "2020/06 - June/DSC_0002.JPG", "2020/06 - June/DSC_0002.NEF",
                "2021/01 - January/IMG_0001.MOV", "2021/01 - January/IMG_0001_1.AAE",
                "2021/01 - January/IMG_0001_1.JPG", "2021/01 - January/IMG_0001_1.MOV",
                std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  const prova::Esecuzione u = annulla(dest);
  EXPECT_EQ(u.out, "put back / failed: (5, 0)\n") << u.err;
  EXPECT_EQ(elenco(src), (std::vector<std::string>{"DSC_0002.JPG", "DSC_0002.NEF", "IMG_0001.AAE",
                                                   "IMG_0001.JPG", "IMG_0001.MOV"}));
}

// A clip alone, or two photos of one kind, are no shot: each is dated alone.
TEST(CliScatti, SenzaCoppiaOgnunoPerSe) {
  const InUtc utc;
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "IMG_0003.JPG", jpeg_del("2021:01:31 23:59:58"));
  scrivi(src / "IMG_0003.PNG", "no date");
  scrivi(src / "IMG_0004.MOV", filmato(1'612'137'603));
  const prova::Esecuzione r = organizza(src, dest, {"--computer-time"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(elenco(dest), (std::vector<std::string>{
                              "2021/01 - January/IMG_0003.JPG", "2021/02 - February/IMG_0004.MOV",
                              "Unknown date/IMG_0003.PNG", std::string(FILE_REGISTRO),
                              std::string(FILE_RESOCONTO)}));
}

// Google's motion photos: the still and its clip, in each form an export
// gives them, dated together (the still's EXIF says 23:59:58 on the last of
// the month, the clip's header a moment past midnight) and named as a pair
// when the still's name is taken. A file named like a clip whose bytes are
// no movie stays, and so does a still of another name among them.
TEST(CliScatti, FotoInMovimentoUnaCoppia) {
  const InUtc utc;
  struct Caso {
    const char* foto;
    const char* clip;
    const char* foto_poi;  // the names they take
    const char* clip_poi;
  };
  const Caso casi[] = {
      {"PXL_20230131_235958000.MP.jpg", "PXL_20230131_235958000.MP",
       "PXL_20230131_235958000_1.MP.jpg", "PXL_20230131_235958000_1.MP"},
      {"PXL_20230131_235958000.MP.jpg", "PXL_20230131_235958000.MP4",
       "PXL_20230131_235958000_1.MP.jpg", "PXL_20230131_235958000_1.MP4"},
      {"PXL_20230131_235958000.MP.jpg", "PXL_20230131_235958000.MP.mp4",
       "PXL_20230131_235958000_1.MP.jpg", "PXL_20230131_235958000_1.MP.mp4"},
      {"MVIMG_20230131_235958.jpg", "MVIMG_20230131_235958.mp4", "MVIMG_20230131_235958_1.jpg",
       "MVIMG_20230131_235958_1.mp4"},
  };
  const fs::path gennaio = "2023/01 - January";
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.clip);
    CartellaTemp t;
    const fs::path src = t / "src";
    const fs::path dest = t / "dest";
    scrivi(src / c.foto, jpeg_del("2023:01:31 23:59:58"));
    scrivi(src / c.clip, filmato(1'675'209'605));  // 2023-02-01 00:00:05 UTC
    scrivi(src / "PXL_20230131_235958000.MP(1).jpg", "an edited copy");
    scrivi(src / "notes.MP", "another program's file");
    scrivi(dest / gennaio / c.foto, "another photo");
    const prova::Esecuzione r = organizza(src, dest, {"--move", "--computer-time"});
    ASSERT_EQ(r.stato, 0) << r.err;
    const nlohmann::json j = riepilogo(r.out);
    EXPECT_EQ(j["conta"]["scatti"], 1);
    EXPECT_EQ(j["conta"]["lasciati_non_media"], 1);
    EXPECT_EQ(leggi(dest / gennaio / c.foto_poi), jpeg_del("2023:01:31 23:59:58"));
    EXPECT_EQ(leggi(dest / gennaio / c.clip_poi), filmato(1'675'209'605));
    EXPECT_EQ(elenco(src), (std::vector<std::string>{"notes.MP"}));
    EXPECT_TRUE(fs::exists(dest / "2023/01 - January/PXL_20230131_235958000.MP(1).jpg"));
  }
}

// Two shots whose files stand among each other in the listing ("A.MP",
// "A.MP(1).jpg", "A.MP(1).mp4", "A.MP.jpg"): each keeps its own reading and
// date, in a preview as in the run.
TEST(CliScatti, DueScattiIntrecciati) {
  const InUtc utc;
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "A.MP", filmato(1'680'352'496));  // 2023-04-01
  scrivi(src / "A.MP.jpg", "the first still");
  scrivi(src / "A.MP(1).jpg", "the second still");
  scrivi(src / "A.MP(1).mp4", filmato(1'500'000'000));  // 2017-07-14
  for (const bool anteprima : {true, false}) {
    SCOPED_TRACE(anteprima ? "preview" : "move");
    const prova::Esecuzione r =
        organizza(src, dest, {anteprima ? "--preview" : "--move", "--computer-time"});
    ASSERT_EQ(r.stato, 0) << r.err;
    const nlohmann::json j = riepilogo(r.out);
    EXPECT_EQ(j["conta"]["scatti"], 2);
    EXPECT_EQ(j["conta"]["ok"], 4);
  }
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{"2017/07 - July/A.MP(1).jpg", "2017/07 - July/A.MP(1).mp4",
                                      "2023/04 - April/A.MP", "2023/04 - April/A.MP.jpg",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
}

// Sets a file's modification time to the UTC instant `istante`.
void tocca(const fs::path& file, std::int64_t istante) {
  const timeval t[2] = {{istante, 0}, {istante, 0}};
  ASSERT_EQ(utimes(file.c_str(), t), 0);
}

// With file times as the last resort, a shot takes one: its RAW's, else its
// photo's, even when another member's falls in the next month; a date a
// name gives outranks every file time.
TEST(CliScatti, ConLOraDelFileUnoScattoNonSiDivide) {
  const InUtc utc;
  CartellaTemp t;
  const fs::path src = t / "src";
  const fs::path dest = t / "dest";
  scrivi(src / "live.HEIC", "a still without metadata");
  scrivi(src / "live.MOV", "a clip without a header");
  tocca(src / "live.HEIC", 1'675'209'000);  // 2023-01-31 23:50 UTC
  tocca(src / "live.MOV", 1'675'209'605);   // 2023-02-01 00:00:05 UTC
  scrivi(src / "shot.JPG", "a JPEG without metadata");
  scrivi(src / "shot.NEF", "a RAW without metadata");
  tocca(src / "shot.JPG", 1'675'209'605);  // listed first, yet the RAW's time holds
  tocca(src / "shot.NEF", 1'675'209'000);
  scrivi(src / "PXL_20221215_101010000.MP.jpg", "a motion still without metadata");
  scrivi(src / "PXL_20221215_101010000.MP", filmato(-2'082'844'800));  // a header of no date
  tocca(src / "PXL_20221215_101010000.MP.jpg", 1'675'209'605);
  const prova::Esecuzione r = organizza(src, dest, {"--computer-time", "--use-file-date"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(riepilogo(r.out)["conta"]["scatti"], 3);
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{"2022/12 - December/PXL_20221215_101010000.MP",
                                      "2022/12 - December/PXL_20221215_101010000.MP.jpg",
                                      "2023/01 - January/live.HEIC", "2023/01 - January/live.MOV",
                                      "2023/01 - January/shot.JPG", "2023/01 - January/shot.NEF",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
}

// ---- names compared as the source's disk compares them ----

// On a disk that ignores case, a sidecar written in another case than its
// photo is its companion, in both forms, and takes the photo's spelling
// beside it; on one that keeps case, only the ending's case may differ.
TEST(CliCompagni, IlDiscoDellaSorgenteDecideLeMaiuscole) {
  const std::string m = MESE.string() + "/";
  const std::vector<std::string> fine = {std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)};
  const std::vector<std::string> distinti = {m + "DSC_20230415.NEF", m + "DSC_20230415.XMP",
                                             m + "IMG_20230415.JPG", m + "IMG_20230415_1.JPG"};
  const std::vector<std::string> uniti = {m + "DSC_20230415.NEF",       m + "DSC_20230415.XMP",
                                          m + "IMG_20230415.JPG",       m + "IMG_20230415_1.JPG",
                                          m + "IMG_20230415_1.JPG.xmp", m + "IMG_20230415_1.aae"};
  // NTFS mounted to ignore case lists every name in lower case: the names
  // the run is given are those.
  const std::vector<std::string> minuscoli = {m + "IMG_20230415.JPG", m + "dsc_20230415.nef",
                                              m + "dsc_20230415.xmp", m + "img_20230415.aae",
                                              m + "img_20230415.jpg", m + "img_20230415.jpg.xmp"};
  struct Caso {
    std::optional<prova::TipoDisco> tipo;  // the source's disk; the temporary folder's without
    const std::vector<std::string>& dest;
    const char* intero;  // the whole-name sidecar, when it went with its photo
  };
  const Caso casi[] = {{std::nullopt, distinti, nullptr},
                       {prova::TipoDisco::ext4, distinti, nullptr},
                       {prova::TipoDisco::fat, uniti, "IMG_20230415_1.JPG.xmp"},
                       {prova::TipoDisco::exfat, uniti, "IMG_20230415_1.JPG.xmp"},
                       {prova::TipoDisco::ntfs_maiuscole, minuscoli, "img_20230415.jpg.xmp"}};
  int provati = 0;
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.tipo ? std::string(prova::nome_tipo(*c.tipo)) : "local");
    CartellaTemp t;
    std::string motivo;
    std::optional<prova::DiscoImmagine> disco =
        c.tipo ? prova::DiscoImmagine::monta(*c.tipo, std::uint64_t{48} << 20, &motivo)
               : std::nullopt;
    if (c.tipo && !disco) {
      std::cout << "[ skipped  ] " << prova::nome_tipo(*c.tipo) << ": " << motivo << "\n";
      continue;
    }
    ++provati;
    const fs::path src = disco ? disco->path() / "src" : t / "src";
    const fs::path dest = t / "dest";
    scrivi(src / "IMG_20230415.JPG", "jpeg");
    scrivi(src / "img_20230415.jpg.xmp", "whole-name sidecar");
    scrivi(src / "img_20230415.aae", "stem sidecar");
    scrivi(src / "DSC_20230415.NEF", "raw");
    scrivi(src / "DSC_20230415.XMP", "its ending in capitals");
    scrivi(dest / MESE / "IMG_20230415.JPG", "taken");
    const prova::Esecuzione r = organizza(src, dest, {"--move"});
    ASSERT_EQ(r.stato, 0) << r.err;
    std::vector<std::string> attesi = c.dest;
    attesi.insert(attesi.end(), fine.begin(), fine.end());
    EXPECT_EQ(elenco(dest), attesi);
    EXPECT_EQ(riepilogo(r.out)["conta"]["compagni"], c.intero ? 3 : 1);
    EXPECT_EQ(elenco(src).size(), c.intero ? 0U : 2U);
    if (c.intero) {
      EXPECT_EQ(leggi(dest / MESE / c.intero), "whole-name sidecar");
    }
  }
  if (provati == 0) GTEST_SKIP() << "no disk could be used";
}

}  // namespace
}  // namespace kivora
