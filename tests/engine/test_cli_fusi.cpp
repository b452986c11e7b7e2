// Dates in the clock of the place a file was taken, through the real
// `kivora-engine` and its shipped list of cities, with the computer's time
// zone (TZ) set to zones east and west of those places.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

// ---- files built byte by byte ----

std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }

struct Voce {
  std::uint16_t tag, tipo;
  std::uint32_t conta;
  std::string dati;
};
Voce ascii(std::uint16_t tag, const std::string& t) { return {tag, 2, std::uint32_t(t.size()), t}; }
Voce gradi(std::uint16_t tag, std::uint32_t g, std::uint32_t m, std::uint32_t s100) {
  return {tag, 5, 3, le32(g) + le32(1) + le32(m) + le32(1) + le32(s100) + le32(100)};
}

// A little-endian IFD at `inizio`, values longer than four bytes after it.
std::string ifd(const std::vector<Voce>& v, std::uint32_t inizio) {
  std::string voci = le16(std::uint16_t(v.size())), fuori;
  const std::uint32_t dati = inizio + 2 + 12 * std::uint32_t(v.size()) + 4;
  for (const Voce& x : v) {
    voci += le16(x.tag) + le16(x.tipo) + le32(x.conta);
    if (x.dati.size() <= 4) {
      voci += x.dati + std::string(4 - x.dati.size(), '\0');
    } else {
      voci += le32(dati + std::uint32_t(fuori.size()));
      fuori += x.dati + (x.dati.size() % 2 ? "\0"s : ""s);
    }
  }
  return voci + le32(0) + fuori;
}

// A JPEG whose EXIF block holds `exif` in its Exif sub-IFD and `gps` in its
// GPS sub-IFD.
std::string jpeg(const std::vector<Voce>& exif, const std::vector<Voce>& gps) {
  std::string tiff = "II"s + le16(42) + le32(8);
  const std::uint32_t pos_exif = 8 + 2 + 2 * 12 + 4;
  const std::string blocco_exif = ifd(exif, pos_exif);
  const std::uint32_t pos_gps = pos_exif + std::uint32_t(blocco_exif.size());
  tiff += ifd({{34665, 4, 1, le32(pos_exif)}, {34853, 4, 1, le32(pos_gps)}}, 8);
  tiff += blocco_exif + ifd(gps, pos_gps);
  const std::string app1 = "Exif\0\0"s + tiff;
  return "\xFF\xD8\xFF\xE1"s + be16(std::uint16_t(app1.size() + 2)) + app1 + "\xFF\xD9"s;
}

// Sydney: 33 52' 7.68" S, 151 12' 33.48" E.
const std::vector<Voce> GPS_SYDNEY = {ascii(1, "S\0"s), gradi(2, 33, 52, 768), ascii(3, "E\0"s),
                                      gradi(4, 151, 12, 3348)};
const std::vector<Voce> GPS_PARIGI = {ascii(1, "N\0"s), gradi(2, 48, 51, 2376), ascii(3, "E\0"s),
                                      gradi(4, 2, 21, 792)};

std::string atomo(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}
// A movie whose header says `istante` and whose user data places it at `luogo`.
std::string filmato(std::int64_t istante, const std::string& luogo) {
  const auto t = std::uint32_t(istante + 2'082'844'800);
  const std::string mvhd =
      atomo("mvhd", be32(0) + be32(t) + be32(t) + be32(600) + be32(6000) + std::string(80, '\0'));
  const std::string xyz =
      atomo("udta", atomo("\xA9xyz", be16(std::uint16_t(luogo.size())) + be16(0x15C7) + luogo));
  return atomo("ftyp", "qt  "s + be32(0) + "qt  ") + atomo("moov", mvhd + xyz);
}

std::string sidecar(std::int64_t istante, std::optional<std::pair<double, double>> gps) {
  std::string s = R"({"photoTakenTime":{"timestamp":")" + std::to_string(istante) + "\"}";
  if (gps) {
    s += R"(,"geoData":{"latitude":)" + std::to_string(gps->first) + R"(,"longitude":)" +
         std::to_string(gps->second) + "}";
  }
  return s + "}";
}

// ---- the computer's time zone ----

