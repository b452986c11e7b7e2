#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foto_grezze.hpp"
#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "lettori_interno.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

// ---- a TIFF/EXIF block built byte by byte ----

using Voce = prova::VoceTiff;

// Plain TIFF blocks (magic 42, IFD0 right after the header), with ASCII
// values stored exactly as the test writes them, NULs and all.
class Tiff : public prova::ScrittoreTiff {
 public:
  explicit Tiff(bool big_endian = false) : ScrittoreTiff(big_endian) {}

  Voce ascii(std::uint16_t tag, const std::string& testo) const { return ascii_com_e(tag, testo); }
  Voce gradi(std::uint16_t tag, std::uint32_t g, std::uint32_t m, std::uint32_t s100) const {
    return razionali(tag, {{g, 1}, {m, 1}, {s100, 100}});
  }

  // The block: header, IFD0 (with pointers to the sub-IFDs that are not
  // empty), the Exif sub-IFD, the GPS sub-IFD.
  std::string blocco(std::vector<Voce> ifd0, std::vector<Voce> exif = {},
                     std::vector<Voce> gps = {}) const {
    return ScrittoreTiff::blocco(42, "", std::move(ifd0), std::move(exif), std::move(gps));
  }
};

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A JPEG that holds only an APP1 EXIF segment.
std::string jpeg(const std::string& tiff) {
  const std::string app1 = "Exif\0\0"s + tiff;
  const std::size_t n = app1.size() + 2;
  return "\xFF\xD8\xFF\xE1"s + char(n >> 8) + char(n & 0xFF) + app1 + "\xFF\xD9"s;
}

constexpr std::uint16_t DATA_ORA = 306, ORIGINALE = 36867, DIGITALIZZATA = 36868;
constexpr std::uint16_t LAT_RIF = 1, LAT = 2, LON_RIF = 3, LON = 4;

// Rome: 41° 54' 10.08" N, 12° 29' 47.04" E.
constexpr double ROMA_LAT = 41 + 54 / 60.0 + 10.08 / 3600;
constexpr double ROMA_LON = 12 + 29 / 60.0 + 47.04 / 3600;

void atteso(const Lettura& r, std::optional<Data> data, std::optional<Posizione> gps) {
  EXPECT_EQ(r.data, data);
  ASSERT_EQ(r.gps.has_value(), gps.has_value());
  if (gps) {
    EXPECT_NEAR(r.gps->lat, gps->lat, 1e-9);
    EXPECT_NEAR(r.gps->lon, gps->lon, 1e-9);
  }
}

