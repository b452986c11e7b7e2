// The details an iCloud Photos export writes of its photos.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivora/icloud.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;

TEST(Icloud, DateNelleFormeDellEsportazione) {
  struct Caso {
    const char* testo;
    std::optional<std::int64_t> istante;  // set: read as this instant
    std::optional<Data> muro;             // set: read as this wall clock
  };
  const std::vector<Caso> casi = {
      // As the export writes it, weekday first, no space after the comma.
      {"Monday July 1,2024 1:30 AM GMT", 1719797400, {}},
      {"Monday July 1,2024 1:30 PM GMT", 1719840600, {}},
      {"Tuesday December 31,2019 11:59:59 PM UTC", 1577836799, {}},
      {"Monday July 1,2024 12:30 AM GMT", 1719793800, {}},  // 00:30
      {"Monday July 1, 2024 1:30 AM GMT", 1719797400, {}},
      {"July 1,2024 1:30 AM GMT", 1719797400, {}},
      {"Monday, Jul 1,2024 01:30 GMT", 1719797400, {}},
      // Zones with an offset.
      {"Monday July 1,2024 1:30 AM GMT+02:00", 1719790200, {}},
      {"Monday July 1,2024 1:30 AM GMT+2", 1719790200, {}},
      {"Monday July 1,2024 1:30 AM +0530", 1719817200 - 2 * 330 * 60, {}},
      {"Monday July 1,2024 1:30 AM GMT-05:30", 1719817200, {}},
      // No zone: the wall clock as written.
      {"Monday July 1,2024 1:30 AM", {}, Data{2024, 7, 1, 1, 30, 0}},
      // What cannot be read gives nothing.
      {"", {}, {}},
      {"yesterday", {}, {}},
      {"Monday July 32,2024 1:30 AM GMT", {}, {}},
      {"Monday July 1,2024 13:30 PM GMT", {}, {}},
      {"Monday July 1,2024 1:30 AM CEST", {}, {}},
      {"Monday July 1,2024 1:30 AM GMT+25", {}, {}},
      {"Monday July 1 2024 1:30 AM GMT", {}, {}},
      {"Monday July 1,2024", {}, {}},
  };
  for (const Caso& c : casi) {
    const Lettura l = leggi_data_icloud(c.testo);
    EXPECT_EQ(l.istante, c.istante) << c.testo;
    if (c.muro) {
      EXPECT_EQ(l.data, c.muro) << c.testo;
    } else {
      EXPECT_EQ(l.data.has_value(), c.istante.has_value()) << c.testo;
    }
  }
}

constexpr const char* TESTA =
    "imgName,fileChecksum,favorite,hidden,deleted,originalCreationDate,viewCount,importDate\n";

TEST(Icloud, DettagliLettiOIgnorati) {
  prova::CartellaTemp t;
  struct Caso {
    const char* nome;
    std::string testo;
    bool letto;
  };
  const std::vector<Caso> casi = {
      {"whole",
       std::string(TESTA) +
           "IMG_1.JPG,abc,no,no,no,\"Monday July 1,2024 1:30 AM GMT\",0,\"Monday July 1,2024 "
           "1:31 AM GMT\"\r\nIMG_2.HEIC,def,no,no,yes,\"Monday July 1,2024 1:30 AM GMT\",0,x",
       true},
      {"columns in another order",
       "deleted,imgName,originalCreationDate\nno,IMG_1.JPG,\"Monday July 1,2024 1:30 AM GMT\"\n"
       "yes,IMG_2.HEIC,\n",
       true},
      {"no image name column", "name,deleted\nIMG_1.JPG,no\n", false},
      {"a quote left open", std::string(TESTA) + "IMG_1.JPG,\"abc,no,no,no,x,0,x\n", false},
      {"a field far too long", std::string(TESTA) + "IMG_1.JPG," + std::string(10'000, 'a'), false},
      {"empty", "", false},
  };
  for (const Caso& c : casi) {
    const fs::path f = t / "Photo Details.csv";
    prova::scrivi(f, c.testo);
    std::unordered_map<std::string, Lettura> righe;
    EXPECT_EQ(leggi_dettagli(f, righe), c.letto) << c.nome;
    if (!c.letto) {
      EXPECT_TRUE(righe.empty()) << c.nome;
      continue;
    }
    ASSERT_EQ(righe.size(), 2u) << c.nome;
    EXPECT_EQ(righe["IMG_1.JPG"].istante, 1719797400) << c.nome;
    EXPECT_FALSE(righe["IMG_1.JPG"].cestinato) << c.nome;
    EXPECT_TRUE(righe["IMG_2.HEIC"].cestinato) << c.nome;
  }
  std::unordered_map<std::string, Lettura> righe;
  EXPECT_FALSE(leggi_dettagli(t / "missing.csv", righe));
}

TEST(Icloud, SoloIFileDellaParte) {
  prova::CartellaTemp t;
  const fs::path uno = t / "iCloud Photos Part 1 of 2";
  const fs::path due = t / "iCloud Photos Part 2 of 2";
  prova::scrivi(
      uno / "Photos/Photo Details.csv",
      std::string(TESTA) + "IMG_1.JPG,a,no,no,no,\"Monday July 1,2024 1:30 AM GMT\",0,x\n");
  prova::scrivi(
      uno / "Photos/Photo Details-1.csv",
      std::string(TESTA) + "IMG_3.JPG,a,no,no,yes,\"Monday July 1,2024 1:30 AM GMT\",0,x\n");
  prova::scrivi(due / "Photos/Photo Details.csv", "broken \"");
  DettagliIcloud d;
  EXPECT_EQ(d.trova(uno / "Photos/IMG_1.JPG")->istante, 1719797400);
  EXPECT_TRUE(d.trova(uno / "Photos/IMG_3.JPG")->cestinato);
  // Another part's row, another folder, a damaged part: nothing.
  EXPECT_EQ(d.trova(due / "Photos/IMG_1.JPG"), std::nullopt);
  EXPECT_EQ(d.trova(uno / "Albums/IMG_1.JPG"), std::nullopt);
  EXPECT_EQ(d.trova(t / "Photos/IMG_1.JPG"), std::nullopt);
}

}  // namespace
}  // namespace kivora
