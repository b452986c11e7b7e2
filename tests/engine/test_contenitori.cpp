// The readers of Matroska/WebM, AVI, ASF and AVCHD headers, on files built
// byte by byte (their dates checked against an independent tool when they
// were written), and the RAW photo kinds read through the EXIF reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "filmati_fatti.hpp"
#include "foto_grezze.hpp"
#include "in_memoria.hpp"
#include "kivora/contenitori.hpp"
#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "kivora/propri.hpp"
#include "lettori_interno.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

// 2019-08-05 10:13:20 UTC.
constexpr std::int64_t ISTANTE = 1'565'000'000;

Data locale(std::int64_t t) { return *data_locale(static_cast<std::time_t>(t)); }

std::int64_t ns_2001(std::int64_t unix_s) { return (unix_s - 978'307'200) * 1'000'000'000; }

std::uint64_t filetime(std::int64_t unix_s) {
  return static_cast<std::uint64_t>(unix_s + 11'644'473'600) * 10'000'000;
}

TEST(Contenitori, DataDiOgniTipo) {
  prova::Matroska webm;
  webm.ns_dal_2001 = ns_2001(ISTANTE);
  webm.tipo = "webm";
  prova::Matroska dopo = webm;
  dopo.info_dopo_grappolo = true;
  prova::Matroska ignoto = dopo;
  ignoto.segmento_ignoto = true;
  prova::Matroska prima_del_1990 = webm;
  prima_del_1990.ns_dal_2001 = ns_2001(600'000'000);
  prova::Matroska senza = webm;
  senza.con_data = false;
  prova::Avchd a188;
  a188.pacchetto_188 = true;
  prova::Avchd a_senza;
  a_senza.con_data = false;
  const Data avchd{2012, 3, 4, 15, 16, 17};

  struct Caso {
    const char* nome;
    std::string file;
    std::optional<Data> data;
  } casi[] = {
      {"a.mkv", prova::matroska(webm), locale(ISTANTE)},
      {"info after the media, through the index.webm", prova::matroska(dopo), locale(ISTANTE)},
      {"segment of unknown size.mkv", prova::matroska(ignoto), locale(ISTANTE)},
      {"unset clock.mkv", prova::matroska(prima_del_1990), std::nullopt},
      {"no DateUTC.mkv", prova::matroska(senza), std::nullopt},
      {"ctime IDIT.avi", prova::avi("THU AUG 17 11:42:43 2005\n\0"s),
       Data{2005, 8, 17, 11, 42, 43}},
      {"IDIT after the media.avi", prova::avi("2006:09:18 12:43:44", false),
       Data{2006, 9, 18, 12, 43, 44}},
      {"no IDIT.avi", prova::avi(""), std::nullopt},
      {"a.wmv", prova::wmv(filetime(ISTANTE)), locale(ISTANTE)},
      {"zero creation date.wmv", prova::wmv(0), std::nullopt},
      {"192-byte packets.mts", prova::avchd({}), avchd},
      {"188-byte packets.m2ts", prova::avchd(a188), avchd},
      {"no recording time.mts", prova::avchd(a_senza), std::nullopt},
      // Program streams hold no date: the name and file-time rules serve.
      {"a.mpg",
       "\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8"s + std::string(2000, 'm'),
       std::nullopt},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(dir / c.nome, c.file);
    const Lettura r = leggi_propri(dir / c.nome, estensione(c.nome));
    EXPECT_EQ(r.data, c.data);
    EXPECT_FALSE(r.gps);
    // Handed over already open, as a preview opens each file once.
    const Fd fd(::open((dir / c.nome).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(
        leggi_propri(FileAperto{fd.get(), c.file.size()}, dir / c.nome, estensione(c.nome)).data,
        c.data);
  }
  // The kind is told by the bytes: an AVI under a Matroska name still reads.
  scrivi(dir / "really.mkv", prova::avi("2006:09:18 12:43:44"));
  EXPECT_EQ(leggi_propri(dir / "really.mkv", ".mkv").data, (Data{2006, 9, 18, 12, 43, 44}));
  EXPECT_EQ(contenitore_di(dir / "really.mkv"), Contenitore::avi);
  EXPECT_EQ(leggi_contenitore(dir / "really.mkv", Contenitore::matroska).data, std::nullopt);
}

// Every cut of each header, and each length field made huge, gives what it
// gives without reading out of bounds or hanging; the sanitizer builds watch
// the bounds.
TEST(Contenitori, FileGuasti) {
  prova::Matroska m;
  m.ns_dal_2001 = ns_2001(ISTANTE);
  const std::vector<std::pair<const char*, std::string>> file = {
      {"a.mkv", prova::matroska(m)},
      {"a.avi", prova::avi("2006:09:18 12:43:44")},
      {"a.wmv", prova::wmv(filetime(ISTANTE))},
      {"a.mts", prova::avchd({})},
  };
  CartellaTemp dir;
  for (const auto& [nome, intero] : file) {
    SCOPED_TRACE(nome);
    for (std::size_t n = 0; n < intero.size(); n += 7) {
      scrivi(dir / nome, intero.substr(0, n));
      (void)leggi_propri(dir / nome, estensione(nome));
    }
    for (std::size_t i = 0; i + 8 <= std::min<std::size_t>(intero.size(), 400); ++i) {
      std::string guasto = intero;
      for (std::size_t k = 0; k < 8; ++k) guasto[i + k] = '\xFF';
      scrivi(dir / nome, guasto);
      (void)leggi_propri(dir / nome, estensione(nome));
    }
  }
  // Not a regular file, missing: nothing.
  EXPECT_EQ(leggi_contenitore(dir.path()).data, std::nullopt);
  EXPECT_EQ(leggi_contenitore(dir / "missing.mkv").data, std::nullopt);
}

TEST(Contenitori, TestoIdit) {
  struct Caso {
    std::string testo;
    std::optional<Data> data;
  } casi[] = {
      {"Wed Aug 17 11:42:43 2005", Data{2005, 8, 17, 11, 42, 43}},
      {"  MON JAN  2 01:02:03 2006\n\0\0"s, Data{2006, 1, 2, 1, 2, 3}},
      {"2005-08-17 11:42:43", Data{2005, 8, 17, 11, 42, 43}},
      {"2005/08/17 11:42:43+02:00", Data{2005, 8, 17, 11, 42, 43}},
      {"Wed Foo 17 11:42:43 2005", std::nullopt},
      {"Wed Feb 30 11:42:43 2005", std::nullopt},
      {"Wed Aug 17 2005", std::nullopt},
      {"2005.08.17 11:42:43", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    EXPECT_EQ(interno::_data_idit(c.testo), c.data);
  }
}

TEST(Contenitori, ValoriMdpm) {
  using Byte = std::vector<std::uint8_t>;
  const auto mdpm = [](Byte b) { return interno::_data_mdpm(b); };
  const Byte data = {2, 0x18, 0x42, 0x20, 0x12, 0x03, 0x19, 0x04, 0x15, 0x16, 0x17};
  EXPECT_EQ(mdpm(data), std::optional<std::optional<Data>>(Data{2012, 3, 4, 15, 16, 17}));
  // Cut short: not all there yet, so the stream reader reads on.
  EXPECT_EQ(mdpm(Byte(data.begin(), data.end() - 1)), std::nullopt);
  // Not BCD, or no time of day: there, but no date.
  Byte non_bcd = data;
  non_bcd[4] = 0x1A;
  EXPECT_EQ(mdpm(non_bcd), std::optional<std::optional<Data>>(std::optional<Data>()));
  EXPECT_EQ(mdpm({1, 0x18, 0x42, 0x20, 0x12, 0x03}),
            std::optional<std::optional<Data>>(std::optional<Data>()));
}

// ---- RAW photos -------------------------------------------------------------

TEST(Grezze, OgniTipoDatatoComeDiceIlSuoExif) {
  CartellaTemp dir;
  prova::Grezza g;
  g.gps = std::pair{41.9028, 12.4964};
  prova::Grezza senza_originale;
  senza_originale.data = "";
  for (std::string_view est : prova::tipi_grezzi()) {
    SCOPED_TRACE(est);
    const fs::path file = dir / ("IMG_0001" + minuscolo(est));
    scrivi(file, prova::foto_grezza(est, g));
    Lettura r = leggi_propri(file, est);
    EXPECT_EQ(r.data, (Data{2019, 8, 17, 10, 20, 30}));
    ASSERT_TRUE(r.gps);
    EXPECT_NEAR(r.gps->lat, 41.9028, 1e-6);
    EXPECT_NEAR(r.gps->lon, 12.4964, 1e-6);
    // The same fallbacks as other photos: an empty DateTimeOriginal gives
    // way to DateTimeDigitized, here empty too, then IFD0's DateTime.
    scrivi(file, prova::foto_grezza(est, senza_originale));
    r = leggi_propri(file, est);
    EXPECT_EQ(r.data, (Data{2001, 1, 1, 1, 1, 1}));
    EXPECT_FALSE(r.gps);
    // Upper-case names, as cameras write them, read alike.
    const fs::path maiuscolo = dir / ("DSC_0002" + std::string(est));
    scrivi(maiuscolo, prova::foto_grezza(est));
    EXPECT_EQ(leggi_exif(maiuscolo).data, (Data{2019, 8, 17, 10, 20, 30}));
  }
}

// A CRW's seconds count the camera's clock as if it were UTC; the library
// turns them into the computer's local time. Read in three zones, the date is
// the one the camera showed.
TEST(Grezze, CrwConLOraDellaFotocamera) {
  CartellaTemp dir;
  scrivi(dir / "CRW_0001.CRW", prova::crw("2019:08:17 10:20:30"));
  scrivi(dir / "CRW_0002.CRW", prova::crw(""));
  const char* prima = std::getenv("TZ");
  const std::optional<std::string> zona_prima =
      prima ? std::optional<std::string>(prima) : std::nullopt;
  for (const char* zona : {"UTC0", "EST5EDT", "JST-9"}) {
    SCOPED_TRACE(zona);
    ::setenv("TZ", zona, 1);
    ::tzset();
    EXPECT_EQ(leggi_exif(dir / "CRW_0001.CRW").data, (Data{2019, 8, 17, 10, 20, 30}));
    EXPECT_EQ(leggi_exif(dir / "CRW_0002.CRW").data, std::nullopt);
  }
  if (zona_prima) {
    ::setenv("TZ", zona_prima->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The EXIF reader reads a TIFF-based RAW file's head alone where it holds
// every tag used, else the whole file: the answers must be the library's
// reading the whole file, wherever the writer put the directories.
TEST(Grezze, TestaOFileInteroStessaRisposta) {
  CartellaTemp dir;
  struct Caso {
    const char* nome;
    std::size_t immagine;
    bool prima;
  } casi[] = {
      {"directories first", 4096, false},
      {"directories 100 KB in", 100'000, true},
      {"directories past the most read", 1'000'000, true},
  };
  for (const auto& c : casi) {
    for (std::string_view est : {".nef", ".cr2", ".orf", ".pef", ".dng"}) {
      SCOPED_TRACE(std::string(c.nome) + " " + std::string(est));
      prova::Grezza g;
      g.gps = std::pair{35.6762, 139.6503};
      g.immagine = c.immagine;
      g.immagine_prima = c.prima;
      const fs::path file = dir / ("a" + std::string(est));
      scrivi(file, prova::foto_grezza(est, g));
      const Lettura r = leggi_exif(file);
      const Lettura libreria = interno::_leggi_exif_libreria(file);
      const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      const Lettura aperto = leggi_exif(FileAperto{fd.get(), fs::file_size(file)}, file, est);
      EXPECT_EQ(aperto.data, r.data);
      EXPECT_EQ(aperto.gps, r.gps);
      EXPECT_EQ(r.data, (Data{2019, 8, 17, 10, 20, 30}));
      EXPECT_EQ(r.data, libreria.data);
      EXPECT_EQ(r.gps, libreria.gps);
      EXPECT_TRUE(r.gps);
    }
  }
}

// The bytes the calling thread has read through system calls.
std::uint64_t letti_dal_thread() {
  std::ifstream io("/proc/thread-self/io");
  std::string chiave;
  std::uint64_t valore = 0;
  while (io >> chiave >> valore) {
    if (chiave == "rchar:") return valore;
  }
  return 0;
}

// A RAW file's metadata sits in its header: reading it must not bring the
// image data in, neither by reads nor through the library's memory map.
TEST(Grezze, SoloLaTestaVieneLetta) {
  CartellaTemp dir;
  prova::Grezza g;
  g.immagine = 32 << 20;
  // Read-ahead brings in some of what follows the header; the whole image
  // is eight times this.
  constexpr std::uint64_t MASSIMO = 4 << 20;
  for (std::string_view est : prova::tipi_grezzi()) {
    SCOPED_TRACE(est);
    const fs::path file = dir / ("big" + std::string(est));
    scrivi(file, prova::foto_grezza(est, g));
    (void)leggi_exif(file);  // the library's first use sets itself up
    prova::togli_dalla_memoria(file);
    if (prova::in_memoria(file) > MASSIMO) {
      GTEST_SKIP() << "this file system keeps files in memory: " << dir.path();
    }
    const std::uint64_t prima = letti_dal_thread();
    const Lettura r = leggi_exif(file);
    EXPECT_LT(letti_dal_thread() - prima, MASSIMO);
    EXPECT_LT(prova::in_memoria(file), MASSIMO);
    EXPECT_EQ(r.data, (Data{2019, 8, 17, 10, 20, 30}));
    fs::remove(file);
  }
}

}  // namespace
}  // namespace kivora