TEST(Exif, DataDelTesto) {
  struct Caso {
    const char* nome;
    std::string testo;
    std::optional<Data> data;
  } casi[] = {
      {"plain", "2021:05:06 07:08:09", Data{2021, 5, 6, 7, 8, 9}},
      {"NUL then spaces", "2021:05:06 07:08:09\0   "s, Data{2021, 5, 6, 7, 8, 9}},
      {"spaces then NULs", "  \0\0002021:05:06 07:08:09\0\0"s, Data{2021, 5, 6, 7, 8, 9}},
      {"fraction and offset", "2021:05:06 07:08:09.250+02:00", Data{2021, 5, 6, 7, 8, 9}},
      {"all zeros", "0000:00:00 00:00:00", std::nullopt},
      {"blank", "                   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"30 February", "2021:02:30 10:00:00", std::nullopt},
      {"hour 24", "2021:05:06 24:00:00", std::nullopt},
      {"dashes", "2021-05-06 07:08:09", std::nullopt},
      {"two-digit year", "21:05:06 07:08:09", std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(interno::_data_exif(c.testo), c.data);
  }
}

TEST(Exif, Gradi) {
  struct Caso {
    const char* rif;
    double atteso;
  } casi[] = {{"N", 10.5},    {"E", 10.5},  {"S", -10.5}, {"s", -10.5},
              {" S ", -10.5}, {"w", -10.5}, {"", 10.5},   {"SW", 10.5}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.rif);
    EXPECT_DOUBLE_EQ(interno::gradi(10, 29, 60, c.rif), c.atteso);
  }
}

TEST(Exif, JpegConBloccoFattoAMano) {
  const Tiff le;
  const Tiff be(true);
  const auto roma_gps = [](const Tiff& t, std::string lat_rif, std::string lon_rif) {
    std::vector<Voce> v;
    if (!lat_rif.empty()) v.push_back(t.ascii(LAT_RIF, lat_rif));
    v.push_back(t.gradi(LAT, 41, 54, 1008));
    if (!lon_rif.empty()) v.push_back(t.ascii(LON_RIF, lon_rif));
    v.push_back(t.gradi(LON, 12, 29, 4704));
    return v;
  };
  const Data maggio{2021, 5, 6, 7, 8, 9};
  const Data giugno{2022, 6, 1, 12, 0, 0};
  const Data luglio{2023, 7, 2, 13, 14, 15};
  const Posizione roma{ROMA_LAT, ROMA_LON};

  struct Caso {
    const char* nome;
    std::string tiff;
    std::optional<Data> data;
    std::optional<Posizione> gps;
  } casi[] = {
      {"original beats digitized and DateTime",
       le.blocco({le.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)},
                 {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s),
                  le.ascii(DIGITALIZZATA, "2022:06:01 12:00:00\0"s)}),
       maggio, std::nullopt},
      {"original all zeros falls to DateTime",
       le.blocco({le.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)},
                 {le.ascii(ORIGINALE, "0000:00:00 00:00:00\0"s)}),
       luglio, std::nullopt},
      {"unreadable original falls to digitized",
       le.blocco(
           {le.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)},
           {le.ascii(ORIGINALE, "unknown\0"s), le.ascii(DIGITALIZZATA, "2022:06:01 12:00:00\0"s)}),
       giugno, std::nullopt},
      {"date padded with a NUL and spaces",
       le.blocco({}, {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0    "s)}), maggio, std::nullopt},
      {"original in IFD0 is not the Exif sub-IFD's",
       le.blocco({le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s),
                  le.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)}),
       luglio, std::nullopt},
      {"block without dates or GPS", le.blocco({le.ascii(271, "Maker\0"s)}), std::nullopt,
       std::nullopt},
      {"north and east", le.blocco({}, {}, roma_gps(le, "N\0"s, "E\0"s)), std::nullopt, roma},
      {"no references: north and east", le.blocco({}, {}, roma_gps(le, "", "")), std::nullopt,
       roma},
      {"lower-case s", le.blocco({}, {}, roma_gps(le, "s\0"s, "E\0"s)), std::nullopt,
       Posizione{-ROMA_LAT, ROMA_LON}},
      {"space then S, and W", le.blocco({}, {}, roma_gps(le, " S\0"s, "W\0"s)), std::nullopt,
       Posizione{-ROMA_LAT, -ROMA_LON}},
      {"big-endian block",
       be.blocco({}, {be.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)}, roma_gps(be, "N\0"s, "W\0"s)),
       maggio, Posizione{ROMA_LAT, -ROMA_LON}},
      {"zero denominator loses the position, not the date",
       le.blocco({}, {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)},
                 {le.razionali(LAT, {{41, 1}, {54, 0}, {0, 1}}), le.gradi(LON, 12, 29, 4704)}),
       maggio, std::nullopt},
      {"zero degrees, minutes and seconds",
       le.blocco({}, {}, {le.gradi(LAT, 0, 0, 0), le.gradi(LON, 0, 0, 0)}), std::nullopt,
       std::nullopt},
      {"two values instead of three",
       le.blocco({}, {}, {le.razionali(LAT, {{41, 1}, {54, 1}}), le.gradi(LON, 12, 29, 4704)}),
       std::nullopt, std::nullopt},
      {"longitude missing", le.blocco({}, {}, {le.gradi(LAT, 41, 54, 1008)}), std::nullopt,
       std::nullopt},
      {"date after leading NULs",
       le.blocco({}, {le.ascii(ORIGINALE, "\0\0"s + "2021:05:06 07:08:09\0"s)}), maggio,
       std::nullopt},
      {"date after spaces and NULs",
       le.blocco({le.ascii(DATA_ORA, "  \0"s + "2023:07:02 13:14:15"s)}), luglio, std::nullopt},
      {"GPS as doubles keeps double precision",
       le.blocco({}, {},
                 {le.ascii(LAT_RIF, "N\0"s), le.doppi(LAT, {43.467447222, 0, 0}),
                  le.ascii(LON_RIF, "W\0"s), le.doppi(LON, {11, 53, 6.456})}),
       std::nullopt, Posizione{43.467447222, -(11 + 53 / 60.0 + 6.456 / 3600)}},
      {"big-endian doubles",
       be.blocco({}, {}, {be.doppi(LAT, {43, 28, 2.81}), be.doppi(LON, {11.885126666, 0, 0})}),
       std::nullopt, Posizione{43 + 28 / 60.0 + 2.81 / 3600, 11.885126666}},
      {"latitude beyond 90",
       le.blocco({}, {}, {le.gradi(LAT, 91, 0, 0), le.gradi(LON, 12, 29, 4704)}), std::nullopt,
       std::nullopt},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path file = dir / "IMG_1234.JPG";
    scrivi(file, jpeg(c.tiff));
    atteso(leggi_exif(file), c.data, c.gps);
  }
}

