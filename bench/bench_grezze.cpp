// A preview of RAW photos beside one of as many JPEGs: the same EXIF block in
// each (date, GPS), every RAW kind in turn, files of about 24 MB whose image
// data is a hole, sizes all different so that no file is a duplicate
// candidate. Both trees are previewed by `organizza` in alternating rounds,
// from memory and with every file dropped from memory first, the best round
// of each kept, and the ratios printed. Then the EXIF reader alone, kind by
// kind, beside the library alone opening each file by its path; and, for one
// file of each kind dropped from memory first, how much of it a reading
// brings in.
//
//   bench_grezze [--files N] [--rounds R] [--dir FOLDER]
//                (defaults 1,000 of each, 5 rounds, /var/tmp/kivora-bench-grezze)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foto_grezze.hpp"
#include "in_memoria.hpp"
#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "kivora/organizza.hpp"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t DIMENSIONE = 24'000'000;

// Writes `testa` and makes the file `dimensione` bytes long with a hole.
void scrivi_rado(const fs::path& file, const std::string& testa, std::uint64_t dimensione) {
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(testa.data(), static_cast<std::streamsize>(testa.size()));
  }
  fs::resize_file(file, std::max<std::uint64_t>(dimensione, testa.size()));
}

// A camera JPEG's start: the same EXIF block as the RAW files, in APP1, then
// a frame header and the start of the scan.
std::string jpeg(const kivora::prova::Grezza& g) {
  const kivora::prova::ScrittoreTiff t(false);
  std::vector<kivora::prova::VoceTiff> ifd0 = {t.ascii(271, "Maker"), t.ascii(272, g.modello),
                                               t.ascii(306, g.data_ifd0)};
  std::vector<kivora::prova::VoceTiff> exif = {t.ascii(36867, g.data), t.ascii(36868, g.data)};
  std::vector<kivora::prova::VoceTiff> gps = {t.ascii(1, "N"), t.gradi(2, g.gps->first),
                                              t.ascii(3, "E"), t.gradi(4, g.gps->second)};
  const std::string app1 = std::string("Exif\0\0", 6) + t.blocco(42, "", ifd0, exif, gps);
  const std::size_t n = app1.size() + 2;
  const std::string sof("\xFF\xC0\x00\x0B\x08\x0F\xA0\x0B\xB8\x01\x01\x11\x00", 13);
  const std::string sos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return std::string("\xFF\xD8\xFF\xE1", 4) + char(n >> 8) + char(n & 0xFF) + app1 + sof + sos +
         kivora::prova::ScrittoreTiff::immagine_di(4096);
}

// The two trees: `n` RAW files of every kind in turn, `n` JPEGs.
void prepara(const fs::path& grezze, const fs::path& jpeg_dir, int n) {
  fs::create_directories(grezze);
  fs::create_directories(jpeg_dir);
  const auto& tipi = kivora::prova::tipi_grezzi();
  for (int i = 0; i < n; ++i) {
    kivora::prova::Grezza g;
    g.gps = std::pair{41.9028, 12.4964};
    g.modello = "Model " + std::to_string(i);
    g.immagine = 0;
    const std::string_view est = tipi[static_cast<std::size_t>(i) % tipi.size()];
    const std::string nome = "IMG_" + std::to_string(10000 + i);
    // Sizes differ by 4 KiB steps, two files never alike.
    const std::uint64_t misura = DIMENSIONE + 4096 * static_cast<std::uint64_t>(i);
    scrivi_rado(grezze / (nome + std::string(est)), kivora::prova::foto_grezza(est, g), misura);
    scrivi_rado(jpeg_dir / (nome + ".jpg"), jpeg(g), misura + 1);
  }
}

double anteprima(const fs::path& albero, const fs::path& dest, int n) {
  const auto t0 = Orologio::now();
  const kivora::Esito e = kivora::organizza({albero}, dest, {.simulazione = true});
  const double s = std::chrono::duration<double>(Orologio::now() - t0).count();
  const std::uint64_t datati = e.conta["data_metadati"];
  if (e.totale != static_cast<std::size_t>(n) || datati != static_cast<std::uint64_t>(n)) {
    std::fprintf(stderr, "%s: %zu files, %llu dated\n", albero.c_str(), e.totale,
                 static_cast<unsigned long long>(datati));
    std::exit(1);
  }
  return n / s;
}

// Drops every file of `albero` from memory (their data is on the disk).
void dimentica(const fs::path& albero) {
  for (const auto& v : fs::directory_iterator(albero)) kivora::prova::togli_dalla_memoria(v.path());
}

