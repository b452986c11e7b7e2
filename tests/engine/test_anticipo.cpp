#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivora/anticipo.hpp"
#include "kivora/organizza.hpp"
#include "kivora/sidecar.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::elenco;
using prova::leggi;
using prova::scrivi;

std::string sidecar(long long istante, double lat = 0, double lon = 0) {
  return R"({"photoTakenTime":{"timestamp":")" + std::to_string(istante) +
         R"("},"geoData":{"latitude":)" + std::to_string(lat) + R"(,"longitude":)" +
         std::to_string(lon) + "}}";
}

// A tree that takes every path of the metadata cascade, more files than the
// read-ahead window holds: sidecars beside their photos and in a parallel
// part of a split export, sidecars without a date, real photos with EXIF,
// extension-less videos, dates in names only, undated files, duplicates of
// earlier files, and a broken link whose size cannot be read.
void albero(const fs::path& s) {
  const std::vector<std::string> campioni = [] {
    std::vector<std::string> r;
    const fs::path jpg = fs::path(KIVORA_SAMPLES_DIR) / "exif-samples/jpg/gps";
    if (fs::is_directory(jpg)) {
      for (const auto& e : fs::directory_iterator(jpg)) {
        if (e.path().extension() == ".jpg") r.push_back(leggi(e.path()));
      }
    }
    return r;
  }();
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(1000 + i);
    const fs::path album = s / "Takeout 1/Google Photos/Album" / std::to_string(i / 40);
    switch (i % 8) {
      case 0:
        scrivi(album / ("IMG_" + n + ".jpg"), "photo " + n);
        scrivi(album / ("IMG_" + n + ".jpg.supplemental-metadata.json"),
               sidecar(1500000000 + i * 86400LL, 45.4 + i * 0.001, 12.3));
        break;
      case 1:  // its sidecar lies in another part of the export
        scrivi(album / ("IMG_" + n + ".jpg"), "photo " + n);
        scrivi(s / "Takeout 2/Google Photos/Album" / std::to_string(i / 40) /
                   ("IMG_" + n + ".jpg.json"),
               sidecar(1400000000 + i * 3600LL));
        break;
      case 2:  // a sidecar without a date: the file's own metadata decides
        scrivi(album / ("PIC_" + n + ".jpg"),
               campioni.empty() ? "x" + n
                                : campioni[static_cast<std::size_t>(i) % campioni.size()] + n);
        scrivi(album / ("PIC_" + n + ".jpg.json"), R"({"geoData":{"latitude":1,"longitude":2}})");
        break;
      case 3:
        scrivi(s / "camera" / ("DSC_" + n + ".jpg"),
               campioni.empty()
                   ? "y" + n
                   : campioni[static_cast<std::size_t>(i) % campioni.size()] + "!" + n);
        break;
      case 4:
        scrivi(s / "phone" / ("VID_" + n), std::string("\0\0\0\x18"
                                                       "ftypqt  ",
                                                       12) +
                                               n);
        break;
      case 5:
        scrivi(s / "named" / ("IMG_2019" + std::to_string(10 + i % 3) + "15_" + n + ".jpg"),
               "named " + n);
        break;
      case 6:  // the same content as the file of case 5 just before it
        scrivi(s / "named" / ("copy " + n + ".jpg"), "named " + std::to_string(1000 + i - 1));
        break;
      default:
        scrivi(s / "misc" / ("nothing " + n + ".png"), "nothing " + n);
    }
  }
  fs::create_symlink(s / "gone.jpg", s / "misc/broken.jpg");
}

// Everything a run shows: counters in order, folders, failures, the log's
// rows without their time stamps, what lies in the destination, and the
// files handled at each progress report.
struct Vista {
  Esito esito;
  std::vector<std::string> righe, destinazione;
  std::vector<std::size_t> rapporti;
};

Vista corsa(const fs::path& t, Opzioni o) {
  const fs::path s = t / "s", d = t / "d";
  fs::remove_all(s);
  fs::remove_all(d);
  albero(s);
  Vista v;
  o.progress = [&](std::string_view fase, std::size_t fatti, std::size_t) {
    if (fase == "work") v.rapporti.push_back(fatti);
  };
  v.esito = organizza({s}, d, o);
  if (fs::exists(d / FILE_REGISTRO)) {
    const std::string testo = leggi(d / FILE_REGISTRO);
    for (std::size_t a = 0, b; (b = testo.find("\r\n", a)) != std::string::npos; a = b + 2) {
      const std::string riga = testo.substr(a, b - a);
      v.righe.push_back(riga.substr(riga.find(',') + 1));
    }
    v.destinazione = elenco(d);
  }
  return v;
}