// The camera's offset from UTC beside its date, read alike by the short way
// and the library.
TEST(Exif, ScartoDellOraOriginale) {
  const Tiff le;
  constexpr std::uint16_t SCARTO = 0x9011;
  const auto con = [&](Voce v) {
    return le.blocco({}, {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s), std::move(v)});
  };
  struct Caso {
    const char* nome;
    std::string tiff;
    std::optional<int> scarto;
  } casi[] = {
      {"east", con(le.ascii(SCARTO, "+02:00\0"s)), 120},
      {"west, half hours", con(le.ascii(SCARTO, "-05:30\0"s)), -330},
      {"farthest east", con(le.ascii(SCARTO, "+14:00\0"s)), 840},
      {"zero", con(le.ascii(SCARTO, "+00:00\0"s)), 0},
      {"spaces and NULs around", con(le.ascii(SCARTO, "\0 +09:00 \0"s)), 540},
      {"as bytes", con(Voce{SCARTO, 7, 6, "+03:00"}), 180},
      {"beyond 14 hours", con(le.ascii(SCARTO, "+15:00\0"s)), std::nullopt},
      {"60 minutes", con(le.ascii(SCARTO, "+02:60\0"s)), std::nullopt},
      {"no sign", con(le.ascii(SCARTO, "02:00\0"s)), std::nullopt},
      {"one-digit hours", con(le.ascii(SCARTO, "+2:00\0"s)), std::nullopt},
      {"blank", con(le.ascii(SCARTO, "      \0"s)), std::nullopt},
      {"in IFD0, not the Exif sub-IFD",
       le.blocco({le.ascii(SCARTO, "+02:00\0"s)}, {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)}),
       std::nullopt},
      {"absent", le.blocco({}, {le.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)}), std::nullopt},
  };
  CartellaTemp dir;
  std::size_t rapide = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path file = dir / "IMG_1234.JPG";
    scrivi(file, jpeg(c.tiff));
    const Lettura r = leggi_exif(file);
    EXPECT_EQ(r.scarto, c.scarto);
    // The date stays as written, the offset beside it.
    EXPECT_EQ(r.data, (Data{2021, 5, 6, 7, 8, 9}));
    EXPECT_EQ(r.istante, std::nullopt);
    EXPECT_EQ(interno::_leggi_exif_libreria(file).scarto, c.scarto);
    if (const auto rapida = interno::_leggi_exif_rapido(file)) {
      EXPECT_EQ(rapida->scarto, c.scarto);
      ++rapide;
    }
  }
  // The short way answers all but the offset stored as bytes.
  EXPECT_EQ(rapide, std::size(casi) - 1);
}

TEST(Exif, SoloLeEstensioniLette) {
  const Tiff t;
  const std::string foto = jpeg(t.blocco({t.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)}));
  CartellaTemp dir;
  // The library tells a file's kind by its bytes: a JPEG under a RAW name
  // is read too.
  for (const char* nome : {"a.jpeg", "a.Tif", "b.jpg", "a.cr2", "a.NEF"}) {
    SCOPED_TRACE(nome);
    scrivi(dir / nome, foto);
    EXPECT_EQ(leggi_exif(dir / nome).data, (Data{2023, 7, 2, 13, 14, 15}));
  }
  // Formats the reader does not read get nothing, whatever they hold.
  for (const char* nome : {"a.gif", "a.bmp", "a.avi", "a.mkv", "a.wmv", "a.mts", "a.mov", "jpg"}) {
    SCOPED_TRACE(nome);
    scrivi(dir / nome, foto);
    atteso(leggi_exif(dir / nome), std::nullopt, std::nullopt);
  }
}

