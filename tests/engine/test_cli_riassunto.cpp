// What the command line tells a person on standard error, what --strict makes
// of it, what an undo says it could not do, and that running a command again
// changes nothing. Run in-process, as the program's `main` runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/riga_di_comando.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::scrivi;

struct Uscita {
  int stato;
  std::string out;
  std::string err;
};

Uscita esegui(const std::vector<std::string>& argomenti, bool terminale = false) {
  std::ostringstream out;
  std::ostringstream err;
  const int stato = riga_di_comando(argomenti, out, err, {.errori = terminale});
  return {stato, out.str(), err.str()};
}

std::vector<std::string> righe(const std::string& testo) {
  std::vector<std::string> r;
  std::istringstream in(testo);
  for (std::string riga; std::getline(in, riga);) r.push_back(riga);
  return r;
}

bool contiene(const std::string& testo, const std::string& parte) {
  return testo.find(parte) != std::string::npos;
}

TEST(CliRiassunto, QuandoSiVedeEComeEsce) {
  CartellaTemp t;
  const std::string s = (t / "s").string();
  scrivi(t / "s/IMG_20230415.jpg", "a");
  scrivi(t / "s/copy.jpg", "a");
  scrivi(t / "s/nodate.jpg", "n");
  for (int i = 0; i < 25; ++i) {
    fs::create_symlink(t / "nowhere", t / "s" / fmt::format("broken_{:02}.jpg", i));
  }
  struct Caso {
    const char* nome;
    bool terminale;
    std::vector<std::string> opzioni;
    bool riassunto;
    int stato;
  } casi[] = {
      {"a pipe", false, {}, false, 0},
      {"a pipe, --summary", false, {"--summary"}, true, 0},
      {"a terminal", true, {}, true, 0},
      {"a terminal, --quiet", true, {"--quiet"}, false, 0},
      {"a terminal, --quiet --summary", true, {"--quiet", "--summary"}, true, 0},
      {"--strict", false, {"--strict"}, false, 3},
  };
  std::string prima_uscita;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::string d = (t / c.nome).string();
    std::vector<std::string> argomenti = {"--source", s, "--dest", d, "--no-place"};
    argomenti.insert(argomenti.end(), c.opzioni.begin(), c.opzioni.end());
    const Uscita u = esegui(argomenti, c.terminale);
    EXPECT_EQ(u.stato, c.stato);
    // Standard output is the same whatever is shown beside it.
    const std::string uscita = std::regex_replace(
        std::regex_replace(u.out, std::regex("\"secondi\": [0-9.]+"), ""), std::regex(d), "D");
    if (prima_uscita.empty()) prima_uscita = uscita;
    EXPECT_EQ(uscita, prima_uscita);
    if (!c.riassunto) {
      EXPECT_EQ(u.err, "");
      continue;
    }
    // A terminal also got the progress line, cleared before the summary.
    const std::string err =
        u.err.substr(u.err.rfind("\x1b[K") == std::string::npos ? 0 : u.err.rfind("\x1b[K") + 3);
    const auto r = righe(err);
    ASSERT_EQ(r.size(), 4u + 20u + 2u) << err;
    EXPECT_EQ(r[0], "2 files were copied into " + d + ".");
    EXPECT_EQ(r[1], "1 exact duplicate of files already placed was skipped; it stays where it is.");
    EXPECT_EQ(r[2], "1 file has no date (\"Unknown date\").");
    EXPECT_EQ(r[3], "Warning: 25 files failed:");
    EXPECT_EQ(r[4],
              "  " + s + "/broken_00.jpg: No such file or directory: '" + s + "/broken_00.jpg'");
    EXPECT_EQ(r[24], "  and 5 more");
    EXPECT_EQ(r[25],
              "The list of every file and its outcome: " + d + "/" + std::string(FILE_RESOCONTO));
  }
}

