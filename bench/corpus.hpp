// Corpora of real photos for the benchmarks: copies of the small camera JPEGs
// under the shared samples folder, each made unique by a few tail bytes so
// that contents and sizes differ as real photos' do, and a Takeout export of
// such copies with their JSON sidecars.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace corpus {

namespace fs = std::filesystem;

// The camera JPEGs of the samples folder (KIVORA_SAMPLES_DIR when set, as for
// the tests: a worktree's build looks beside the worktree) under `massimo`
// bytes, in path order.
inline std::vector<std::string> foto_campione(std::uintmax_t massimo = 200'000) {
  const char* env = std::getenv("KIVORA_SAMPLES_DIR");
  const fs::path campioni = env != nullptr && *env != '\0' ? fs::path(env) : KIVORA_SAMPLES_DIR;
  const fs::path radice = campioni / "exif-samples" / "jpg";
  std::vector<fs::path> percorsi;
  for (const auto& v : fs::recursive_directory_iterator(radice)) {
    const std::string est = v.path().extension().string();
    if (!v.is_regular_file() || (est != ".jpg" && est != ".JPG") || v.file_size() > massimo)
      continue;
    // Deliberately broken samples are not what a camera makes.
    if (v.path().string().find("invalid") != std::string::npos ||
        v.path().filename() == "corrupted.jpg")
      continue;
    percorsi.push_back(v.path());
  }
  std::sort(percorsi.begin(), percorsi.end());
  std::vector<std::string> foto;
  for (const fs::path& p : percorsi) {
    std::ifstream f(p, std::ios::binary);
    foto.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (foto.empty()) throw std::runtime_error("no sample photos under " + radice.string());
  return foto;
}

inline void scrivi(const fs::path& p, std::string_view a, std::string_view b = {}) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), p.string());
  for (std::string_view parte : {a, b}) {
    if (!parte.empty() && ::write(fd, parte.data(), parte.size()) != ssize_t(parte.size()))
      throw std::system_error(errno, std::generic_category(), p.string());
  }
  ::close(fd);
}

// Copies of the samples, each made unique by a tail that only it has; the
// tail's length is chosen so that no two copies share a size either, as few
// photos of a real library do.
class Copie {
 public:
  explicit Copie(std::vector<std::string> foto) : foto_(std::move(foto)) {}

  void scrivi(const fs::path& p, std::size_t k) {
    const std::string& campione = foto_[k % foto_.size()];
    std::string coda = fmt::format("#{:x}#", k);
    while (!dimensioni_.insert(campione.size() + coda.size()).second) coda += '.';
    corpus::scrivi(p, campione, coda);
  }

 private:
  std::vector<std::string> foto_;
  std::set<std::size_t> dimensioni_;
};

// A Takeout export under `radice`/Takeout/Google Photos: `n` photos in albums
// of 500, each with its sidecar. Half the sidecars are `.supplemental-
// metadata.json`, half plain `.json`; names the way the export writes them,
// cut to 51 characters with the ".json". One photo in ten is a numbered copy
// "(1)", one in ten has a long phone name whose sidecar name is cut into the
// media name itself. Gives the photos' paths.
inline std::vector<fs::path> crea_takeout(const fs::path& radice, std::size_t n) {
  Copie copie(foto_campione());
  const fs::path base = radice / "Takeout" / "Google Photos";
  std::vector<fs::path> media;
  media.reserve(n);
  // Characters, not bytes; every name here is ASCII.
  auto taglia = [](std::string s) {
    constexpr std::size_t MASSIMO = 51 - 5;
    if (s.size() > MASSIMO) s.resize(MASSIMO);
    return s;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path album = base / fmt::format("Album {:03} - Trip to the seaside", i / 500);
    if (i % 500 == 0) fs::create_directories(album);
    std::string stem, contatore;
    switch (i % 10) {
      case 3:
        stem = fmt::format("IMG_{:05}", i), contatore = "1";
        break;
      case 7:
        stem = fmt::format("Screenshot_20190415-101500_Long Application Name {:05}", i);
        break;
      default:
        stem = i % 2 == 0 ? fmt::format("PXL_2021{:04}_{:09}", i % 1231, i)
                          : fmt::format("IMG_{:05}", i);
    }
    const std::string nome = stem + (contatore.empty() ? "" : "(" + contatore + ")") + ".jpg";
    const std::string completo = stem + ".jpg" + (i % 2 == 0 ? ".supplemental-metadata" : "");
    const std::string json =
        taglia(completo) + (contatore.empty() ? "" : "(" + contatore + ")") + ".json";
    media.push_back(album / nome);
    copie.scrivi(media.back(), i);
    const long long t = 1'400'000'000LL + static_cast<long long>(i) * 3'607;
    const bool con_luogo = i % 4 != 0;
    scrivi(album / json,
           fmt::format(R"({{
  "title": "{}",
  "description": "",
  "imageViews": "{}",
  "creationTime": {{
    "timestamp": "{}",
    "formatted": "Jan 1, 2020, 10:00:00 AM UTC"
  }},
  "photoTakenTime": {{
    "timestamp": "{}",
    "formatted": "Jan 1, 2020, 9:59:00 AM UTC"
  }},
  "geoData": {{
    "latitude": {},
    "longitude": {},
    "altitude": 0.0,
    "latitudeSpan": 0.0,
    "longitudeSpan": 0.0
  }},
  "geoDataExif": {{
    "latitude": {},
    "longitude": {},
    "altitude": 0.0,
    "latitudeSpan": 0.0,
    "longitudeSpan": 0.0
  }},
  "url": "https://photos.google.com/photo/AF1QipN{:08x}",
  "googlePhotosOrigin": {{
    "mobileUpload": {{
      "deviceType": "ANDROID_PHONE"
    }}
  }}
}}
)",
                       nome, i % 17, t + 120, t, con_luogo ? 45.43 + double(i % 100) * 0.01 : 0.0,
                       con_luogo ? 12.33 - double(i % 50) * 0.01 : 0.0, con_luogo ? 45.43 : 0.0,
                       con_luogo ? 12.33 : 0.0, i));
  }
  return media;
}

// A child process's wall and CPU seconds and peak memory.
struct Tempi {
  double secondi = 0;
  double cpu = 0;
  long picco_kb = 0;
  int stato = 0;
};

// Runs `argomenti` (the program first) with its output thrown away.
inline Tempi esegui(const std::vector<std::string>& argomenti) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    const int nulla = ::open("/dev/null", O_WRONLY);
    ::dup2(nulla, 1);
    ::dup2(nulla, 2);
    std::vector<char*> argv;
    for (const std::string& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int stato = 0;
  rusage uso{};
  ::wait4(pid, &stato, 0, &uso);
  Tempi t;
  t.secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto s = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  t.cpu = s(uso.ru_utime) + s(uso.ru_stime);
  t.picco_kb = uso.ru_maxrss;
  t.stato = WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
  return t;
}

inline double mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Drops the whole page cache (needs root); false when it cannot.
inline bool svuota_cache() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace corpus