TEST(LetturaAnticipata, LaCorsaDaIdenticaConUnoOPiuLettori) {
  CartellaTemp t;
  const struct {
    const char* nome;
    Opzioni opzioni;
  } modi[] = {{"preview", {.sposta = false, .simulazione = true}},
              {"copy", {.sposta = false, .simulazione = false}},
              {"move", {.sposta = true, .simulazione = false}}};
  for (const auto& modo : modi) {
    SCOPED_TRACE(modo.nome);
    Opzioni o = modo.opzioni;
    o.lettori = 0;
    const Vista sola = corsa(t.path(), o);
    EXPECT_EQ(sola.esito.totale, 301u);
    EXPECT_EQ(sola.esito.conta["doppioni"], 37u);
    EXPECT_EQ(sola.esito.conta["errori"], 1u);
    EXPECT_EQ(sola.esito.conta["data_json"], 76u);
    if (fs::is_directory(KIVORA_SAMPLES_DIR)) {
      EXPECT_GT(sola.esito.conta["data_metadati"], 0u);
    }
    for (std::size_t lettori : {1u, 3u}) {
      SCOPED_TRACE(lettori);
      o.lettori = lettori;
      const Vista v = corsa(t.path(), o);
      EXPECT_EQ(v.esito.conta.voci(), sola.esito.conta.voci());
      EXPECT_EQ(v.esito.per_cartella, sola.esito.per_cartella);
      EXPECT_EQ(v.esito.errori.size(), 1u);
      EXPECT_EQ(v.esito.esaminati, sola.esito.esaminati);
      EXPECT_EQ(v.righe, sola.righe);
      EXPECT_EQ(v.destinazione, sola.destinazione);
      // Reports are spaced in time, so their number varies; their order does not.
      ASSERT_FALSE(v.rapporti.empty());
      EXPECT_TRUE(std::is_sorted(v.rapporti.begin(), v.rapporti.end()));
      EXPECT_EQ(v.rapporti.back(), 301u);
    }
  }
}

// Files the run passes over (duplicates, files it cannot measure) are never
// asked for, and a jump past the window must not leave a stale answer behind.
TEST(LetturaAnticipata, SaltiERisposteUgualiALetturaDiretta) {
  CartellaTemp t;
  albero(t / "s");
  // Files that do not open, even for root, each failing its own way: the
  // answer of the open test must stay with its file whichever thread made it.
  const std::map<std::string, int> non_si_aprono = {
      {"misc/broken.jpg", ENOENT}, {"misc/loop.jpg", ELOOP}, {"camera/DSC_0000.jpg", ENOENT}};
  std::vector<Media> media;
  for (const std::string& f : elenco(t / "s")) {
    // Files of the second source, one in three, are not tested.
    media.push_back({(t / "s" / f).string(), media.size() % 3 == 0 ? 1u : 0u});
  }
  fs::create_symlink("loop.jpg", t / "s/misc/loop.jpg");
  fs::create_symlink(t / "nowhere.jpg", t / "s/camera/DSC_0000.jpg");
  ASSERT_EQ(::mkfifo((t / "s/misc/pipe.jpg").c_str(), 0644), 0);  // opens without waiting
  std::size_t dove = 0;
  for (const char* f :
       {"misc/broken.jpg", "misc/loop.jpg", "camera/DSC_0000.jpg", "misc/pipe.jpg"}) {
    dove += 70;  // one window apart
    media.insert(media.begin() + static_cast<std::ptrdiff_t>(dove), {(t / "s" / f).string(), 0});
  }
  IndiceJson diretto;
  std::vector<Metadati> attesi;
  for (const Media& m : media) {
    Metadati a = leggi_metadati(m.file, diretto);
    if (m.sorgente == 0) {
      const auto k = non_si_aprono.find(fs::path(m.file).lexically_relative(t / "s").string());
      a.apertura = k == non_si_aprono.end() ? 0 : k->second;
      // The open that tests the file measures it too; a pipe has no size.
      std::error_code ec;
      if (*a.apertura == 0 && fs::is_regular_file(m.file, ec)) a.dimensione = fs::file_size(m.file);
    }
    attesi.push_back(std::move(a));
  }

  const std::vector<std::size_t> salti[] = {{1}, {1, 2, 3, 150}, {7, 1, 1, 200}};
  for (const auto& passi : salti) {
    for (std::size_t lettori : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "steps from " << passi.front() << ", " << lettori);
      IndiceJson indice;
      LetturaAnticipata anticipo(media, indice, lettori, {true, false});
      std::size_t passo = 0;
      for (std::size_t i = 0; i < media.size(); i += passi[passo++ % passi.size()]) {
        const Metadati m = anticipo.prendi(i);
        const Metadati& a = attesi[i];
        ASSERT_EQ(m.sidecar.has_value(), a.sidecar.has_value()) << media[i].file;
        ASSERT_EQ(m.propri.has_value(), a.propri.has_value()) << media[i].file;
        EXPECT_EQ(m.apertura, a.apertura) << media[i].file;
        EXPECT_EQ(m.dimensione, a.dimensione) << media[i].file;
        if (m.sidecar) {
          EXPECT_EQ(m.sidecar->data, a.sidecar->data) << media[i].file;
          EXPECT_EQ(m.sidecar->gps, a.sidecar->gps) << media[i].file;
        }
        if (m.propri) {
          EXPECT_EQ(m.propri->data, a.propri->data) << media[i].file;
          EXPECT_EQ(m.propri->gps, a.propri->gps) << media[i].file;
        }
      }
    }
  }
}