TEST(Exif, FileGuastiNonDannoNulla) {
  const Tiff t;
  const std::string foto = jpeg(t.blocco({t.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)}, {},
                                         {t.gradi(LAT, 41, 54, 1008), t.gradi(LON, 1, 2, 3)}));
  struct Caso {
    const char* nome;
    std::string contenuto;
  } casi[] = {
      {"empty", ""},
      {"not an image", "hello, world"},
      {"cut in the APP1 segment", foto.substr(0, 40)},
      {"IFD0 offset beyond the block", jpeg("II*\0\xFF\xFF\xFF\x0F"s)},
      {"garbage after the TIFF header", jpeg("II*\0\x08\0\0\0"s + std::string(64, '\xFF'))},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(dir / "x.jpg", c.contenuto);
    atteso(leggi_exif(dir / "x.jpg"), std::nullopt, std::nullopt);
  }
  atteso(leggi_exif(dir / "missing.jpg"), std::nullopt, std::nullopt);
  fs::create_directory(dir / "folder.jpg");
  atteso(leggi_exif(dir / "folder.jpg"), std::nullopt, std::nullopt);
  // Nobody writes to this pipe: reading it would wait for ever.
  ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  atteso(leggi_exif(dir / "pipe.jpg"), std::nullopt, std::nullopt);
}

TEST(Exif, JpegGuastoDopoIlBloccoExif) {
  const Tiff t;
  const std::string foto = jpeg(t.blocco({t.ascii(DATA_ORA, "2023:07:02 13:14:15\0"s)}, {},
                                         {t.gradi(LAT, 41, 54, 1008), t.gradi(LON, 12, 29, 4704)}));
  const std::string senza_fine = foto.substr(0, foto.size() - 2);  // without end of image
  struct Caso {
    const char* nome;
    std::string dopo;
  } casi[] = {
      {"comment segment cut short", "\xFF\xFE\x01\x00short"s},
      {"ICC segment cut short", "\xFF\xE2\x10\x00ICC_PROFILE\0"s},
      {"XMP segment cut short", "\xFF\xE1\x20\x00http://ns.adobe.com/xap/1.0/\0"s},
      {"cut inside a segment length", "\xFF\xFE\x01"s},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(dir / "x.jpg", senza_fine + c.dopo);
    atteso(leggi_exif(dir / "x.jpg"), Data{2023, 7, 2, 13, 14, 15}, Posizione{ROMA_LAT, ROMA_LON});
  }
}

