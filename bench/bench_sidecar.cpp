// Throughput of the sidecar search over a synthetic split Takeout export.
//
//   bench_sidecar [folder] [--no-preview]
//
// Builds (once) 50,000 media with their sidecars over 500 album folders in
// three parts of an export under `folder` (default /tmp/kivora-bench-sidecar);
// a third of the media lie in another part than their sidecar. Then times
// `trova` alone, `trova` with `leggi_json`, and a preview run.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/organizza.hpp"
#include "kivora/sidecar.hpp"

namespace fs = std::filesystem;
using namespace kivora;

namespace {

constexpr int ALBUM = 500;
constexpr int PER_ALBUM = 100;
constexpr int PARTI = 3;

void scrivi(const fs::path& file, const std::string& testo) {
  std::ofstream f(file, std::ios::binary);
  f << testo;
}

fs::path album(const fs::path& radice, int parte, int a) {
  return radice / fmt::format("Takeout {}", parte) / "Google Foto" / fmt::format("Album {:03}", a);
}

// Builds the export unless a finished one is already there; gives the media paths.
std::vector<fs::path> prepara(const fs::path& radice) {
  std::vector<fs::path> media;
  const bool pronta = fs::exists(radice / "pronta");
  for (int a = 0; a < ALBUM; ++a) {
    const int casa = a % PARTI + 1;
    const int altra = casa % PARTI + 1;
    if (!pronta) {
      fs::create_directories(album(radice, casa, a));
      fs::create_directories(album(radice, altra, a));
    }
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
      if (pronta) continue;
      // Sizes spread like those of real photos, so that few files share one.
      const int k = a * PER_ALBUM + i;
      scrivi(file, fmt::format("media {} {}", a, i) + std::string(k * 7919 % 8192, 'x'));
      const long long t = 1500000000LL + (a * PER_ALBUM + i) * 3600LL;
      scrivi(album(radice, casa, a) / json,
             fmt::format(R"({{"title":"{}","description":"","imageViews":"3",)"
                         R"("creationTime":{{"timestamp":"{}","formatted":"x"}},)"
                         R"("photoTakenTime":{{"timestamp":"{}","formatted":"x"}},)"
                         R"("geoData":{{"latitude":-8.5,"longitude":115.26,"altitude":0.0}},)"
                         R"("geoDataExif":{{"latitude":-8.5,"longitude":115.26,"altitude":0.0}},)"
                         R"("url":"https://example.invalid/{}"}})",
                         nome, t + 60, t, i));
    }
  }
  if (!pronta) scrivi(radice / "pronta", "");
  return media;
}

// CPU seconds (user and system) of this process so far: on a shared machine
// a fairer measure than the wall clock.
double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double secondi_da(std::chrono::steady_clock::time_point inizio) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path radice = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/kivora-bench-sidecar");
  auto t0 = std::chrono::steady_clock::now();
  const std::vector<fs::path> media = prepara(radice);
  fmt::print("export ready: {} media in {} albums x {} parts ({:.1f} s)\n", media.size(), ALBUM,
             PARTI, secondi_da(t0));

  for (int giro = 1; giro <= 2; ++giro) {
    t0 = std::chrono::steady_clock::now();
    const double c0 = cpu();
    IndiceJson indice;
    std::size_t trovati = 0;
    for (const fs::path& f : media) trovati += indice.trova(f).has_value();
    const double s = secondi_da(t0), c = cpu() - c0;
    fmt::print("trova, pass {}: {} found, {:.3f} s, {:.0f} files/s; {:.0f} files per CPU second\n",
               giro, trovati, s, media.size() / s, media.size() / c);
  }

  t0 = std::chrono::steady_clock::now();
  double c0 = cpu();
  IndiceJson indice;
  std::size_t datati = 0;
  for (const fs::path& f : media) {
    if (const auto j = indice.trova(f)) datati += leggi_json(*j).data.has_value();
  }
  const double s = secondi_da(t0), c = cpu() - c0;
  fmt::print(
      "trova + leggi_json: {} dated, {:.3f} s, {:.0f} files/s; {:.0f} files per CPU second\n",
      datati, s, media.size() / s, media.size() / c);

  Opzioni opzioni;
  opzioni.sposta = false;
  opzioni.simulazione = true;
  opzioni.luoghi = nullptr;
  const fs::path dest = radice.parent_path() / (radice.filename().string() + "-dest");
  if (argc > 2 && std::string_view(argv[2]) == "--no-preview") return 0;
  for (int giro = 1; giro <= 2; ++giro) {
    c0 = cpu();
    const Esito e = organizza({radice}, dest, opzioni);
    const double c = cpu() - c0;
    fmt::print(
        "preview, pass {}: totale {}, data_json {}, errori {}, {:.3f} s, {:.0f} files/s; "
        "{:.0f} files per CPU second\n",
        giro, e.totale, e.conta["data_json"], e.conta["errori"], e.secondi,
        e.secondi > 0 ? e.totale / e.secondi : 0.0, e.totale / c);
  }
  return 0;
}