// A JPEG whose EXIF gives only OffsetTimeOriginal, `scarto` ("+02:00").
std::string jpeg_con_scarto(const std::string& scarto) {
  const auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
  const auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  const std::string testo = scarto + '\0';
  // IFD0 at 8 points to the Exif IFD at 26, whose one value lies at 44.
  const std::string tiff = "II" + le16(42) + le32(8) + le16(1) + le16(34665) + le16(4) + le32(1) +
                           le32(26) + le32(0) + le16(1) + le16(0x9011) + le16(2) +
                           le32(unsigned(testo.size())) + le32(44) + le32(0) + testo;
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  return "\xFF\xD8\xFF\xE1" + std::string{char((app1.size() + 2) >> 8), char(app1.size() + 2)} +
         app1 + "\xFF\xD9";
}

// A photo whose sidecar dates it by an instant without a position is opened
// for its camera's offset only where the offset can change its month.
TEST(LetturaAnticipata, ScartoDellaFotoSoloPressoUnCambioDiMese) {
  CartellaTemp t;
  const std::string senza_luogo = R"({"photoTakenTime":{"timestamp":")";
  struct Caso {
    const char* nome;
    std::string json;
    std::optional<int> scarto;
  } casi[] = {
      // 2024-06-30 23:30 UTC, and a day later.
      {"at the turn of a month", senza_luogo + R"(1719790200"}})", 120},
      {"a day after it", senza_luogo + R"(1719876600"}})", 120},
      // 2024-06-15 12:00 UTC: July nowhere, June everywhere.
      {"mid-month", senza_luogo + R"(1718452800"}})", std::nullopt},
      {"with a position", sidecar(1719790200, 48.85, 2.35), std::nullopt},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(t / "IMG_1.jpg", jpeg_con_scarto("+02:00"));
    scrivi(t / "IMG_1.jpg.json", c.json);
    scrivi(t / "clip.mp4", "not a movie");
    scrivi(t / "clip.mp4.json", c.json);
    IndiceJson indice;
    const Metadati m = leggi_metadati(t / "IMG_1.jpg", indice);
    ASSERT_TRUE(m.sidecar && m.sidecar->data);
    EXPECT_EQ(m.sidecar->scarto, c.scarto);
    EXPECT_FALSE(m.propri);  // the sidecar's date stands
    EXPECT_EQ(leggi_metadati(t / "clip.mp4", indice).sidecar->scarto, std::nullopt);
  }
}

// Destroyed after one file, with workers still reading ahead: it joins them.
TEST(LetturaAnticipata, FineAnticipata) {
  CartellaTemp t;
  albero(t / "s");
  std::vector<Media> media;
  for (const std::string& f : elenco(t / "s")) media.push_back({(t / "s" / f).string(), 0});
  for (int volta = 0; volta < 20; ++volta) {
    IndiceJson indice;
    LetturaAnticipata anticipo(media, indice, 3);
    if (volta % 2 == 0) anticipo.prendi(0);
  }
}

}  // namespace
}  // namespace kivora
