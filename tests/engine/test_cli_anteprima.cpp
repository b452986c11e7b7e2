// A preview foresees what the real run will meet, through the real
// `kivora-engine`: files it cannot read, folders a move cannot empty, a
// destination it cannot write, a disk too small. And a move out of a folder
// that will not let its files go leaves no copy behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::esegui;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

bool contiene(const std::string& testo, const std::string& parte) {
  return testo.find(parte) != std::string::npos;
}

// Files under `cartella` that are not the move log.
std::vector<std::string> media(const fs::path& cartella) {
  std::vector<std::string> r;
  for (const auto& f : prova::elenco(cartella)) {
    if (f != "_kivora_log.csv" && f != "_kivora_report.csv") r.push_back(f);
  }
  return r;
}

const char* const SETPRIV = "/usr/bin/setpriv";

// Runs the engine as the unprivileged user `nobody`, for whom permission bits
// count (root reads and writes anything).
// With a home folder of its own, where a move run keeps its record of moves.
prova::Esecuzione come_nessuno(std::vector<std::string> argomenti) {
  const fs::path casa = fs::path(std::getenv("HOME")) / "nobody";
  if (fs::create_directory(casa)) {
    EXPECT_EQ(::chown(casa.c_str(), 65534, 65534), 0);
  }
  argomenti.insert(argomenti.begin(), {"HOME=" + casa.string(), SETPRIV, "--reuid=65534",
                                       "--regid=65534", "--clear-groups", motore().string()});
  return esegui("/usr/bin/env", argomenti);
}