// A disk that fills says so, with how many files were never handled.
TEST(CliRiassunto, DiscoPieno) {
  CartellaTemp t;
  auto disco = prova::DiscoTemp::monta(64 << 10);
  if (!disco) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  for (int i = 0; i < 5; ++i) {
    scrivi(t / "s" / fmt::format("IMG_2023041{}.jpg", i), std::string(30'000, char('a' + i)));
  }
  const std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                              (*disco / "out").string(), "--no-place"};
  auto con = [&](const char* opzione) {
    auto a = argomenti;
    a.push_back(opzione);
    return a;
  };
  const Uscita u = esegui(con("--summary"));
  EXPECT_EQ(u.stato, 0);
  const auto j = prova::riepilogo(u.out);
  ASSERT_EQ(j["conta"]["disco_pieno"], 1);
  const int mancano = j["totale"].get<int>() - j["esaminati"].get<int>();
  EXPECT_GT(mancano, 0);
  EXPECT_TRUE(contiene(u.err, fmt::format("Stopped: the destination's disk is full. {} of 5 files "
                                          "were not handled; free up some space and run the "
                                          "same command again to continue.\n",
                                          mancano)))
      << u.err;
  EXPECT_FALSE(contiene(u.err, "Warning"));
  EXPECT_EQ(esegui(con("--strict")).stato, 3);
}

// Undo names each entry it could not put back and why; and says so when
// the log holds copies only.
TEST(CliRiassunto, AnnullaDiceCosaNonHaRimesso) {
  CartellaTemp t;
  const std::string s = (t / "s").string();
  const std::string d = (t / "out").string();
  for (const char* nome : {"a.jpg", "b.jpg", "c.jpg"}) scrivi(t / "s" / nome, nome);
  ASSERT_EQ(esegui({"--source", s, "--dest", d, "--no-place", "--move"}).stato, 0);
  fs::remove(t / "out/Unknown date/a.jpg");
  scrivi(t / "s/b.jpg", "a new b");

  const Uscita u = esegui({"--dest", d, "--undo", "--strict"});
  EXPECT_EQ(u.stato, 3);
  EXPECT_EQ(u.out, "put back / failed: (1, 2)\n");
  EXPECT_EQ(u.err,
            "Warning: 2 files could not be put back; their entries stay in the log, and the next "
            "undo tries again:\n  " +
                d + "/Unknown date/b.jpg: another file stands at its old place " + s +
                "/b.jpg\n  " + d + "/Unknown date/a.jpg: it is no longer in the destination\n");
  EXPECT_EQ(prova::leggi(t / "s/c.jpg"), "c.jpg");
  EXPECT_EQ(esegui({"--dest", d, "--undo"}).stato, 0);

  scrivi(t / "s2/d.jpg", "d");
  scrivi(t / "s2/e.jpg", "e");
  const std::string d2 = (t / "out2").string();
  ASSERT_EQ(esegui({"--source", (t / "s2").string(), "--dest", d2, "--no-place"}).stato, 0);
  const Uscita copie = esegui({"--dest", d2, "--undo", "--strict", "--summary"});
  EXPECT_EQ(copie.stato, 0);
  EXPECT_EQ(copie.out, "put back / failed: (0, 0)\n");
  EXPECT_EQ(copie.err, "The log in " + d2 +
                           " holds only copies (2), which Undo does not reverse: their originals "
                           "never moved. Nothing was put back.\n");
}

// Every regular file under `cartella` with its content.
// Every file under `cartella` with its content, but the report of the last
// run, which each run writes anew.
std::map<std::string, std::string> albero(const fs::path& cartella) {
  std::map<std::string, std::string> a;
  for (const auto& f : prova::elenco(cartella)) {
    if (fs::path(f).filename() != FILE_RESOCONTO) a[f] = prova::leggi(cartella / f);
  }
  return a;
}

// The same command run twice leaves everything as the first run left it,
// empty files included: an empty file repeats an empty file already placed
// under its name, even when that name got a number.
TEST(CliRiassunto, RieseguireNonCambiaNulla) {
  for (const bool sposta : {false, true}) {
    SCOPED_TRACE(sposta ? "move" : "copy");
    CartellaTemp t;
    scrivi(t / "s1/IMG_20230415_101500.jpg", "dated");
    scrivi(t / "s1/sub/again.jpg", "dated");  // a duplicate of the first
    scrivi(t / "s1/z.jpg", "zz");
    scrivi(t / "s1/empty.jpg", "");
    scrivi(t / "s1/clip", std::string("\0\0\0\x10"
                                      "ftypisom\0\0\0\0",
                                      16));
    scrivi(t / "s1/takeout/photo.jpg", "sidecar dated");
    scrivi(t / "s1/takeout/photo.jpg.json", R"({"photoTakenTime":{"timestamp":"1563192000"}})");
    scrivi(t / "s2/z.jpg", "");  // bound for the same folder as s1/z.jpg: becomes z_1.jpg
    scrivi(t / "s2/empty.jpg", "");
    scrivi(t / "s2/IMG_20230415_101500.jpg", "same name, other content");
    std::vector<std::string> argomenti = {"--source", (t / "s1").string(),  (t / "s2").string(),
                                          "--dest",   (t / "out").string(), "--no-place"};
    if (sposta) argomenti.push_back("--move");

    ASSERT_EQ(esegui(argomenti).stato, 0);
    const auto dopo_la_prima = albero(t.path());
    EXPECT_TRUE(dopo_la_prima.count("out/Unknown date/z_1.jpg"))
        << testing::PrintToString(dopo_la_prima);
    EXPECT_TRUE(dopo_la_prima.count("out/Unknown date/empty.jpg"));
    const Uscita seconda = esegui(argomenti);
    ASSERT_EQ(seconda.stato, 0);
    EXPECT_FALSE(contiene(seconda.out, "\"ok\"")) << seconda.out;
    EXPECT_EQ(albero(t.path()), dopo_la_prima);
  }
}

}  // namespace
}  // namespace kivora
