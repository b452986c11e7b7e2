// Move log: the undo query on a long log, writing rows, and an undo of many
// moves on one disk. Works in a fresh folder under the system's temporary
// folder and removes it at the end.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivora/registro.hpp"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

double secondi_da(Orologio::time_point inizio) {
  return std::chrono::duration<double>(Orologio::now() - inizio).count();
}

void crea_vuoto(const fs::path& p) { std::ofstream(p, std::ios::binary); }

std::string nome_file(std::size_t i) { return fmt::format("IMG_{:06}.jpg", i); }

// A typical row of a run: absolute paths of a few dozen bytes each.
std::string riga(std::string_view azione, std::size_t i, const fs::path& src,
                 const fs::path& dest) {
  return fmt::format(
      "2024-07-15T10:31:05,{},{}/Takeout/Photos from 2024/{},{}/2024/07 - July/"
      "Indonesia - Ubud/{},\r\n",
      azione, src.string(), nome_file(i), dest.string(), nome_file(i));
}

void interrogazione(const fs::path& base, std::size_t righe) {
  const fs::path dest = base / "query";
  fs::create_directories(dest);
  {
    std::ofstream f(dest / "_kivora_log.csv", std::ios::binary);
    f << "when,action,from,to,identical_to\r\n";
    for (std::size_t i = 0; i < righe; ++i) f << riga("COPIED", i, base, dest);
    f << riga("MOVED", righe, base, dest);
  }
  const auto byte = fs::file_size(dest / "_kivora_log.csv");
  std::vector<double> tempi;
  std::vector<double> cpu;
  for (int giro = 0; giro < 5; ++giro) {
    const auto inizio = Orologio::now();
    const std::clock_t cpu_inizio = std::clock();
    if (!kivora::si_puo_annullare(dest)) throw std::runtime_error("the MOVED row was not found");
    tempi.push_back(secondi_da(inizio));
    cpu.push_back(static_cast<double>(std::clock() - cpu_inizio) / CLOCKS_PER_SEC);
  }
  std::sort(tempi.begin(), tempi.end());
  std::sort(cpu.begin(), cpu.end());
  const double mediana = tempi[tempi.size() / 2];
  fmt::print(
      "si_puo_annullare: {} COPIED rows + 1 MOVED ({:.1f} MB): median {:.1f} ms of 5 "
      "({:.1f} ms of CPU), {:.0f} MB/s\n",
      righe, double(byte) / 1e6, mediana * 1e3, cpu[cpu.size() / 2] * 1e3,
      double(byte) / 1e6 / mediana);
  fs::remove_all(dest);
}

void scrittura(const fs::path& base, std::size_t righe) {
  const fs::path dest = base / "write";
  fs::create_directories(dest);
  kivora::Registro r;
  r.apri(dest);
  const fs::path da = base / "Takeout/Photos from 2024/IMG_000001.jpg";
  const fs::path a = dest / "2024/07 - July/Indonesia - Ubud/IMG_000001.jpg";
  const auto inizio = Orologio::now();
  // As a run writes them: batches of 256 rows, one write and one flush each.
  for (std::size_t i = 0; i < righe; ++i) {
    r.accoda(kivora::Azione::spostato, da, a);
    if (i % 256 == 255) r.scrivi();
  }
  r.scrivi();
  const double s = secondi_da(inizio);
  r.chiudi();
  fmt::print("accoda + scrivi: {} rows in batches of 256 in {:.3f} s, {:.0f} rows/s\n", righe, s,
             double(righe) / s);
  fs::remove_all(dest);
}

void annullamento(const fs::path& base, std::size_t file) {
  const fs::path src = base / "undo";
  const fs::path dest = src / "KIVORA Organized";
  constexpr std::size_t PER_CARTELLA = 500;
  fs::create_directories(dest);
  {
    std::ofstream log(dest.parent_path() / "log.tmp", std::ios::binary);
    log << "when,action,from,to,identical_to\r\n";
    for (std::size_t i = 0; i < file; ++i) {
      const std::size_t k = i / PER_CARTELLA;
      const fs::path cartella = dest / fmt::format("2024/{:02} - Month/Place {}", k % 12 + 1, k);
      const fs::path origine = src / fmt::format("Takeout/Album {}", k);
      if (i % PER_CARTELLA == 0) {
        fs::create_directories(cartella);
        fs::create_directories(origine);
      }
      crea_vuoto(cartella / nome_file(i));
      log << "2024-07-15T10:31:05,MOVED," << (origine / nome_file(i)).string() << ","
          << (cartella / nome_file(i)).string() << ",\r\n";
    }
  }
  fs::rename(dest.parent_path() / "log.tmp", dest / "_kivora_log.csv");
  sync();

  const auto inizio = Orologio::now();
  const std::clock_t cpu_inizio = std::clock();
  const auto [rimessi, falliti] = kivora::annulla(dest);
  const double s = secondi_da(inizio);
  const double cpu = static_cast<double>(std::clock() - cpu_inizio) / CLOCKS_PER_SEC;
  if (rimessi != file || falliti != 0) {
    throw std::runtime_error(fmt::format("put back {}, failed {}", rimessi, falliti));
  }
  fmt::print(
      "annulla: {} moves on one disk in {:.2f} s, {:.0f} files/s ({:.2f} s of CPU, "
      "{:.0f} files per CPU second)\n",
      file, s, double(file) / s, cpu, double(file) / cpu);
  fs::remove_all(src);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t righe = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t file = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  std::string modello = (fs::temp_directory_path() / "kivora-bench-registro-XXXXXX").string();
  if (mkdtemp(modello.data()) == nullptr) return 1;
  const fs::path base = modello;
  try {
    interrogazione(base, righe);
    scrittura(base, 100'000);
    annullamento(base, file);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_registro: {}\n", e.what());
    fs::remove_all(base);
    return 1;
  }
  fs::remove_all(base);
  return 0;
}
