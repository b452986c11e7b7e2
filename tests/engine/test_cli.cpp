#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "kivora/versione.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::esegui;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

TEST(RigaDiComando, StampaEsatta) {
  CartellaTemp t;
  const std::string s = (t / "s").string();
  scrivi(t / "s/IMG_20230415.jpg", "a");
  scrivi(t / "s/noname.jpg", "bb");
  scrivi(t / "s/notes.txt", "left where it is");
  fs::create_symlink(t / "nowhere", t / "s/caf\xc3\xa9.jpg");
  fs::create_symlink(t / "nowhere", t / "s/\xff.jpg");

  const auto r =
      esegui(motore(), {"--source", s, "--dest", (t / "out").string(), "--no-place", "--preview"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex secondi("\n \"secondi\": [0-9]+\\.[0-9]+,\n");
  EXPECT_TRUE(std::regex_search(r.out, secondi)) << r.out;
  const std::string uscita = std::regex_replace(r.out, secondi, "\n \"secondi\": S,\n");
  const std::string cafe = s + "/caf\\u00e9.jpg";
  const std::string ff = s + "/\\ufffd.jpg";
  EXPECT_EQ(uscita,
            "     1  2023/04 - April\n"
            "     1  Unknown date\n"
            "{\n"
            " \"totale\": 4,\n"
            " \"esaminati\": 4,\n"
            " \"interrotto\": false,\n"
            " \"simulazione\": true,\n"
            " \"sposta\": false,\n"
            " \"conta\": {\n"
            "  \"gia_presenti\": 0,\n"
            "  \"data_nome\": 1,\n"
            "  \"byte_spazio\": 3,\n"
            "  \"ok\": 2,\n"
            "  \"byte_ok\": 3,\n"
            "  \"errori\": 2,\n"
            "  \"senza_data\": 1,\n"
            "  \"lasciati\": 1,\n"
            "  \"lasciati_non_media\": 1\n"
            " },\n"
            " \"errori\": [\n"
            "  [\n"
            "   \"" +
                cafe +
                "\",\n"
                "   \"No such file or directory: '" +
                cafe +
                "'\"\n"
                "  ],\n"
                "  [\n"
                "   \"" +
                ff +
                "\",\n"
                "   \"No such file or directory: '" +
                ff +
                "'\"\n"
                "  ]\n"
                " ],\n"
                " \"secondi\": S,\n"
                " \"lasciati_per_tipo\": {\n"
                "  \".txt\": 1\n"
                " },\n"
                " \"resoconto\": \"\"\n"
                "}\n");
  EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(RigaDiComando, StatiDiUscita) {
  CartellaTemp t;
  fs::create_directory(t / "s");
  const std::string s = (t / "s").string();
  const std::string d = (t / "out").string();
  const std::string manca = (t / "missing").string();
  struct Caso {
    const char* nome;
    std::vector<std::string> argomenti;
    int stato;
    std::string nell_errore;  // empty: nothing on the error stream
    std::string in_uscita;
  } casi[] = {
      {"help", {"--help"}, 0, "", "KIVORA engine"},
      {"version", {"--version"}, 0, "", "kivora-engine " + std::string(VERSIONE) + "\n"},
      {"no --dest", {"--source", s}, 2, "--dest", ""},
      {"a run without --source", {"--dest", d}, 2, "Usage:", ""},
      {"--source without a folder", {"--source", "--dest", d}, 2, "Usage:", ""},
      {"unknown --order", {"--source", s, "--dest", d, "--order", "date"}, 2, "--order", ""},
      {"unknown --detail", {"--source", s, "--dest", d, "--detail", "town"}, 2, "--detail", ""},
      {"missing source",
       {"--source", s, manca, "--dest", d, "--no-place"},
       1,
       "Error: Folder not found: " + manca + "\n",
       ""},
      {"undo without a log", {"--dest", d, "--undo"}, 1, "Error: No KIVORA log found in", ""},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto r = esegui(motore(), c.argomenti);
    EXPECT_EQ(r.stato, c.stato) << r.err;
    if (c.nell_errore.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.nell_errore), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find(c.in_uscita), std::string::npos) << r.out;
    if (c.stato != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_NE(esegui(motore(), {"--dest", d}).err.find("--source is required"), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "out"));
}

// A real move with the file's own time as its date, then the undo puts the
// files back and says how many.
TEST(RigaDiComando, SpostaConDataDelFileEAnnulla) {
  CartellaTemp t;
  scrivi(t / "s/photo.jpg", "p");
  prova::imposta_data(t / "s/photo.jpg", 2015, 3, 4);
  scrivi(t / "s/IMG_20200101.jpg", "q");
  const std::string d = (t / "out").string();

  const auto r = esegui(motore(), {"--source", (t / "s").string(), "--dest", d, "--no-place",
                                   "--move", "--use-file-date"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('{')),
            "     1  2015/03 - March\n     1  2020/01 - January\n");
  const auto j = riepilogo(r.out);
  EXPECT_EQ(j["sposta"], true);
  EXPECT_EQ(j["conta"]["data_file"], 1);
  EXPECT_TRUE(prova::elenco(t / "s").empty());

  const auto u = esegui(motore(), {"--dest", d, "--undo"});
  EXPECT_EQ(u.stato, 0) << u.err;
  EXPECT_EQ(u.out, "put back / failed: (2, 0)\n");
  EXPECT_EQ(prova::elenco(t / "s"), (std::vector<std::string>{"IMG_20200101.jpg", "photo.jpg"}));
}

// One source inside another lists the inner files once per source; copying,
// the second occurrence is a duplicate of the first one's copy.
TEST(RigaDiComando, SorgentiAnnidate) {
  CartellaTemp t;
  scrivi(t / "s/in/a.jpg", "a");
  const auto r = esegui(motore(), {"--source", (t / "s").string(), (t / "s/in").string(), "--dest",
                                   (t / "out").string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = riepilogo(r.out);
  EXPECT_EQ(j["totale"], 2);
  EXPECT_EQ(j["conta"]["doppioni"], 1);
  EXPECT_EQ(j["conta"]["ok"], 1);
}

}  // namespace
}  // namespace kivora