// Nothing writes to these pipes: a reader that opened one the ordinary way, or
// read it, would wait for ever.
TEST(Exif, TubiNonBloccanoNessunTipo) {
  CartellaTemp dir;
  for (const char* nome :
       {"a.jpg", "a.png", "a.tif", "a.tiff", "a.webp", "a.heic", "a.heif", "a.dng", "a.jpeg"}) {
    SCOPED_TRACE(nome);
    const fs::path tubo = dir / nome;
    ASSERT_EQ(mkfifo(tubo.c_str(), 0600), 0);
    auto lettura = std::async(std::launch::async, [&] { return leggi_exif(tubo); });
    if (lettura.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader waits on a pipe";
      // Release it: a writer that comes and goes ends its open or its read.
      const int w = ::open(tubo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    atteso(lettura.get(), std::nullopt, std::nullopt);
  }
}

// A PNG whose EXIF sits, hex-encoded, in a text chunk named "Raw profile type
// exif", as older image converters write it: "Exif", two NULs, then the TIFF
// block, in lines of 72 lower-case hex digits.
std::uint32_t crc_png(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : s) {
    c ^= static_cast<unsigned char>(b);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
std::string pezzo_png(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(dati.size())) + tipo + dati + be32(crc_png(tipo + dati));
}
std::string png_profilo_grezzo(const std::string& tiff) {
  const std::string blocco = "Exif\0\0"s + tiff;
  std::string esadecimale;
  for (std::size_t i = 0; i < blocco.size(); ++i) {
    if (i > 0 && i % 36 == 0) esadecimale += '\n';
    esadecimale += "0123456789abcdef"[static_cast<unsigned char>(blocco[i]) >> 4];
    esadecimale += "0123456789abcdef"[static_cast<unsigned char>(blocco[i]) & 15];
  }
  char lunghezza[16];
  std::snprintf(lunghezza, sizeof lunghezza, "%8zu", blocco.size());
  const std::string testo = "\nexif\n"s + lunghezza + "\n" + esadecimale + "\n";
  // A 1x1 grey image: its one row is a filter byte and a pixel, deflated.
  const std::string idat = "\x78\x01\x01\x02\x00\xFD\xFF\x00\x00\x00\x02\x00\x01"s;
  return "\x89PNG\r\n\x1A\n"s + pezzo_png("IHDR", be32(1) + be32(1) + "\x08\x00\x00\x00\x00"s) +
         pezzo_png("tEXt", "Raw profile type exif\0"s + testo) + pezzo_png("IDAT", idat) +
         pezzo_png("IEND", "");
}

TEST(Exif, PngConProfiloGrezzo) {
  const Tiff t;
  CartellaTemp dir;
  scrivi(dir / "vecchio.png",
         png_profilo_grezzo(t.blocco({}, {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)},
                                     {t.gradi(LAT, 41, 54, 1008), t.gradi(LON, 12, 29, 4704)})));
  atteso(leggi_exif(dir / "vecchio.png"), Data{2021, 5, 6, 7, 8, 9}, Posizione{ROMA_LAT, ROMA_LON});
}

// ---- HEIC/HEIF: the raw scan for files the library cannot open ----

// A HEIC file type box, then bytes no box walk can follow, with `blocco` at
// `pos` (at least 24).
std::string dentro(std::size_t pos, const std::string& blocco) {
  const std::string ftyp =
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic"s;
  return ftyp + std::string(pos - ftyp.size(), 'z') + blocco;
}

TEST(Exif, ScansioneGrezzaHeic) {
  const Tiff t;
  const std::string exif =
      "Exif\0\0"s + t.blocco({}, {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)},
                             {t.gradi(LAT, 41, 54, 1008), t.gradi(LON, 12, 29, 4704)});
  const std::string decoy = "Exif\0\0MM\0\0Exif\0\0II*"s;  // marks without a whole TIFF header
  const Tiff big;
  // A block whose Exif sub-IFD lies beyond the first 262,144 bytes of the mark.
  const auto lontano = [&](std::size_t riempimento) {
    return "Exif\0\0"s + t.blocco({t.grezzo(0xC6FE, riempimento)},
                                  {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)});
  };
  const Data data{2021, 5, 6, 7, 8, 9};
  const Posizione roma{ROMA_LAT, ROMA_LON};
  struct Caso {
    const char* nome;
    const char* file;
    std::string contenuto;
    std::optional<Data> data;
    std::optional<Posizione> gps;
  } casi[] = {
      {"mark near the start", "a.heic", dentro(100, exif), data, roma},
      {"decoys before the mark", "a.HEIF", dentro(5000, decoy + exif), data, roma},
      {"mark ending exactly at 1 MiB", "a.heic",
       dentro(interno::LUNGHEZZA_SCANSIONE - exif.size(), exif), data, roma},
      {"mark beyond 1 MiB", "a.heic", dentro(interno::LUNGHEZZA_SCANSIONE + 10, exif), std::nullopt,
       std::nullopt},
      {"mark cut by the 1 MiB limit", "a.heic", dentro(interno::LUNGHEZZA_SCANSIONE - 8, exif),
       std::nullopt, std::nullopt},
      {"sub-IFD within the handed block", "a.heic", dentro(100, lontano(200'000)), data,
       std::nullopt},
      {"sub-IFD beyond the handed block", "a.heic", dentro(100, lontano(300'000)), std::nullopt,
       std::nullopt},
      {"only decoys", "a.heic", dentro(100, decoy), std::nullopt, std::nullopt},
      {"not scanned for other kinds", "a.jpg", dentro(100, exif), std::nullopt, std::nullopt},
      {"not scanned when the bytes are no image", "a.heic", std::string(100, 'z') + exif,
       std::nullopt, std::nullopt},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(dir / c.file, c.contenuto);
    atteso(leggi_exif(dir / c.file), c.data, c.gps);
    fs::remove(dir / c.file);
  }
}

// A minimal HEIF that the library opens: an Exif item located by "iloc"
// inside "mdat". `prima` goes into a "free" box before everything else.
std::string box(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}
std::string heif(const std::string& tiff, const std::string& prima,
                 const std::string& marca = "heic") {
  const std::string ftyp = box("ftyp", marca + be32(0) + "mif1" + marca);
  const std::string libero = box("free", prima);
  const std::string hdlr = box("hdlr", be32(0) + be32(0) + "pict" + std::string(12, '\0') + "\0"s);
  const std::string infe = box("infe", "\x02\0\0\0"s + "\0\x01\0\0"s + "Exif" + "\0"s);
  const std::string iinf = box("iinf", be32(0) + "\0\x01"s + infe);
  const std::string item = be32(0) + "Exif\0\0"s + tiff;
  const auto meta_con = [&](std::uint32_t inizio_item) {
    const std::string iloc =
        box("iloc", be32(0) + "\x44\0"s + "\0\x01"s + "\0\x01"s + "\0\0"s + "\0\x01"s +
                        be32(inizio_item) + be32(std::uint32_t(item.size())));
    return box("meta", be32(0) + hdlr + iinf + iloc);
  };
  const std::size_t prima_di_mdat = ftyp.size() + libero.size() + meta_con(0).size();
  return ftyp + libero + meta_con(std::uint32_t(prima_di_mdat + 8)) + box("mdat", item);
}

TEST(Exif, HeicApertaDallaLibreria) {
  const Tiff t;
  const std::string con_data = t.blocco({}, {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)});
  const std::string senza_data = t.blocco({t.ascii(271, "Maker\0"s)});
  const std::string esca = "Exif\0\0"s + t.blocco({t.ascii(DATA_ORA, "1999:01:01 00:00:00\0"s)});
  CartellaTemp dir;

  scrivi(dir / "a.heic", heif(con_data, esca));
  EXPECT_EQ(leggi_exif(dir / "a.heic").data, (Data{2021, 5, 6, 7, 8, 9}))
      << "the item's block wins over a raw mark earlier in the file";

  // An EXIF block without dates is final: the raw scan, which would find the
  // 1999 date, is not tried.
  scrivi(dir / "b.heic", heif(senza_data, esca));
  atteso(leggi_exif(dir / "b.heic"), std::nullopt, std::nullopt);
}

// AVIF keeps its EXIF as HEIF does; a JPEG XL file in its box container keeps
// it in an "Exif" box, and a bare codestream holds none.
TEST(Exif, AvifEJpegXl) {
  const Tiff t;
  const std::string tiff = t.blocco({}, {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)});
  const std::string jxl = "\0\0\0\x0cJXL \r\n\x87\n"s + box("ftyp", "jxl "s + be32(0) + "jxl ") +
                          box("Exif", be32(0) + tiff) +
                          box("jxlc", "\xff\x0a"s + std::string(20, '\0'));
  CartellaTemp dir;
  scrivi(dir / "a.avif", heif(tiff, "", "avif"));
  scrivi(dir / "a.jxl", jxl);
  scrivi(dir / "b.jxl", "\xff\x0a"s + std::string(100, '\0'));
  EXPECT_EQ(leggi_exif(dir / "a.avif").data, (Data{2021, 5, 6, 7, 8, 9}));
  EXPECT_EQ(leggi_exif(dir / "a.jxl").data, (Data{2021, 5, 6, 7, 8, 9}));
  atteso(leggi_exif(dir / "b.jxl"), std::nullopt, std::nullopt);
}

// The first bytes tell the kind, whatever the name says: phones write HEIC
// files named .jpg. Bytes that are no image are not read at all.
TEST(Exif, IlTipoDaiPrimiByte) {
  const Tiff t;
  const std::string tiff = t.blocco({}, {t.ascii(ORIGINALE, "2021:05:06 07:08:09\0"s)});
  std::string caso(4096, '\0');
  std::mt19937 g(37);
  for (char& c : caso) c = char(g());
  caso[0] = 'R';  // no signature by chance
  const std::optional<Data> data = Data{2021, 5, 6, 7, 8, 9};
  const struct {
    const char* file;
    std::string contenuto;
    std::optional<Data> data;
  } casi[] = {
      {"png.jpg", png_profilo_grezzo(tiff), data},
      {"heic.jpg", heif(tiff, ""), data},
      {"jpeg.heic", jpeg(tiff), data},
      {"jpeg.png", jpeg(tiff), data},
      {"tiff.jpg", tiff, data},
      {"caso.jpg", caso, std::nullopt},
      {"caso.heic", caso, std::nullopt},
      {"caso.cr2", caso, std::nullopt},
      {"caso.png", caso, std::nullopt},
      {"vuoto.jpg", "", std::nullopt},
  };
  CartellaTemp dir;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.file);
    scrivi(dir / c.file, c.contenuto);
    EXPECT_EQ(leggi_exif(dir / c.file).data, c.data);
    EXPECT_EQ(interno::_leggi_exif_libreria(dir / c.file).data, c.data);
  }
}

