// Place folders through the real `kivora-engine`, with a small list of cities
// beside a copy of the program.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;

const std::string ELENCO =
    "lat,lon,name,admin1,population,country\n"
    "-8.5069,115.2625,Ubud,,,ID\n"
    "1.28967,103.85007,Singapore,,,SG\n"
    "-8.65,115.2167,Denpasar,,,ID\n";

// A sidecar dated 15 July 2019 at noon UTC (July in every time zone), with a
// position when one is given.
std::string sidecar(std::optional<std::pair<double, double>> gps) {
  std::string s = R"({"photoTakenTime":{"timestamp":"1563192000"})";
  if (gps) {
    s += R"(,"geoData":{"latitude":)" + std::to_string(gps->first) + R"(,"longitude":)" +
         std::to_string(gps->second) + "}";
  }
  return s + "}";
}

// `programma` in a folder of its own, with `elenco` as its list of cities at
// `posto` relative to that folder (nothing for no list).
fs::path installa(const fs::path& cartella, const fs::path& posto,
                  const std::optional<std::string>& elenco) {
  fs::create_directories(cartella);
  const fs::path programma = cartella / "kivora-engine";
  fs::copy_file(prova::motore(), programma);
  if (elenco) prova::scrivi(cartella / posto, *elenco);
  return programma;
}

// The per-folder lines that come before the JSON summary.
std::vector<std::string> righe_cartelle(const std::string& out) {
  std::vector<std::string> righe;
  std::size_t i = 0;
  while (i < out.size() && out[i] != '{') {
    const std::size_t fine = out.find('\n', i);
    righe.push_back(out.substr(i, fine - i));
    i = fine == std::string::npos ? out.size() : fine + 1;
  }
  return righe;
}

class CliLuoghi : public ::testing::Test {
 protected:
  void SetUp() override {
    prova::scrivi(t / "src/ubud.jpg", "ubud");
    prova::scrivi(t / "src/ubud.jpg.json", sidecar({{-8.51, 115.26}}));
    prova::scrivi(t / "src/denpasar.jpg", "denpasar");
    prova::scrivi(t / "src/denpasar.jpg.json", sidecar({{-8.64, 115.22}}));
    prova::scrivi(t / "src/sg.jpg", "singapore");
    prova::scrivi(t / "src/sg.jpg.json", sidecar({{1.3, 103.85}}));
    prova::scrivi(t / "src/ocean.jpg", "ocean");
    prova::scrivi(t / "src/ocean.jpg.json", sidecar({{-30.0, 80.0}}));
    prova::scrivi(t / "src/nogps.jpg", "no position");
    prova::scrivi(t / "src/nogps.jpg.json", sidecar(std::nullopt));
  }

  prova::CartellaTemp t;
};

