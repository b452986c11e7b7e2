// Place lookup: loading the shipped list, fresh lookups and memo hits, and
// what dating a file's instant by the clock of its place adds per file.
// Usage: bench_luoghi [path of cities.csv]  (default: ../bin/cities.csv beside
// this program, where the build copies it)
#include <fmt/core.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include "kivora/fuso.hpp"
#include "kivora/luoghi.hpp"

using namespace kivora;
using Orologio = std::chrono::steady_clock;

namespace {

// CPU time of this thread: the machine is shared, and wall time counts the
// other processes' turns too.
double cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Tempo {
  Orologio::time_point muro = Orologio::now();
  double inizio_cpu = cpu();
  double secondi() const { return std::chrono::duration<double>(Orologio::now() - muro).count(); }
  double secondi_cpu() const { return cpu() - inizio_cpu; }
};

// Counts answers so that the compiler keeps every lookup.
std::size_t cerca_tutte(Luoghi& l, const std::vector<Posizione>& posizioni, int giri = 1) {
  std::size_t trovate = 0;
  for (int g = 0; g < giri; ++g) {
    for (const auto& p : posizioni) trovate += l.nome(p).has_value();
  }
  return trovate;
}

// The date of each position's instant in the clock of its place, as a run
// works it out for a file after its place folder; counts the dates.
std::size_t data_di_tutte(Luoghi& l, const std::vector<Posizione>& posizioni, int giri = 1) {
  std::size_t datate = 0;
  std::int64_t istante = 1'719'790'200;
  for (int g = 0; g < giri; ++g) {
    for (const auto& p : posizioni) {
      datate += data_del_luogo(istante, p, std::nullopt, l).has_value();
      istante += 3607;
    }
  }
  return datate;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path file =
      argc > 1 ? fs::path(argv[1]) : cartella_programma().parent_path() / "bin" / "cities.csv";
  fmt::print("list: {} ({:.1f} MB)\n", file.string(), double(fs::file_size(file)) / 1e6);

  std::vector<double> muro, processore;
  for (int i = 0; i < 7; ++i) {
    const Tempo t;
    Luoghi l(file, "citta");
    muro.push_back(t.secondi() * 1000);
    processore.push_back(t.secondi_cpu() * 1000);
  }
  std::sort(muro.begin(), muro.end());
  std::sort(processore.begin(), processore.end());
  fmt::print("load: median {:.1f} ms CPU ({:.1f} ms wall), best {:.1f} ms CPU (target <= 150 ms)\n",
             processore[3], muro[3], processore[0]);

  // Spots near real places: positions taken from the list itself, moved by a
  // few km, as photos are.
  std::vector<Posizione> citta;
  {
    Luoghi l(file, "citta");  // only to be sure the list loads
  }
  {
    std::ifstream f(file);
    std::string linea;
    std::getline(f, linea);
    while (std::getline(f, linea)) {
      const auto v1 = linea.find(',');
      const auto v2 = linea.find(',', v1 + 1);
      if (v1 == std::string::npos || v2 == std::string::npos) continue;
      citta.push_back({std::stod(linea.substr(0, v1)), std::stod(linea.substr(v1 + 1, v2 - v1))});
    }
  }
  std::mt19937_64 gen(1);
  std::normal_distribution<double> scarto(0, 0.05);
  std::uniform_real_distribution<double> u(0, 1);
  const std::size_t N = 400000;
  std::vector<Posizione> vicine, ovunque;
  for (std::size_t i = 0; i < N; ++i) {
    const Posizione& c = citta[gen() % citta.size()];
    vicine.push_back({std::clamp(c.lat + scarto(gen), -90.0, 90.0),
                      std::clamp(c.lon + scarto(gen), -180.0, 180.0)});
    ovunque.push_back({std::asin(u(gen) * 2 - 1) * 180 / 3.141592653589793, u(gen) * 360 - 180});
  }

  for (const auto& [nome, posizioni] :
       {std::pair{"near places", &vicine}, std::pair{"anywhere on the globe", &ovunque}}) {
    Luoghi l(file, "citta");
    const Tempo t;
    const std::size_t trovate = cerca_tutte(l, *posizioni);
    fmt::print(
        "fresh lookups, {}: {:.0f}/s CPU ({:.0f}/s wall; {} of {} named) (target >= "
        "200,000/s)\n",
        nome, double(posizioni->size()) / t.secondi_cpu(), double(posizioni->size()) / t.secondi(),
        trovate, posizioni->size());
  }

  {
    Luoghi l(file, "citta");
    const std::vector<Posizione> ripetute(vicine.begin(), vicine.begin() + 1000);
    cerca_tutte(l, ripetute);  // fill the memo
    const int giri = 5000;
    const Tempo t;
    const std::size_t trovate = cerca_tutte(l, ripetute, giri);
    const double n = static_cast<double>(ripetute.size()) * giri;
    fmt::print("memo hits: {:.0f}/s CPU ({:.0f}/s wall; {} named) (target >= 5,000,000/s)\n",
               n / t.secondi_cpu(), n / t.secondi(), trovate);
  }

  // The clock of the place: after `nome`, a run asks `zona` for the same
  // position (a memo hit) and converts the instant in that zone.
  {
    Luoghi l(file, "citta");
    const Tempo primo;
    data_del_luogo(0, vicine[0], std::nullopt, l);  // the system's zone list, read once
    fmt::print("first zone lookup (reads the system's list of zones): {:.1f} ms wall\n",
               primo.secondi() * 1000);
    cerca_tutte(l, vicine);
    const Tempo t;
    const std::size_t datate = data_di_tutte(l, vicine);
    fmt::print(
        "time zone of the place and the date in it, per file: {:.0f} ns CPU ({:.0f} ns wall; {} "
        "of {} dated)\n",
        t.secondi_cpu() * 1e9 / static_cast<double>(vicine.size()),
        t.secondi() * 1e9 / static_cast<double>(vicine.size()), datate, vicine.size());
    const std::vector<Posizione> viaggio(vicine.begin(), vicine.begin() + 1000);
    const int giri = 400;
    const Tempo v;
    data_di_tutte(l, viaggio, giri);
    fmt::print("the same over 1,000 places seen again and again: {:.0f} ns CPU per file\n",
               v.secondi_cpu() * 1e9 / static_cast<double>(viaggio.size() * giri));
  }
}
