// The real `kivora-engine` with its standard error on a terminal (a
// pseudo-terminal), and its bash completion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::scrivi;

struct SulTerminale {
  int stato = -1;
  std::string terminale;  // what reached the terminal: standard error only
  double secondi = 0;
};

// Runs the engine with standard error on a pseudo-terminal and standard
// output into /dev/null.
SulTerminale esegui_sul_terminale(const std::vector<std::string>& argomenti) {
  int principale = -1;
  const auto inizio = std::chrono::steady_clock::now();
  const pid_t pid = forkpty(&principale, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  if (pid == 0) {
    const int nulla = open("/dev/null", O_WRONLY);
    dup2(nulla, 1);
    std::vector<std::string> copia = argomenti;
    std::string nome = prova::motore().string();
    std::vector<char*> argv = {nome.data()};
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(nome.c_str(), argv.data());
    _exit(127);
  }
  SulTerminale r;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(principale, buf, sizeof buf);
    if (n > 0) {
      r.terminale.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended
    }
  }
  int stato = 0;
  waitpid(pid, &stato, 0);
  close(principale);
  r.secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
  r.stato = WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
  return r;
}

std::size_t quante(const std::string& testo, const std::string& parte) {
  std::size_t n = 0;
  for (auto i = testo.find(parte); i != std::string::npos; i = testo.find(parte, i + 1)) ++n;
  return n;
}

// A copy shows one progress line, redrawn in place at most ten times a
// second, cleared before the summary; --quiet shows nothing.
TEST(CliTerminale, AvanzamentoSuUnaRiga) {
  CartellaTemp t;
  constexpr int FILE = 200;
  for (int i = 0; i < FILE; ++i) {
    scrivi(t / "s" / ("IMG_20230415_" + std::to_string(100000 + i) + ".jpg"),
           std::string(20'000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  const std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                              (t / "out").string(), "--no-place"};
  const SulTerminale r = esegui_sul_terminale(argomenti);
  ASSERT_EQ(r.stato, 0) << r.terminale;
  const std::string& s = r.terminale;
  const auto pulita = s.rfind("\r\x1b[K");
  ASSERT_NE(pulita, std::string::npos) << s;
  const std::string avanzamento = s.substr(0, pulita);
  EXPECT_EQ(avanzamento.find('\n'), std::string::npos) << "one line only";
  EXPECT_EQ(avanzamento.rfind("\rLooking for photos and videos...\x1b[K", 0), 0u) << avanzamento;
  EXPECT_NE(avanzamento.find("\r200 of 200 files, 4 MB copied"), std::string::npos) << avanzamento;
  // Each drawing starts with a carriage return; the scan line, the first and
  // the last file may come on top of ten a second.
  const std::size_t disegni = quante(avanzamento, "\r");
  EXPECT_GE(disegni, 2u);
  EXPECT_LE(static_cast<double>(disegni), 10 * r.secondi + 3) << r.secondi << " s";
  EXPECT_EQ(s.substr(pulita + 4, s.find('\r', pulita + 4) - pulita - 4),
            "200 files were copied into " + (t / "out").string() + ".");

  auto quieto = argomenti;
  quieto.push_back("--quiet");
  fs::remove_all(t / "out");
  const SulTerminale q = esegui_sul_terminale(quieto);
  EXPECT_EQ(q.stato, 0);
  EXPECT_EQ(q.terminale, "");
}

// What bash offers after the words typed so far.
std::set<std::string> offerte(const fs::path& script, const std::vector<std::string>& parole) {
  std::string comando = "source '" + script.string() + "'; COMP_WORDS=(kivora-engine";
  for (const auto& p : parole) comando += " '" + p + "'";
  comando += "); COMP_CWORD=" + std::to_string(parole.size()) +
             "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _kivora_engine;"
             " printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto r = prova::esegui("/bin/bash", {"--norc", "--noprofile", "-c", comando});
  EXPECT_EQ(r.stato, 0) << r.err;
  std::set<std::string> s;
  std::istringstream in(r.out);
  for (std::string riga; std::getline(in, riga);) {
    if (!riga.empty()) s.insert(riga);
  }
  return s;
}

TEST(CliTerminale, CompletamentoBash) {
  const fs::path script = fs::path(KIVORA_SOURCE_DIR) / "engine/kivora-engine.bash";
  CartellaTemp t;
  fs::create_directories(t / "photos");
  fs::create_directories(t / "pictures");
  scrivi(t / "plan.txt", "");
  const std::string base = (t / "p").string();
  struct Caso {
    const char* nome;
    std::vector<std::string> parole;
    std::set<std::string> attese;
  } casi[] = {
      {"an option", {"--or"}, {"--order"}},
      {"--order values", {"--order", ""}, {"date-place", "place-date", "data-luogo", "luogo-data"}},
      {"--detail values", {"--detail", "c"}, {"city", "citta", "country"}},
      {"--dest takes a folder", {"--dest", base}, {base + "hotos", base + "ictures"}},
      {"--source takes folders until the next option",
       {"--source", (t / "photos").string(), base},
       {base + "hotos", base + "ictures"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(offerte(script, c.parole), c.attese);
  }

  // Every option of the program is offered: the help's option lines start
  // with them ("  -h,--help ...", "  --source TEXT ...").
  const auto tutte = offerte(script, {"--"});
  std::istringstream aiuto(prova::esegui(prova::motore(), {"--help"}).out);
  std::size_t viste = 0;
  for (std::string riga; std::getline(aiuto, riga);) {
    std::istringstream parole(riga);
    std::string prima;
    if (!(parole >> prima) || prima[0] != '-') continue;
    std::istringstream nomi(prima);
    for (std::string nome; std::getline(nomi, nome, ',');) {
      if (nome.rfind("--", 0) != 0) continue;
      ++viste;
      EXPECT_TRUE(tutte.count(nome)) << nome << " is not completed";
    }
  }
  EXPECT_GE(viste, 13u);
}

}  // namespace
}  // namespace kivora