TEST(Exif, CampioniReali) {
  const fs::path cartella = fs::path(KIVORA_SAMPLES_DIR) / "exif-samples";
  if (!fs::exists(cartella)) GTEST_SKIP() << "no sample folder at " << cartella;
  // Values cross-checked with an independent EXIF tool.
  struct Caso {
    const char* file;
    std::optional<Data> data;
    std::optional<Posizione> gps;
  } casi[] = {
      {"heic/IMG_5195.HEIC", Data{2021, 4, 11, 15, 47, 53},
       Posizione{39.0513444444444, -94.2887722222222}},
      {"jpg/gps/DSCN0010.jpg", Data{2008, 10, 22, 16, 28, 39},
       Posizione{43.4674483333333, 11.8851266666639}},
      {"jpg/Canon_40D.jpg", Data{2008, 5, 30, 15, 56, 1}, std::nullopt},
      {"jpg/corrupted.jpg", Data{2015, 9, 8, 11, 2, 17}, std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.file);
    if (!fs::exists(cartella / c.file)) continue;
    const Lettura r = leggi_exif(cartella / c.file);
    EXPECT_EQ(r.data, c.data);
    ASSERT_EQ(r.gps.has_value(), c.gps.has_value());
    if (c.gps) {
      EXPECT_NEAR(r.gps->lat, c.gps->lat, 1e-9);
      EXPECT_NEAR(r.gps->lon, c.gps->lon, 1e-9);
    }
  }
  // On phone photos the raw scan finds the same block the library's opener does.
  for (const char* nome : {"heic/IMG_5195.HEIC", "heic/mobile/iphone_13_pro_max.HEIC",
                           "heic/mobile/HMD_Nokia_8.3_5G.heif"}) {
    SCOPED_TRACE(nome);
    if (!fs::exists(cartella / nome)) continue;
    const auto exif = interno::_exif_heic(cartella / nome);
    ASSERT_TRUE(exif.has_value());
    const Lettura grezza = interno::_estrai_exif(*exif);
    const Lettura libreria = leggi_exif(cartella / nome);
    EXPECT_TRUE(grezza.data.has_value());
    EXPECT_EQ(grezza.data, libreria.data);
    EXPECT_EQ(grezza.gps, libreria.gps);
  }
}

