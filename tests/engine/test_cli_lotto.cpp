// The real kivora-engine placing files in batches: many files in one batch
// under a low limit on open files (each waiting copy holds its partial file
// open), and batches flushed and named while the next one copies.
#include <gtest/gtest.h>

#include <map>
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

// A real run of `s` into `out` in batches of `file` files.
prova::Esecuzione a_lotti(int file, const fs::path& s, const fs::path& out,
                          const std::vector<std::string>& altri = {}) {
  std::vector<std::string> argomenti{
      "--file-per-lotto", std::to_string(file), "--source",  s.string(),
      "--dest",           out.string(),         "--no-place"};
  argomenti.insert(argomenti.end(), altri.begin(), altri.end());
  return esegui(motore(), argomenti);
}

// The batch size is the tests' own: --help does not offer it.
TEST(Lotti, DimensioneSoloPerLeProve) {
  const auto aiuto = esegui(motore(), {"--help"});
  EXPECT_EQ(aiuto.stato, 0) << aiuto.err;
  EXPECT_EQ(aiuto.out.find("lotto"), std::string::npos) << aiuto.out;
}

TEST(Lotti, PiuCopieCheDescrittori) {
  CartellaTemp t;
  // Small files, each of its own size: all of them fit in one batch.
  const int n = 300;
  auto contenuto = [](int i) {
    return std::string(static_cast<std::size_t>(100 + i), static_cast<char>('a' + i % 26));
  };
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
  ASSERT_EQ(elenco(out).size(), static_cast<std::size_t>(n + 2));  // and the log and the report
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(leggi(out / "Unknown date" / (std::to_string(1000 + i) + ".jpg")), contenuto(i)) << i;
  }
}

// Batches of two files: each is flushed and named while the next one copies.
// Twins of files whose batch is still in flight are found all the same, and
// rows, names and counts come in listing order.
TEST(Lotti, IlLottoInVoloNonCambiaNulla) {
  CartellaTemp t;
  struct File {
    const char* nome;
    std::string dati;
    bool doppione;
  };
  const std::vector<File> files = {
      {"IMG_20200101_000001.jpg", std::string(3000, 'a'), false},
      {"IMG_20200101_000002.jpg", std::string(4000, 'b'), false},
      {"IMG_20200201_000003.jpg", std::string(3000, 'a'), true},  // twin of one in flight
      {"IMG_20200201_000004.jpg", std::string(5000, 'c'), false},
      {"IMG_20200301_000005.jpg", std::string(6000, 'd'), false},
      {"IMG_20200301_000006.jpg", std::string(5000, 'c'), true},  // twin of one in flight
      {"IMG_20200301_000007.jpg", std::string(7000, 'e'), false},
      {"IMG_20200401_000008.jpg", std::string(5000, 'x'), false},  // same size, other bytes
      {"IMG_20200401_000009.jpg", std::string(8000, 'f'), false},
      {"IMG_20200401_000010.jpg", std::string(4000, 'b'), true},  // twin of a placed one
  };
  for (const File& f : files) scrivi(t / "s" / f.nome, f.dati);
  const fs::path out = t / "out";
  const auto r = a_lotti(2, t / "s", out);
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), 7) << j.dump();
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
  const std::map<std::string, std::string> mesi = {
      {"01", "01 - January"}, {"02", "02 - February"}, {"03", "03 - March"}, {"04", "04 - April"}};
  std::vector<std::string> attesi;
  for (const File& f : files) {
    if (f.doppione) continue;
    attesi.emplace_back(f.nome);
    const fs::path dove = out / "2020" / mesi.at(std::string(f.nome).substr(8, 2)) / f.nome;
    EXPECT_EQ(leggi(dove), f.dati) << f.nome;
  }
  EXPECT_EQ(copiati, attesi);
  EXPECT_EQ(elenco(out).size(), attesi.size() + 2);  // and the log and the report
}

// A move from another disk in batches of two: each batch removes its sources
// on its own thread while the next one copies, and the undo, copying back
// across the disks, ends each move the same way. Every photo ends where it
// started, once.
TEST(Lotti, SpostamentoDaAltroDiscoEAnnullato) {
  auto disco = prova::DiscoTemp::monta(8 << 20);
  if (!disco) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  CartellaTemp t;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"IMG_20200101_000001.jpg", std::string(3000, 'a')},
      {"IMG_20200101_000002.jpg", std::string(4000, 'b')},
      {"IMG_20200201_000003.jpg", std::string(3000, 'a')},  // a twin: set aside
      {"IMG_20200201_000004.jpg", std::string(5000, 'c')},
      {"IMG_20200301_000005.jpg", std::string(6000, 'd')},
  };
  const fs::path s = *disco / "s";
  for (const auto& [nome, dati] : files) scrivi(s / nome, dati);
  const fs::path out = t / "out";
  const auto r = a_lotti(2, s, out, {"--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), 4) << j.dump();
  EXPECT_EQ(j["conta"]["doppioni"].get<int>(), 1) << j.dump();
  EXPECT_TRUE(j["errori"].empty()) << j["errori"].dump();
  EXPECT_TRUE(elenco(s).empty());

  const auto u = esegui(motore(), {"--dest", out.string(), "--undo"});
  ASSERT_EQ(u.stato, 0) << u.err;
  for (const auto& [nome, dati] : files) EXPECT_EQ(leggi(s / nome), dati) << nome;
  EXPECT_EQ(elenco(s).size(), files.size());
}

// Batches of one file, so that each name is given and its batch done before
// the next file is named. The same name from several folders still takes
// `_1`, `_2` in a folder the run made, whose names the run knows without
// asking the disk; in a folder that was there before, the disk is asked.
TEST(Lotti, NomiGiaDatiInUnaCartellaNuova) {
  CartellaTemp t;
  const fs::path out = t / "out";
  const fs::path febbraio = out / "2020" / "02 - February";
  scrivi(febbraio / "IMG_20200201_000001.jpg", "there before");
  const char* gennaio = "IMG_20200101_000001.jpg";
  scrivi(t / "s" / "a" / gennaio, std::string(100, 'a'));
  scrivi(t / "s" / "b" / gennaio, std::string(200, 'b'));
  scrivi(t / "s" / "c" / gennaio, std::string(300, 'c'));
  // Another name on a disk that tells case apart.
  scrivi(t / "s" / "d" / "img_20200101_000001.JPG", std::string(400, 'd'));
  scrivi(t / "s" / "e" / "IMG_20200201_000001.jpg", std::string(500, 'e'));
  const auto r = a_lotti(1, t / "s", out);
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), 5) << j.dump();
  EXPECT_TRUE(j["errori"].empty()) << j["errori"].dump();
  const fs::path in = out / "2020" / "01 - January";
  EXPECT_EQ(leggi(in / gennaio), std::string(100, 'a'));
  EXPECT_EQ(leggi(in / "IMG_20200101_000001_1.jpg"), std::string(200, 'b'));
  EXPECT_EQ(leggi(in / "IMG_20200101_000001_2.jpg"), std::string(300, 'c'));
  EXPECT_EQ(leggi(in / "img_20200101_000001.JPG"), std::string(400, 'd'));
  EXPECT_EQ(leggi(febbraio / "IMG_20200201_000001.jpg"), "there before");
  EXPECT_EQ(leggi(febbraio / "IMG_20200201_000001_1.jpg"), std::string(500, 'e'));
}

}  // namespace
}  // namespace kivora