// The bytes of `file` held in memory after it was dropped and read once.
std::uint64_t portati_in_memoria(const fs::path& file) {
  kivora::prova::togli_dalla_memoria(file);
  (void)kivora::leggi_exif(file);
  return kivora::prova::in_memoria(file);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 1000;
  int giri = 5;
  fs::path radice = "/var/tmp/kivora-bench-grezze";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) n = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) giri = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) radice = argv[i + 1];
  }
  fs::remove_all(radice);
  const fs::path grezze = radice / "raw";
  const fs::path jpeg_dir = radice / "jpeg";
  prepara(grezze, jpeg_dir, n);

  double migliore_grezze = 0, migliore_jpeg = 0, freddo_grezze = 0, freddo_jpeg = 0;
  for (int g = 0; g < giri; ++g) {
    migliore_jpeg = std::max(migliore_jpeg, anteprima(jpeg_dir, radice / "dest", n));
    migliore_grezze = std::max(migliore_grezze, anteprima(grezze, radice / "dest", n));
    dimentica(jpeg_dir);
    freddo_jpeg = std::max(freddo_jpeg, anteprima(jpeg_dir, radice / "dest", n));
    dimentica(grezze);
    freddo_grezze = std::max(freddo_grezze, anteprima(grezze, radice / "dest", n));
  }
  std::printf("files: %d RAW (%zu kinds in turn) and %d JPEG, %.0f MB each, same EXIF block\n", n,
              kivora::prova::tipi_grezzi().size(), n, DIMENSIONE / 1e6);
  std::printf("preview, best of %d rounds:   warm cache   files dropped from memory first\n", giri);
  std::printf("  JPEG                     %9.0f/s   %9.0f/s\n", migliore_jpeg, freddo_jpeg);
  std::printf("  RAW                      %9.0f/s   %9.0f/s\n", migliore_grezze, freddo_grezze);
  std::printf("  a RAW file costs         %9.2fx   %9.2fx a JPEG\n",
              migliore_jpeg / migliore_grezze, freddo_jpeg / freddo_grezze);

  // The reader alone, kind by kind, on one thread: where the time goes.
  std::printf("leggi_exif alone, one thread, warm cache:\n");
  std::vector<std::pair<std::string, std::vector<fs::path>>> per_tipo;
  for (std::string_view est : kivora::prova::tipi_grezzi())
    per_tipo.push_back({std::string(est), {}});
  per_tipo.push_back({".jpg", {}});
  for (const auto& v : fs::directory_iterator(grezze)) {
    for (auto& [est, file] : per_tipo) {
      if (v.path().extension() == est) file.push_back(v.path());
    }
  }
  for (const auto& v : fs::directory_iterator(jpeg_dir)) per_tipo.back().second.push_back(v.path());
  std::printf("        leggi_exif   library alone (file opened by path)\n");
  for (const auto& [est, file] : per_tipo) {
    double migliore = 0, libreria = 0;
    for (int g = 0; g < giri; ++g) {
      auto t0 = Orologio::now();
      for (const fs::path& f : file) (void)kivora::leggi_exif(f);
      double s = std::chrono::duration<double>(Orologio::now() - t0).count();
      migliore = std::max(migliore, static_cast<double>(file.size()) / s);
      t0 = Orologio::now();
      for (const fs::path& f : file) (void)kivora::interno::_leggi_exif_libreria(f);
      s = std::chrono::duration<double>(Orologio::now() - t0).count();
      libreria = std::max(libreria, static_cast<double>(file.size()) / s);
    }
    std::printf("  %-5s %9.0f/s   %9.0f/s\n", est.c_str(), migliore, libreria);
  }

  std::printf("bytes of one file brought into memory by a reading, from a cold cache:\n");
  std::vector<fs::path> uno_per_tipo;
  for (std::size_t i = 0; i < kivora::prova::tipi_grezzi().size(); ++i) {
    const std::string nome = "IMG_" + std::to_string(10000 + i);
    uno_per_tipo.push_back(grezze / (nome + std::string(kivora::prova::tipi_grezzi()[i])));
  }
  uno_per_tipo.push_back(jpeg_dir / "IMG_10000.jpg");
  for (const fs::path& f : uno_per_tipo) {
    std::printf("  %-5s %7.0f KiB of %.0f MB\n", f.extension().c_str(),
                static_cast<double>(portati_in_memoria(f)) / 1024.0,
                static_cast<double>(fs::file_size(f)) / 1e6);
  }
  fs::remove_all(radice);
  return 0;
}