// A file handed over open (a preview's one open of it) reads as the file
// opened by its name does, every reader path taken by the samples (the short
// way, the library on a head, the library on the whole file, the raw HEIC
// scan), and its descriptor stays its opener's.
TEST(Exif, DaFileApertoComeDalNome) {
  const fs::path cartella = fs::path(KIVORA_SAMPLES_DIR) / "exif-samples";
  if (!fs::exists(cartella)) GTEST_SKIP() << "no sample folder at " << cartella;
  std::size_t letti = 0;
  for (const auto& e : fs::recursive_directory_iterator(cartella)) {
    const std::string est = estensione(e.path());
    if (!e.is_regular_file() || !contiene(ESTENSIONI_EXIF, est)) continue;
    SCOPED_TRACE(e.path().string());
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const Lettura aperto =
        leggi_exif(FileAperto{fd, static_cast<std::uint64_t>(st.st_size)}, e.path(), est);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the reader closed its caller's descriptor";
    ::close(fd);
    const Lettura nome = leggi_exif(e.path(), est);
    EXPECT_EQ(aperto.data, nome.data);
    EXPECT_EQ(aperto.gps, nome.gps);
    EXPECT_EQ(aperto.scarto, nome.scarto);
    ++letti;
  }
  EXPECT_GT(letti, 0u);
}

}  // namespace
}  // namespace kivora