TEST_F(CliLuoghi, CartelleDeiLuoghiInAnteprima) {
  const fs::path programma = installa(t / "prog", "cities.csv", ELENCO);
  struct Caso {
    const char* nome;
    std::vector<std::string> opzioni;
    std::vector<std::string> righe;
  } casi[] = {
      {"by city, date first",
       {},
       {"     1  2019/07 - July/Indonesia - Denpasar", "     1  2019/07 - July/Indonesia - Ubud",
        "     2  2019/07 - July/No location", "     1  2019/07 - July/Singapore"}},
      {"by country",
       {"--detail", "paese"},
       {"     2  2019/07 - July/Indonesia", "     2  2019/07 - July/No location",
        "     1  2019/07 - July/Singapore"}},
      {"place first",
       {"--order", "luogo-data"},
       {"     1  Indonesia - Denpasar/2019/07 - July", "     1  Indonesia - Ubud/2019/07 - July",
        "     2  No location/2019/07 - July", "     1  Singapore/2019/07 - July"}},
      {"by country, in English",
       {"--detail", "country"},
       {"     2  2019/07 - July/Indonesia", "     2  2019/07 - July/No location",
        "     1  2019/07 - July/Singapore"}},
      {"place first, in English",
       {"--order", "place-date", "--detail", "city"},
       {"     1  Indonesia - Denpasar/2019/07 - July", "     1  Indonesia - Ubud/2019/07 - July",
        "     2  No location/2019/07 - July", "     1  Singapore/2019/07 - July"}},
      {"date first, in English",
       {"--order", "date-place"},
       {"     1  2019/07 - July/Indonesia - Denpasar", "     1  2019/07 - July/Indonesia - Ubud",
        "     2  2019/07 - July/No location", "     1  2019/07 - July/Singapore"}},
      {"no places", {"--no-place"}, {"     5  2019/07 - July"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    std::vector<std::string> argomenti = {"--preview", "--source", (t / "src").string(), "--dest",
                                          (t / "dest").string()};
    argomenti.insert(argomenti.end(), c.opzioni.begin(), c.opzioni.end());
    const auto r = prova::esegui(programma, argomenti);
    ASSERT_EQ(r.stato, 0) << r.out << r.err;
    EXPECT_EQ(righe_cartelle(r.out), c.righe) << r.out;
    EXPECT_FALSE(fs::exists(t / "dest"));
  }
}

// A trip across Paris is one folder by area, and one per suburb by city.
TEST_F(CliLuoghi, PerAreaUnaCartellaPerParigi) {
  const fs::path programma = installa(t / "prog", "cities.csv",
                                      "lat,lon,name,admin1,population,country,timezone\n"
                                      "48.85341,2.3488,Paris,11,2138551,FR,Europe/Paris\n"
                                      "48.82345,2.29025,Vanves,11,27624,FR,Europe/Paris\n"
                                      "48.90018,2.30952,Clichy,11,63089,FR,Europe/Paris\n"
                                      "49.41794,2.82606,Compiegne,32,40028,FR,Europe/Paris\n");
  const fs::path src = t / "paris";
  for (const auto& [nome, lat, lon] :
       {std::tuple{"louvre", 48.861, 2.336}, std::tuple{"vanves", 48.822, 2.289},
        std::tuple{"clichy", 48.903, 2.306}, std::tuple{"compiegne", 49.41, 2.83}}) {
    prova::scrivi(src / (std::string(nome) + ".jpg"), nome);
    prova::scrivi(src / (std::string(nome) + ".jpg.json"), sidecar({{lat, lon}}));
  }
  const auto per = [&](const char* dettaglio) {
    const auto r = prova::esegui(programma, {"--preview", "--source", src.string(), "--dest",
                                             (t / "dest").string(), "--detail", dettaglio});
    EXPECT_EQ(r.stato, 0) << r.err;
    return righe_cartelle(r.out);
  };
  EXPECT_EQ(per("area"), (std::vector<std::string>{"     1  2019/07 - July/France - Compiegne",
                                                   "     3  2019/07 - July/France - Paris"}));
  EXPECT_EQ(per("city"), (std::vector<std::string>{"     1  2019/07 - July/France - Clichy",
                                                   "     1  2019/07 - July/France - Compiegne",
                                                   "     1  2019/07 - July/France - Paris",
                                                   "     1  2019/07 - July/France - Vanves"}));
}

TEST_F(CliLuoghi, ElencoNellaCartellaDeiDatiInstallati) {
  const fs::path programma = installa(t / "usr/bin", "../share/kivora/cities.csv", ELENCO);
  const auto r = prova::esegui(programma, {"--source", (t / "src").string(), "--dest",
                                           (t / "dest").string(), "--detail", "paese"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(t / "dest/2019/07 - July/Singapore/sg.jpg"));
  EXPECT_TRUE(fs::is_regular_file(t / "dest/2019/07 - July/Indonesia/ubud.jpg"));
  EXPECT_TRUE(fs::is_regular_file(t / "dest/2019/07 - July/No location/ocean.jpg"));
}

TEST_F(CliLuoghi, ElencoMancanteOVuoto) {
  struct Caso {
    const char* nome;
    std::optional<std::string> elenco;
    std::string messaggio;  // after "Error: ", followed by the list's path
  } casi[] = {
      {"missing", std::nullopt, "The list of cities is missing: "},
      {"header only", "lat,lon,name,admin1,population,country\n",
       "The list of cities is empty or not valid: "},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path cartella = t / c.nome;
    const fs::path programma = installa(cartella, "cities.csv", c.elenco);
    // The source does not exist either: the list is checked before any folder.
    const auto r = prova::esegui(
        programma, {"--source", (t / "nowhere").string(), "--dest", (t / "dest").string()});
    EXPECT_EQ(r.stato, 1);
    EXPECT_EQ(r.err,
              "Error: " + c.messaggio + (fs::canonical(cartella) / "cities.csv").string() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(t / "dest"));
  }
}

// Without place folders the list only gives time zones, and is read only for
// the first file whose instant and position need one: a damaged list costs
// the run its zones, with a word on standard error, never the run itself, and
// a run whose files carry no position never reads it.
TEST_F(CliLuoghi, SenzaLuogoConElencoRottoVaAvanti) {
  const fs::path programma =
      installa(t / "prog", "cities.csv", std::string("lat,lon,name,admin1,population,country\n"));
  prova::scrivi(t / "senza/IMG_20190704_101010.jpg", "\xFF\xD8\xFF\xD9");
  auto r = prova::esegui(programma, {"--source", (t / "senza").string(), "--dest",
                                     (t / "dest").string(), "--no-place"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(r.err.find("dates by this computer's clock"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_regular_file(t / "dest/2019/07 - July/IMG_20190704_101010.jpg"));

  // The fixture's Takeout photos: instants and positions.
  r = prova::esegui(programma, {"--source", (t / "src").string(), "--dest", (t / "dest2").string(),
                                "--no-place"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_NE(r.err.find("dates by this computer's clock"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_regular_file(t / "dest2/2019/07 - July/ubud.jpg"));
}

}  // namespace
}  // namespace kivora
