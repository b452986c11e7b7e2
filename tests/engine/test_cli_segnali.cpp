// The real kivora-engine stopped by signals, and two runs on one destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/nomi_disco.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::DiscoTemp;
using prova::elenco;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

// The engine started in the background, printing into files.
class Sfondo {
 public:
  Sfondo(const std::vector<std::string>& argomenti, const fs::path& cartella)
      : out_(cartella / "out.txt"), err_(cartella / "err.txt") {
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::string nome = motore().string();
      std::vector<std::string> copia = argomenti;
      std::vector<char*> argv{nome.data()};
      for (auto& a : copia) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(nome.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Sfondo() {
    if (pid_ > 0 && !finito_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void segnala(int s) const { kill(pid_, s); }
  // The exit status, 128 + the signal when one ended it.
  int aspetta() {
    int stato = 0;
    waitpid(pid_, &stato, 0);
    finito_ = true;
    return WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
  }
  std::string out() const { return leggi(out_); }
  std::string err() const { return leggi(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool finito_ = false;
};

// Waits until some partial file stands under `cartella`, that is, until a
// copy is under way there.
bool aspetta_parziale(const fs::path& cartella) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < fine) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cartella, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Not the short-lived probe of how the disk compares names, which comes first.
      const std::string nome = it->path().filename().string();
      if (nome.ends_with(SUFFISSO_PARZIALE) && !nome.starts_with(PREFISSO_SONDA)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A large first file, so that a copy is under way long enough to be caught,
// and a few small ones after it. Returns each file's name and content.
std::vector<std::pair<std::string, std::string>> sorgenti(const fs::path& s) {
  std::vector<std::pair<std::string, std::string>> file;
  std::string grande(96 << 20, '\0');
  for (std::size_t i = 0; i < grande.size(); i += 4096) grande[i] = static_cast<char>(i >> 12);
  file.emplace_back("a_big.jpg", std::move(grande));
  for (std::size_t i = 0; i < 3; ++i)
    file.emplace_back("b" + std::to_string(i) + ".jpg", std::string(100 + i, 'b'));
  for (const auto& [nome, dati] : file) scrivi(s / nome, dati);
  return file;
}

// Every file under `dest` but the log is one of the originals, whole.
void tutti_interi(const fs::path& dest,
                  const std::vector<std::pair<std::string, std::string>>& file) {
  for (const std::string& rel : elenco(dest)) {
    if (rel == FILE_REGISTRO || rel == FILE_RESOCONTO) continue;
    const std::string nome = fs::path(rel).filename().string();
    bool trovato = false;
    for (const auto& [n, dati] : file) {
      if (n == nome) {
        trovato = true;
        EXPECT_TRUE(leggi(dest / rel) == dati) << rel << " is not whole";
      }
    }
    EXPECT_TRUE(trovato) << rel;
  }
}

TEST(Segnali, CtrlCDuringACopyStopsCleanly) {
  CartellaTemp t;
  const auto file = sorgenti(t / "s");
  Sfondo corsa({"--source", (t / "s").string(), "--dest", (t / "out").string(), "--no-place"},
               t.path());
  ASSERT_TRUE(aspetta_parziale(t / "out"));
  corsa.segnala(SIGINT);
  corsa.segnala(SIGINT);  // ignored while the run winds down
  EXPECT_EQ(corsa.aspetta(), 130) << corsa.err();
  const auto j = riepilogo(corsa.out());
  EXPECT_TRUE(j["interrotto"].get<bool>());
  EXPECT_LT(j["esaminati"].get<int>(), 4);
  for (const std::string& rel : elenco(t / "out"))
    EXPECT_FALSE(rel.ends_with(SUFFISSO_PARZIALE)) << rel;
  EXPECT_EQ(elenco(t / "out").size(), j["conta"]["ok"].get<std::size_t>() + 2);
  tutti_interi(t / "out", file);
}

TEST(Segnali, TermDuringAMoveToAnotherDiskThenUndo) {
  auto disco = DiscoTemp::monta(std::uint64_t{256} << 20);
  if (!disco) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  CartellaTemp t;
  const auto file = sorgenti(t / "s");
  const fs::path dest = *disco / "out";
  Sfondo corsa({"--source", (t / "s").string(), "--dest", dest.string(), "--no-place", "--move"},
               t.path());
  ASSERT_TRUE(aspetta_parziale(dest));
  corsa.segnala(SIGTERM);
  EXPECT_EQ(corsa.aspetta(), 128 + SIGTERM) << corsa.err();
  EXPECT_TRUE(riepilogo(corsa.out())["interrotto"].get<bool>());

  const auto r = esegui(motore(), {"--dest", dest.string(), "--undo"});
  EXPECT_EQ(r.stato, 0) << r.err;
  for (const auto& [nome, dati] : file) EXPECT_TRUE(leggi(t / "s" / nome) == dati) << nome;
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
}

// While one run holds the destination, a second run and an undo are refused
// at once and change nothing; a preview works beside it.
TEST(Segnali, OneRunPerDestination) {
  CartellaTemp t;
  const auto file = sorgenti(t / "s");
  scrivi(t / "s2/c.jpg", "c");
  const std::string out = (t / "out").string();
  Sfondo prima({"--source", (t / "s").string(), "--dest", out, "--no-place"}, t.path());
  ASSERT_TRUE(aspetta_parziale(t / "out"));
  prima.segnala(SIGSTOP);
  const auto in_corso = elenco(t / "out");
  const std::string log = leggi(t / "out" / FILE_REGISTRO);

  const std::string rifiuto = "Error: another KIVORA run is using this destination\n";
  for (const std::vector<std::string>& argomenti :
       {std::vector<std::string>{"--source", (t / "s2").string(), "--dest", out, "--no-place",
                                 "--move"},
        std::vector<std::string>{"--dest", out, "--undo"}}) {
    const auto r = esegui(motore(), argomenti);
    EXPECT_EQ(r.stato, 1);
    EXPECT_EQ(r.err, rifiuto);
    EXPECT_EQ(elenco(t / "out"), in_corso);
    EXPECT_EQ(leggi(t / "out" / FILE_REGISTRO), log);
  }
  EXPECT_TRUE(fs::exists(t / "s2/c.jpg"));
  const auto anteprima =
      esegui(motore(), {"--source", (t / "s2").string(), "--dest", out, "--no-place", "--preview"});
  EXPECT_EQ(anteprima.stato, 0) << anteprima.err;

  prima.segnala(SIGCONT);
  EXPECT_EQ(prima.aspetta(), 0) << prima.err();
  EXPECT_EQ(riepilogo(prima.out())["conta"]["ok"].get<int>(), 4);
  tutti_interi(t / "out", file);
}

// Partial files under `cartella`.
std::vector<std::string> parziali(const fs::path& cartella) {
  std::vector<std::string> r;
  for (const std::string& f : elenco(cartella)) {
    if (f.ends_with(SUFFISSO_PARZIALE) &&
        !fs::path(f).filename().string().starts_with(PREFISSO_SONDA)) {
      r.push_back(f);
    }
  }
  return r;
}

// Two runs at once into nested destinations, either way round: the one that
// starts second takes away no partial file of the one in flight, whose copies
// all get their names when it goes on.
TEST(Segnali, NestedDestinationsAtOnce) {
  for (const bool dentro_prima : {true, false}) {
    SCOPED_TRACE(dentro_prima ? "the inner run first" : "the outer run first");
    CartellaTemp t;
    // Dated 2024, so that the outer run's copies go inside the inner run's
    // destination.
    std::vector<std::pair<std::string, std::string>> file;
    for (const auto& [nome, dati] : sorgenti(t / "tmp")) {
      file.emplace_back("IMG_20240105_" + nome, dati);
      scrivi(t / "s" / file.back().first, dati);
    }
    scrivi(t / "s2/IMG_20230401_0001.jpg", "c");
    const fs::path esterna = t / "D";
    const fs::path interna = t / "D" / "2024";
    fs::create_directories(interna);
    const fs::path sua = dentro_prima ? interna : esterna;
    const fs::path altra = dentro_prima ? esterna : interna;
    Sfondo prima({"--source", (t / "s").string(), "--dest", sua.string(), "--no-place"}, t.path());
    ASSERT_TRUE(aspetta_parziale(sua));
    prima.segnala(SIGSTOP);
    const std::vector<std::string> in_volo = parziali(sua);
    ASSERT_FALSE(in_volo.empty());

    const auto seconda =
        esegui(motore(), {"--source", (t / "s2").string(), "--dest", altra.string(), "--no-place"});
    EXPECT_EQ(seconda.stato, 0) << seconda.err;
    EXPECT_EQ(riepilogo(seconda.out)["conta"]["ok"].get<int>(), 1);
    EXPECT_EQ(parziali(sua), in_volo);

    prima.segnala(SIGCONT);
    EXPECT_EQ(prima.aspetta(), 0) << prima.err();
    const nlohmann::json j = riepilogo(prima.out());
    EXPECT_EQ(j["conta"]["ok"].get<int>(), 4) << j.dump();
    for (const auto& [nome, dati] : file) {
      EXPECT_EQ(leggi(sua / "2024" / "01 - January" / nome), dati) << nome;
    }
  }
}

// A crash tore the last row inside an open quote; the next run and its undo
// work as if it had never been written.
TEST(Segnali, TornLastRowThenRunThenUndo) {
  CartellaTemp t;
  scrivi(t / "s/x.jpg", "x");
  scrivi(t / "s/y.jpg", "yy");
  const std::string intestazione = "when,action,from,to,identical_to\r\n";
  scrivi(t / "out" / FILE_REGISTRO, intestazione + "2026-01-01T00:00:00,MOVED,\"/s/torn, na");
  const std::string out = (t / "out").string();
  auto r =
      esegui(motore(), {"--source", (t / "s").string(), "--dest", out, "--no-place", "--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(elenco(t / "s"), std::vector<std::string>{});
  r = esegui(motore(), {"--dest", out, "--undo"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(r.out, "put back / failed: (2, 0)\n");
  EXPECT_EQ(leggi(t / "s/x.jpg"), "x");
  EXPECT_EQ(leggi(t / "s/y.jpg"), "yy");
  EXPECT_EQ(leggi(t / "out" / FILE_REGISTRO), intestazione);
}

}  // namespace
}  // namespace kivora