// Sets TZ for this process and the engine it starts; puts it back on leaving.
class FusoDelComputer {
 public:
  explicit FusoDelComputer(const std::string& tz) {
    if (const char* v = std::getenv("TZ")) prima_ = v;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~FusoDelComputer() {
    if (prima_) {
      setenv("TZ", prima_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  FusoDelComputer(const FusoDelComputer&) = delete;
  FusoDelComputer& operator=(const FusoDelComputer&) = delete;

 private:
  std::optional<std::string> prima_;
};

// The month folder the computer's clock gives `istante`: the rule of
// --computer-time, as it has always been.
std::string mese_del_computer(std::int64_t istante) {
  const std::optional<Data> d = data_locale(static_cast<std::time_t>(istante));
  return std::to_string(d->anno) + "/" +
         std::string(MESI.at(static_cast<std::size_t>(d->mese - 1)));
}

// The folder of each file of `sorgente` once copied into the fresh `dest`
// (by its name, which no two files share), removed again afterwards.
std::map<std::string, std::string> cartelle(const fs::path& sorgente, const fs::path& dest,
                                            std::vector<std::string> opzioni) {
  std::vector<std::string> argomenti = {"--source", sorgente.string(), "--dest", dest.string(),
                                        "--quiet"};
  argomenti.insert(argomenti.end(), opzioni.begin(), opzioni.end());
  const prova::Esecuzione r = prova::esegui(prova::motore(), argomenti);
  EXPECT_EQ(r.stato, 0) << r.err;
  std::map<std::string, std::string> dove;
  for (const std::string& f : prova::elenco(dest)) {
    if (f.starts_with("_kivora")) continue;
    const fs::path p(f);
    dove[p.filename().string()] = p.parent_path().string();
  }
  fs::remove_all(dest);
  return dove;
}

// 2024-06-30 23:30 UTC: 1 July in Paris and Tokyo, 30 June in New York.
constexpr std::int64_t PARIGI_NOTTE = 1719790200;
// 2024-07-01 02:00 UTC: still 30 June in New York.
constexpr std::int64_t NEW_YORK_SERA = 1719799200;
// 2024-07-31 16:00 UTC: 1 August in Tokyo.
constexpr std::int64_t TOKYO_MATTINA = 1722441600;
// 2024-09-30 15:00 UTC: 1 October in Sydney.
constexpr std::int64_t SYDNEY_NOTTE = 1727708400;

class CliFusi : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path s = t_ / "s";
    scrivi(s / "parigi.jpg", "\xFF\xD8\xFF\xD9"s);
    scrivi(s / "parigi.jpg.json", sidecar(PARIGI_NOTTE, std::pair{48.8566, 2.3522}));
    scrivi(s / "newyork.jpg", "\xFF\xD8\xFF\xD9\x01"s);
    scrivi(s / "newyork.jpg.json", sidecar(NEW_YORK_SERA, std::pair{40.7128, -74.0060}));
    scrivi(s / "senza_luogo.jpg", "\xFF\xD8\xFF\xD9\x02"s);
    scrivi(s / "senza_luogo.jpg.json", sidecar(PARIGI_NOTTE, std::nullopt));
    // No position, but the camera wrote its offset, that of Paris in summer.
    scrivi(s / "scarto.jpg",
           jpeg({ascii(36867, "2024:07:01 01:30:00\0"s), ascii(0x9011, "+02:00\0"s)}, {}));
    scrivi(s / "scarto.jpg.json", sidecar(PARIGI_NOTTE, std::nullopt));
    scrivi(s / "tokyo.mp4", filmato(TOKYO_MATTINA, "+35.6812+139.7671/"));
    // Dated by its file time only, placed in Sydney by its EXIF position.
    scrivi(s / "sydney.jpg", jpeg({}, GPS_SYDNEY));
    const timespec tempi[2] = {{SYDNEY_NOTTE, 0}, {SYDNEY_NOTTE, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (s / "sydney.jpg").c_str(), tempi, 0), 0);
    // A wall clock written by the camera in Paris: taken as written.
    scrivi(s / "muro.jpg", jpeg({ascii(36867, "2024:06:30 23:30:00\0"s)}, GPS_PARIGI));
  }

  CartellaTemp t_;
};

TEST_F(CliFusi, LaCartellaNonCambiaColFusoDelComputer) {
  const std::map<std::string, std::string> luogo = {
      {"parigi.jpg", "2024/07 - July/France - Paris"},
      {"newyork.jpg", "2024/06 - June/United States - New York City"},
      {"scarto.jpg", "2024/07 - July/No location"},
      {"tokyo.mp4", "2024/08 - August/Japan - Tokyo"},
      {"sydney.jpg", "2024/10 - October/Australia - Sydney"},
      {"muro.jpg", "2024/06 - June/France - Paris"},
  };
  for (const char* tz : {"UTC", "America/New_York", "Europe/Paris", "Asia/Tokyo",
                         "Pacific/Honolulu", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(tz);
    const FusoDelComputer fuso(tz);
    const auto dove = cartelle(t_ / "s", t_ / "out", {"--use-file-date"});
    ASSERT_EQ(dove.size(), luogo.size() + 1);
    for (const auto& [file, cartella] : luogo) EXPECT_EQ(dove.at(file), cartella) << file;
    // Without a position or an offset the computer's clock is all there is.
    EXPECT_EQ(dove.at("senza_luogo.jpg"), mese_del_computer(PARIGI_NOTTE) + "/No location");

    // Without place folders the place still tells the clock.
    const auto senza = cartelle(t_ / "s", t_ / "out", {"--use-file-date", "--no-place"});
    EXPECT_EQ(senza.at("parigi.jpg"), "2024/07 - July");
    EXPECT_EQ(senza.at("newyork.jpg"), "2024/06 - June");
  }
}

TEST_F(CliFusi, OraDelComputerComePrima) {
  for (const char* tz : {"UTC", "America/New_York", "Europe/Paris", "Asia/Tokyo",
                         "Pacific/Honolulu", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(tz);
    const FusoDelComputer fuso(tz);
    const auto dove = cartelle(t_ / "s", t_ / "out", {"--use-file-date", "--computer-time"});
    const std::map<std::string, std::string> atteso = {
        {"parigi.jpg", mese_del_computer(PARIGI_NOTTE) + "/France - Paris"},
        {"newyork.jpg", mese_del_computer(NEW_YORK_SERA) + "/United States - New York City"},
        {"senza_luogo.jpg", mese_del_computer(PARIGI_NOTTE) + "/No location"},
        {"scarto.jpg", mese_del_computer(PARIGI_NOTTE) + "/No location"},
        {"tokyo.mp4", mese_del_computer(TOKYO_MATTINA) + "/Japan - Tokyo"},
        {"sydney.jpg", mese_del_computer(SYDNEY_NOTTE) + "/Australia - Sydney"},
        {"muro.jpg", "2024/06 - June/France - Paris"},
    };
    EXPECT_EQ(dove, atteso);
  }
}

}  // namespace
}  // namespace kivora
