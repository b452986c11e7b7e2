// Preview of a Takeout export through the real engine, and the sidecar search
// alone over a split export.
//
//   bench_sidecar [--files N] [--rounds R] [--engine PATH]... [--places] [--clocks]
//                 [--split] [--dir FOLDER] [--keep]
//
// Builds a Takeout export of N copies of the small sample JPEGs (default
// 20,000) with their sidecars, then runs `kivora-engine --preview` over it:
// the engine built beside this program, and every other engine given with
// --engine (an older build, say), in alternating rounds inside this one run.
// Reports medians of wall and CPU time, peak memory, the load average, and the
// system calls per file (perf or strace), all threads and the run's own.
// --clocks adds this build with --computer-time, to show what dating each
// sidecar's instant by the clock of its place costs.
// --split adds the older figures of the sidecar search alone over a
// 50,000-file export split in three parts.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.hpp"
#include "kivora/organizza.hpp"
#include "kivora/sidecar.hpp"

namespace fs = std::filesystem;
using namespace kivora;

namespace {

// CPU seconds (user and system) of this process so far.
double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double secondi_da(std::chrono::steady_clock::time_point inizio) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
}

// ---- the split export: the sidecar search alone ----

constexpr int ALBUM = 500;
constexpr int PER_ALBUM = 100;
constexpr int PARTI = 3;

fs::path album(const fs::path& radice, int parte, int a) {
  return radice / fmt::format("Takeout {}", parte) / "Google Foto" / fmt::format("Album {:03}", a);
}

// 50,000 media over 500 albums in three parts; a third of each album's media
// lie in another part than their sidecars.
std::vector<fs::path> prepara_divisa(const fs::path& radice) {
  std::vector<fs::path> media;
  for (int a = 0; a < ALBUM; ++a) {
    const int casa = a % PARTI + 1;
    const int altra = casa % PARTI + 1;
    fs::create_directories(album(radice, casa, a));
    fs::create_directories(album(radice, altra, a));
    for (int i = 0; i < PER_ALBUM; ++i) {
      const std::string n = fmt::format("IMG_{:05}", a * PER_ALBUM + i);
      std::string nome, json;
      switch (i % 5) {
        case 0:
          nome = n + ".jpg", json = n + ".jpg.supplemental-metadata.json";
          break;
        case 1:
          nome = n + ".jpg", json = n + ".jpg.json";
          break;
        case 2:
          nome = n + "(1).jpg", json = n + ".jpg.supplemental-metadata(1).json";
          break;
        case 3:
          nome = n + "-edited.jpg", json = n + ".jpg.supplemental-meta.json";
          break;
        default:
          nome = n + ".MOV", json = n + ".HEIC.supplemental-metadata.json";
          break;
      }
      const fs::path file = album(radice, i % 3 == 0 ? altra : casa, a) / nome;
      media.push_back(file);
      const int k = a * PER_ALBUM + i;
      corpus::scrivi(file, fmt::format("media {} {}", a, i) +
                               std::string(static_cast<std::size_t>(k * 7919 % 8192), 'x'));
      const long long t = 1500000000LL + k * 3600LL;
      corpus::scrivi(album(radice, casa, a) / json,
                     fmt::format(R"({{"title":"{}","creationTime":{{"timestamp":"{}"}},)"
                                 R"("photoTakenTime":{{"timestamp":"{}"}},)"
                                 R"("geoData":{{"latitude":-8.5,"longitude":115.26}}}})",
                                 nome, t + 60, t));
    }
  }
  return media;
}

void divisa(const fs::path& radice) {
  auto t0 = std::chrono::steady_clock::now();
  const std::vector<fs::path> media = prepara_divisa(radice);
  fmt::print("\n## Sidecar search alone: {} media, {} albums in {} parts ({:.1f} s to build)\n\n",
             media.size(), ALBUM, PARTI, secondi_da(t0));
  fmt::print(
      "| pass | found or dated | s | files/s | files per CPU second |\n|---|---|---|---|---|\n");
  for (int giro = 1; giro <= 3; ++giro) {
    t0 = std::chrono::steady_clock::now();
    const double c0 = cpu();
    IndiceJson indice;
    std::size_t n = 0;
    for (const fs::path& f : media) {
      const auto j = indice.trova(f);
      n += giro < 3 ? j.has_value() : j && leggi_json(*j).data.has_value();
    }
    const double s = secondi_da(t0), c = cpu() - c0;
    fmt::print("| {} | {} | {:.3f} | {:.0f} | {:.0f} |\n",
               giro < 3 ? fmt::format("trova, pass {}", giro) : "trova + leggi_json", n, s,
               double(media.size()) / s, double(media.size()) / c);
  }
}

