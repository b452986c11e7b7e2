// The real kivora-engine placing files in batches: many files in one batch
// under a low limit on open files (each waiting copy holds its partial file
// open), and batches flushed and named while the next one copies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/csv.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::elenco;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::scrivi;

TEST(Lotti, PiuCopieCheDescrittori) {
  CartellaTemp t;
  // Small files, each of its own size: all of them fit in one batch.
  const int n = 300;
  auto contenuto = [](int i) { return std::string(100 + i, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < n; ++i) scrivi(t / "s" / (std::to_string(1000 + i) + ".jpg"), contenuto(i));
  const fs::path out = t / "out";
  // `ulimit -n` sets the hard limit too, so the engine cannot raise it.
  const auto r =
      esegui("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", motore().string(), "--source",
                         (t / "s").string(), "--dest", out.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), n) << j["errori"].dump();
  EXPECT_TRUE(j["errori"].empty()) << j["errori"].dump();
  ASSERT_EQ(elenco(out).size(), static_cast<std::size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(leggi(out / "Unknown date" / (std::to_string(1000 + i) + ".jpg")), contenuto(i)) << i;
  }
}

// A file above the size placed in a batch of its own sends the batch before
// it on its way, and is itself flushed and named while the next files copy.
// Twins of files whose batch is still in flight are found all the same, and
// rows, names and counts come in listing order.
TEST(Lotti, IlLottoInVoloNonCambiaNulla) {
  CartellaTemp t;
  const std::size_t grande = (std::size_t{16} << 20) + 1024;
  auto riempito = [](std::size_t n, char c) {
    std::string s(n, c);
    for (std::size_t k = 0; k < n; k += 4096) s[k] = static_cast<char>(k / 4096);
    return s;
  };
  struct File {
    const char* nome;
    std::string dati;
    bool doppione;
  };
  const std::vector<File> files = {
      {"IMG_20200101_000001.jpg", riempito(3000, 'a'), false},
      {"IMG_20200101_000002.jpg", riempito(4000, 'b'), false},
      {"IMG_20200201_000003.jpg", riempito(grande, 'c'), false},
      {"IMG_20200201_000004.jpg", riempito(grande, 'c'), true},  // twin of the one in flight
      {"IMG_20200301_000005.jpg", riempito(5000, 'd'), false},
      {"IMG_20200301_000006.jpg", riempito(grande + 1, 'e'), false},
      {"IMG_20200301_000007.jpg", riempito(6000, 'f'), false},
      {"IMG_20200401_000008.jpg", riempito(grande + 1, 'e'), true},  // twin of the one in flight
      {"IMG_20200401_000009.jpg", riempito(4000, 'b'), true},        // twin of a placed one
  };
  for (const File& f : files) scrivi(t / "s" / f.nome, f.dati);
  const fs::path out = t / "out";
  const auto r = esegui(motore(), {"--source", (t / "s").string(), "--dest", out.string(),
                                   "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), 6) << j.dump();
  EXPECT_EQ(j["conta"]["doppioni"].get<int>(), 3) << j.dump();
  EXPECT_TRUE(j["errori"].empty()) << j["errori"].dump();

  std::vector<csv::Riga> righe;
  ASSERT_TRUE(csv::leggi_righe(leggi(out / "_kivora_log.csv"), righe));
  std::vector<std::string> copiati;
  for (std::size_t k = 1; k < righe.size(); ++k) {
    ASSERT_EQ(righe[k].size(), 5U);
    EXPECT_EQ(righe[k][1], "COPIED");
    copiati.push_back(fs::path(righe[k][3]).filename().string());
  }
  std::vector<std::string> attesi;
  for (const File& f : files) {
    if (f.doppione) continue;
    attesi.emplace_back(f.nome);
    const std::string mese = std::string(f.nome).substr(8, 2);
    const char* cartella = mese == "01"   ? "01 - January"
                           : mese == "02" ? "02 - February"
                           : mese == "03" ? "03 - March"
                                          : "04 - April";
    EXPECT_TRUE(leggi(out / "2020" / cartella / f.nome) == f.dati) << f.nome;
  }
  EXPECT_EQ(copiati, attesi);
  EXPECT_EQ(elenco(out).size(), attesi.size() + 1);
}

}  // namespace
}  // namespace kivora