void a_nessuno(const fs::path& cartella) {
  ASSERT_EQ(::chown(cartella.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(cartella)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
}

// What a preview lists as failing is what the real run then fails on, with
// the same message; what the preview passes, the real run places.
TEST(CliAnteprima, ElencaCioCheLaCorsaNonPotraFare) {
  if (!fs::exists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  CartellaTemp t;
  fs::permissions(t.path(), fs::perms::all);  // nobody must get in
  struct Caso {
    const char* nome;
    bool sposta;
    std::function<void(const fs::path& s)> prepara;  // after the tree is nobody's
    std::vector<std::string> falliscono;             // relative to the source
    std::string messaggio;  // of each failure in the preview, {c} for the case's folder
    bool come_la_corsa;     // the real run words it alike
  } casi[] = {
      {"copy, an unreadable file",
       false,
       [](const fs::path& s) { fs::permissions(s / "b/IMG_20230415.jpg", fs::perms::none); },
       {"b/IMG_20230415.jpg"},
       "cannot open '{c}/src/b/IMG_20230415.jpg': Permission denied",
       true},
      {"move, an unreadable file leaves by a rename",
       true,
       [](const fs::path& s) { fs::permissions(s / "b/IMG_20230415.jpg", fs::perms::none); },
       {},
       "",
       true},
      {"move, a read-only folder",
       true,
       [](const fs::path& s) {
         fs::permissions(s / "b", fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"b/IMG_20230415.jpg", "b/empty.jpg"},
       "cannot move files out of the folder '{c}/src/b': Permission denied",
       true},
      {"copy, a read-only folder is fine",
       false,
       [](const fs::path& s) {
         fs::permissions(s / "b", fs::perms::owner_read | fs::perms::owner_exec);
       },
       {},
       "",
       true},
      {"a read-only folder in the destination",
       false,
       [](const fs::path& s) {
         fs::create_directories(s.parent_path() / "out/Unknown date");
         ASSERT_EQ(::chown((s.parent_path() / "out").c_str(), 65534, 65534), 0);
       },
       {"a.jpg", "b/empty.jpg"},
       "cannot write in the folder '{c}/out/Unknown date': Permission denied",
       false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path caso = t / c.nome;
    const fs::path s = caso / "src";
    scrivi(s / "a.jpg", "a");
    scrivi(s / "b/IMG_20230415.jpg", "b");
    scrivi(s / "b/empty.jpg", "");
    a_nessuno(caso);
    c.prepara(s);
    const std::vector<std::string> argomenti = {
        "--source", s.string(), "--dest", (caso / "out").string(), "--no-place", "--strict"};
    auto con = [&](std::vector<std::string> altri) {
      altri.insert(altri.begin(), argomenti.begin(), argomenti.end());
      if (c.sposta) altri.push_back("--move");
      return altri;
    };

    const auto anteprima = come_nessuno(con({"--preview"}));
    const auto corsa = come_nessuno(con({}));
    const int atteso = c.falliscono.empty() ? 0 : 3;
    EXPECT_EQ(anteprima.stato, atteso) << anteprima.err;
    EXPECT_EQ(corsa.stato, atteso) << corsa.err;
    EXPECT_EQ(anteprima.err, "");
    const auto ja = riepilogo(anteprima.out);
    const auto jc = riepilogo(corsa.out);
    ASSERT_FALSE(ja.is_null() || jc.is_null()) << anteprima.out << corsa.out;
    EXPECT_EQ(ja["conta"]["ok"], jc["conta"]["ok"]);
    if (c.come_la_corsa) {
      EXPECT_EQ(ja["errori"], jc["errori"]);
    }
    std::string messaggio = c.messaggio;
    if (const auto i = messaggio.find("{c}"); i != std::string::npos) {
      messaggio.replace(i, 3, caso.string());
    }
    auto falliti = [&](const nlohmann::json& j) {
      std::vector<std::string> f;
      for (const auto& e : j["errori"]) {
        f.push_back(fs::path(e[0].get<std::string>()).lexically_relative(s).string());
        if (&j == &ja) {
          EXPECT_EQ(e[1], messaggio);
        }
      }
      std::sort(f.begin(), f.end());
      return f;
    };
    EXPECT_EQ(falliti(ja), c.falliscono);
    EXPECT_EQ(falliti(jc), c.falliscono);
  }
}

// The preview's open test is made ahead of the run, on the readers that read
// the sidecars: over more files than they read ahead, the preview names the
// same files as the real run, in listing order and in the same words.
TEST(CliAnteprima, LaProvaDiAperturaInAnticipoComeLaCorsa) {
  if (!fs::exists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  CartellaTemp t;
  fs::permissions(t.path(), fs::perms::all);  // nobody must get in
  const fs::path s = t / "src";
  std::vector<std::string> chiusi;
  for (int i = 0; i < 300; ++i) {
    const std::string n = "IMG_" + std::to_string(1000 + i) + ".jpg";
    const fs::path album = s / "Google Photos" / ("Album " + std::to_string(i / 100));
    scrivi(album / n, "photo " + std::to_string(i));
    if (i % 2 == 0) {
      scrivi(album / (n + ".json"), R"({"photoTakenTime":{"timestamp":")" +
                                        std::to_string(1500000000 + i * 86400LL) + R"("}})");
    }
    if (i % 23 == 4) chiusi.push_back((album / n).string());
  }
  a_nessuno(t.path());
  for (const std::string& f : chiusi) fs::permissions(f, fs::perms::none);

  const auto con = [&](std::vector<std::string> altri) {
    altri.insert(altri.begin(),
                 {"--source", s.string(), "--dest", (t / "out").string(), "--no-place"});
    return come_nessuno(altri);
  };
  const auto anteprima = con({"--preview"});
  const auto corsa = con({});
  ASSERT_EQ(anteprima.stato, 0) << anteprima.err;
  ASSERT_EQ(corsa.stato, 0) << corsa.err;
  const auto ja = riepilogo(anteprima.out);
  const auto jc = riepilogo(corsa.out);
  ASSERT_EQ(ja["errori"].size(), chiusi.size()) << anteprima.out;
  for (std::size_t k = 0; k < chiusi.size(); ++k) {
    EXPECT_EQ(ja["errori"][k][0], chiusi[k]);
    EXPECT_EQ(ja["errori"][k][1], "cannot open '" + chiusi[k] + "': Permission denied");
  }
  EXPECT_EQ(ja["errori"], jc["errori"]);
  EXPECT_EQ(ja["conta"]["ok"], jc["conta"]["ok"]);
}

// A disk that tells no size at all (a tmpfs without a size reports no blocks,
// as some network shares do) has room unknown, not none: a note, never a
// warning, and --strict does not fail for it; the run does place the files.
TEST(CliAnteprima, SpazioIgnotoNonEMancante) {
  auto disco = prova::DiscoTemp::monta(0);
  if (!disco) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  CartellaTemp t;
  scrivi(t / "s/IMG_20230415.jpg", std::string(40'000, 'a'));
  const std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                              (*disco / "out").string(), "--no-place"};
  for (const char* severo : {"", "--strict"}) {
    SCOPED_TRACE(severo);
    auto con = argomenti;
    con.push_back("--preview");
    if (*severo != '\0') con.push_back(severo);
    const auto a = esegui(motore(), con);
    EXPECT_EQ(a.stato, 0) << a.err;
    EXPECT_TRUE(contiene(a.err, "Note: Free space unknown: ")) << a.err;
    EXPECT_TRUE(contiene(a.err, "need 41 KB")) << a.err;
    EXPECT_FALSE(contiene(a.err, "Warning")) << a.err;
  }
  auto con = argomenti;
  con.push_back("--strict");
  const auto r = esegui(motore(), con);
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(riepilogo(r.out)["conta"]["ok"], 1);
}

// A preview warns of what would stop the whole run; --strict makes it count.
TEST(CliAnteprima, AvvisaDiDestinazioneEDiscoInadatti) {
  CartellaTemp t;
  scrivi(t / "s/IMG_20230415.jpg", std::string(40'000, 'a'));
  scrivi(t / "s/IMG_20230416.jpg", std::string(40'000, 'b'));
  scrivi(t / "s/IMG_20230417.jpg", std::string(40'000, 'c'));
  struct Caso {
    const char* nome;
    std::uint64_t disco;
    bool sola_lettura;
    std::string avviso;
  } casi[] = {
      {"read-only disk", 1 << 20, true, "cannot be written to (Read-only file system)"},
      {"small disk", 64 << 10, false, "Not enough space: the files to copy need 123 KB"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    auto disco = prova::DiscoTemp::monta(c.disco);
    if (!disco) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
    if (c.sola_lettura) {
      ASSERT_EQ(::mount(nullptr, disco->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                0);
    }
    const std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                                (*disco / "out").string(), "--no-place"};
    auto con = [&](std::vector<std::string> altri) {
      altri.insert(altri.begin(), argomenti.begin(), argomenti.end());
      return altri;
    };
    const auto anteprima = esegui(motore(), con({"--preview"}));
    EXPECT_EQ(anteprima.stato, 0);
    EXPECT_TRUE(contiene(anteprima.err, "Warning: ")) << anteprima.err;
    EXPECT_TRUE(contiene(anteprima.err, c.avviso)) << anteprima.err;
    EXPECT_EQ(riepilogo(anteprima.out)["errori"], nlohmann::json::array());
    EXPECT_EQ(esegui(motore(), con({"--preview", "--strict"})).stato, 3);

    // The real run indeed cannot do it.
    const auto corsa = esegui(motore(), con({"--summary"}));
    if (c.sola_lettura) {
      EXPECT_EQ(corsa.stato, 1);
      EXPECT_TRUE(contiene(corsa.err, "Error: ")) << corsa.err;
    } else {
      EXPECT_EQ(corsa.stato, 0);
      const auto j = riepilogo(corsa.out);
      EXPECT_EQ(j["conta"]["disco_pieno"], 1);
      const int non_trattati = j["totale"].get<int>() - j["esaminati"].get<int>();
      EXPECT_GT(non_trattati, 0);
      EXPECT_TRUE(contiene(corsa.err, "Stopped: the destination's disk is full. " +
                                          std::to_string(non_trattati) + " of 3 files"))
          << corsa.err;
      EXPECT_EQ(esegui(motore(), con({"--strict"})).stato, 3);
    }
  }
}

// A move from a folder whose files cannot be removed (a locked card, mounted
// read-only; a file the system will not let go) copies nothing: every file
// stays in its source, nothing but the log's header lands in the destination,
// and the message names the source folder.
TEST(CliAnteprima, SpostaDaCartellaCheNonLasciaAndare) {
  CartellaTemp t;
  auto scheda = prova::DiscoTemp::monta(1 << 20);
  if (!scheda) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  const fs::path dcim = *scheda / "DCIM";
  scrivi(dcim / "IMG_20230415.jpg", "card");
  ASSERT_EQ(::mount(nullptr, scheda->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  const auto r = esegui(motore(), {"--source", dcim.string(), "--dest", (t / "out").string(),
                                   "--no-place", "--move"});
  EXPECT_EQ(r.stato, 0) << r.err;
  const auto j = riepilogo(r.out);
  ASSERT_EQ(j["errori"].size(), 1u) << r.out;
  EXPECT_EQ(j["errori"][0][1],
            "cannot move files out of the folder '" + dcim.string() + "': Read-only file system");
  EXPECT_EQ(media(t / "out"), std::vector<std::string>{});
  EXPECT_EQ(prova::leggi(t / "out/_kivora_log.csv"), "when,action,from,to,identical_to\r\n");
  EXPECT_EQ(prova::leggi(dcim / "IMG_20230415.jpg"), "card");

  // A file the system will not remove although its folder is writable is
  // found out only after its copy: the copy goes again.
  const fs::path s = t / "s";
  scrivi(s / "IMG_20230416.jpg", "fixed");
  if (esegui("/usr/bin/chattr", {"+i", (s / "IMG_20230416.jpg").string()}).stato != 0) {
    GTEST_SKIP() << "this file system has no immutable files";
  }
  auto altro = prova::DiscoTemp::monta(1 << 20);
  ASSERT_TRUE(altro);
  const auto r2 = esegui(motore(), {"--source", s.string(), "--dest", (*altro / "out").string(),
                                    "--no-place", "--move"});
  esegui("/usr/bin/chattr", {"-i", (s / "IMG_20230416.jpg").string()});
  EXPECT_EQ(r2.stato, 0) << r2.err;
  const auto j2 = riepilogo(r2.out);
  ASSERT_EQ(j2["errori"].size(), 1u) << r2.out;
  EXPECT_EQ(j2["errori"][0][1],
            "cannot move files out of the folder '" + s.string() + "': Operation not permitted");
  EXPECT_EQ(media(*altro / "out"), std::vector<std::string>{});
  EXPECT_EQ(prova::leggi(s / "IMG_20230416.jpg"), "fixed");
}

}  // namespace
}  // namespace kivora