// ---- the Takeout export through the engine ----

struct Motore {
  std::string nome;
  std::string percorso;
  std::vector<double> secondi, cpu;
  long picco_kb = 0;
  std::vector<std::string> opzioni{};
};

// System calls of one run of `argomenti`, all threads: counted by perf at the
// system-call tracepoint when it can, which barely slows the program, else
// under strace -f -c; -1 when neither works.
long chiamate(const std::vector<std::string>& argomenti, const fs::path& cartella) {
  const fs::path uscita = cartella / "chiamate.txt";
  std::vector<std::string> a = {"perf", "stat",          "-x,", "-e", "raw_syscalls:sys_enter",
                                "-o",   uscita.string(), "--"};
  a.insert(a.end(), argomenti.begin(), argomenti.end());
  if (corpus::esegui(a).stato == 0) {
    std::ifstream f(uscita);
    std::string riga;
    while (std::getline(f, riga)) {
      if (riga.find("raw_syscalls:sys_enter") != std::string::npos && !riga.empty() &&
          std::isdigit(static_cast<unsigned char>(riga[0])))
        return std::strtol(riga.c_str(), nullptr, 10);
    }
  }
  a = {"strace", "-f", "-c", "-o", uscita.string()};
  a.insert(a.end(), argomenti.begin(), argomenti.end());
  if (corpus::esegui(a).stato != 0) return -1;
  std::ifstream f(uscita);
  std::string riga;
  long totale = -1;
  while (std::getline(f, riga)) {
    if (riga.find(" total") == std::string::npos) continue;
    // "100.00    0.123456           1    123456      789 total": calls are the
    // fourth column.
    double pc = 0, s = 0;
    long us = 0, n = 0;
    if (std::sscanf(riga.c_str(), "%lf %lf %ld %ld", &pc, &s, &us, &n) == 4) totale = n;
  }
  return totale;
}

// System calls of one run of `argomenti` made on its main thread, the run's
// own, counted under strace -f; -1 without strace.
long chiamate_del_filo(const std::vector<std::string>& argomenti, const fs::path& cartella) {
  const fs::path uscita = cartella / "filo.txt";
  std::vector<std::string> a = {"strace", "-f", "-qq", "-o", uscita.string(), "--"};
  a.insert(a.end(), argomenti.begin(), argomenti.end());
  if (corpus::esegui(a).stato != 0) return -1;
  std::ifstream f(uscita);
  std::string riga;
  long principale = -1, n = 0;
  while (std::getline(f, riga)) {
    const long pid = std::strtol(riga.c_str(), nullptr, 10);
    if (principale < 0) principale = pid;
    // A call another thread interrupted is written twice, begun then resumed.
    if (pid == principale && riga.find("resumed>") == std::string::npos &&
        riga.find(" +++ ") == std::string::npos && riga.find(" --- ") == std::string::npos)
      ++n;
  }
  fs::remove(uscita);
  return n;
}

std::string carico() {
  std::ifstream f("/proc/loadavg");
  std::string uno, cinque;
  f >> uno >> cinque;
  return uno + " (5 min " + cinque + ")";
}

std::string proprio_motore() {
  const fs::path qui = fs::read_symlink("/proc/self/exe").parent_path();
  return (qui.parent_path() / "bin" / "kivora-engine").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20'000;
  int giri = 5;
  bool luoghi = false, split = false, tieni = false, orologi = false;
  fs::path cartella;
  std::vector<Motore> motori = {{"this build", proprio_motore(), {}, {}, 0}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool valore = i + 1 < argc;
    if (a == "--files" && valore) {
      n = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && valore) {
      giri = std::atoi(argv[++i]);
    } else if (a == "--engine" && valore) {
      motori.push_back({argv[i + 1], argv[i + 1], {}, {}, 0});
      ++i;
    } else if (a == "--dir" && valore) {
      cartella = argv[++i];
    } else if (a == "--places") {
      luoghi = true;
    } else if (a == "--clocks") {
      orologi = true;
    } else if (a == "--split") {
      split = true;
    } else if (a == "--keep") {
      tieni = true;
    } else {
      fmt::print(stderr,
                 "usage: bench_sidecar [--files N] [--rounds R] [--engine PATH]... [--places] "
                 "[--clocks] [--split] [--dir FOLDER] [--keep]\n");
      return 2;
    }
  }
  if (orologi) {
    motori.push_back(
        {"this build, --computer-time", proprio_motore(), {}, {}, 0, {"--computer-time"}});
  }
  // A folder given with --dir is the user's: only what this program puts in
  // it is removed at the end, never the folder itself.
  const bool propria = cartella.empty();
  if (cartella.empty()) {
    std::string modello = (fs::temp_directory_path() / "kivora-bench-sidecar-XXXXXX").string();
    if (::mkdtemp(modello.data()) == nullptr) return 1;
    cartella = modello;
  }

  auto t0 = std::chrono::steady_clock::now();
  const fs::path radice = cartella / "export";
  if (!fs::exists(radice / "Takeout")) corpus::crea_takeout(radice, n);
  fmt::print("# Takeout preview: {} photos with sidecars ({:.1f} s to build)\n\n", n,
             secondi_da(t0));

  const fs::path dest = cartella / "dest";
  auto argomenti = [&](const Motore& m) {
    std::vector<std::string> a = {m.percorso, "--source",    (radice / "Takeout").string(),
                                  "--dest",   dest.string(), "--preview"};
    if (!luoghi) a.push_back("--no-place");
    a.insert(a.end(), m.opzioni.begin(), m.opzioni.end());
    return a;
  };
  for (const Motore& m : motori) corpus::esegui(argomenti(m));  // warms the cache
  const std::string carico_prima = carico();
  for (int g = 0; g < giri; ++g) {
    // Alternate the order, so neither engine always runs right after the other.
    for (std::size_t k = 0; k < motori.size(); ++k) {
      Motore& m = motori[g % 2 == 0 ? k : motori.size() - 1 - k];
      const corpus::Tempi t = corpus::esegui(argomenti(m));
      if (t.stato != 0) {
        fmt::print(stderr, "{} ended with status {}\n", m.percorso, t.stato);
        return 1;
      }
      m.secondi.push_back(t.secondi);
      m.cpu.push_back(t.cpu);
      m.picco_kb = std::max(m.picco_kb, t.picco_kb);
    }
  }
  fmt::print(
      "{} rounds, {}; medians (wall range in brackets); load average {} before the "
      "rounds, {} after\n\n",
      giri, luoghi ? "places by city" : "--no-place", carico_prima, carico());
  fmt::print(
      "| engine | wall s | files/s | CPU s | files per CPU s | peak MB | system calls per file "
      "| on the run's thread |\n|---|---|---|---|---|---|---|---|\n");
  for (const Motore& m : motori) {
    const double s = corpus::mediana(m.secondi), c = corpus::mediana(m.cpu);
    const auto [minimo, massimo] = std::minmax_element(m.secondi.begin(), m.secondi.end());
    const long k = chiamate(argomenti(m), cartella);
    const long f = chiamate_del_filo(argomenti(m), cartella);
    const auto per_file = [&](long x) {
      return x < 0 ? "-" : fmt::format("{:.2f}", double(x) / double(n));
    };
    fmt::print("| {} | {:.3f} ({:.3f}–{:.3f}) | {:.0f} | {:.3f} | {:.0f} | {:.0f} | {} | {} |\n",
               m.nome, s, *minimo, *massimo, double(n) / s, c, double(n) / c,
               double(m.picco_kb) / 1024.0, per_file(k), per_file(f));
  }
  if (motori.size() > 1) {
    const double base = corpus::mediana(motori[0].secondi);
    for (std::size_t k = 1; k < motori.size(); ++k) {
      fmt::print("\nthis build / {}: {:.2f}x the wall time, {:.2f}x the CPU time\n", motori[k].nome,
                 base / corpus::mediana(motori[k].secondi),
                 corpus::mediana(motori[0].cpu) / corpus::mediana(motori[k].cpu));
    }
  }

  if (split) divisa(cartella / "split");
  if (!tieni && propria) fs::remove_all(cartella);
  if (!tieni && !propria) {
    for (const char* nome : {"export", "dest", "split", "chiamate.txt"}) {
      fs::remove_all(cartella / nome);
    }
  }
  return 0;
}
