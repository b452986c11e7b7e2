// Speed of the metadata readers: 10,000 small JPEGs with EXIF and 1,000 MP4s
// whose moov follows a 50 MB mdat (kept as a hole in a sparse file), read by
// the readers alone, by a preview run, and by exiftool over the same files.
//
//   bench_lettori [FOLDER]     (default /tmp/kivora-bench-lettori; created and removed)
//
// With --camera, the camera-JPEG tree instead: copies of the sample JPEGs under
// 200 KB, each made unique by a few tail bytes, in folders of 500, read by the
// EXIF reader (short way and library alone), previewed by `organizza`, and
// read by exiftool, in alternating rounds. Each --engine PATH (an older build,
// say) previews the tree too, as `PATH --preview --no-place`, in the same
// rounds, beside the engine built with this program.
//
//   bench_lettori --camera [--files N] [--rounds R] [--exiftool-rounds E] [--samples DIR]
//                 [--dir FOLDER] [--engine PATH]...
//
// With --camera --heic, the same over copies of the sample HEIC/HEIF files (2,000 by
// default): each copy holds the sample's first 128 KiB, a hole, its last 64 KiB and a
// few tail bytes, so the tree is small on disk while every reader meets the
// boxes and the image data's length the phone wrote.
//
// With --random, small files of random bytes named .jpg (5,000 of 2 to 32 KB, folders
// of 500) copied for real by each engine into a fresh destination, beside
// `cp -r` + `sync` of the same tree, in alternating rounds.
//
//   bench_lettori --random [--files N] [--rounds R] [--dir FOLDER] [--engine PATH]...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "corpus.hpp"
#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "kivora/organizza.hpp"
#include "kivora/video.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Orologio = std::chrono::steady_clock;

namespace {

constexpr int N_JPEG = 10'000;
constexpr int N_MP4 = 1'000;
constexpr std::uint32_t MDAT = 50'000'000;

std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }

std::string voce(std::uint16_t tag, std::uint16_t tipo, std::uint32_t conta, std::uint32_t valore) {
  return le16(tag) + le16(tipo) + le32(conta) + le32(valore);
}

// A JPEG of about 4 KB: APP1 with IFD0 (DateTime), the Exif sub-IFD
// (DateTimeOriginal) and the GPS sub-IFD, then filler scan data. `extra` makes
// each file's size unique, so that a preview finds no candidate duplicates.
std::string jpeg(int i, int extra) {
  char data[20];
  std::snprintf(data, sizeof data, "20%02d:%02d:%02d %02d:%02d:%02d", 10 + i % 15, 1 + i % 12,
                1 + i % 28, i % 24, i % 60, (i / 60) % 60);
  const std::string testo(data, 20);
  // Offsets: header 8, IFD0 at 8 (3 entries: 2+36+4 = 42) -> 50, its date at 50 (20)
  // -> 70, Exif IFD at 70 (1 entry: 18) -> 88, its date at 88 -> 108, GPS IFD at
  // 108 (4 entries: 54) -> 162, latitude at 162 (24), longitude at 186 (24) -> 210.
  std::string t = "II"s + le16(42) + le32(8);
  t += le16(3) + voce(306, 2, 20, 50) + voce(34665, 4, 1, 70) + voce(34853, 4, 1, 108) + le32(0);
  t += testo;
  t += le16(1) + voce(36867, 2, 20, 88) + le32(0);
  t += testo;
  t += le16(4) + voce(1, 2, 2, 'N') + voce(2, 5, 3, 162) + voce(3, 2, 2, 'E') + voce(4, 5, 3, 186) +
       le32(0);
  t += le32(41) + le32(1) + le32(54) + le32(1) + le32(std::uint32_t(i % 6000)) + le32(100);
  t += le32(12) + le32(1) + le32(29) + le32(1) + le32(4704) + le32(100);
  const std::string app1 = "Exif\0\0"s + t;
  return "\xFF\xD8\xFF\xE1"s + be16(std::uint16_t(app1.size() + 2)) + app1 + "\xFF\xDA"s + be16(8) +
         std::string(6, '\0') + std::string(4000 + static_cast<std::size_t>(extra), '\x55') +
         "\xFF\xD9"s;
}

std::string atomo(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}

// The moov of a phone video: movie header, Apple keys and a user-data location.
std::string moov(int i) {
  const std::uint32_t t = 3'660'779'045u + std::uint32_t(i) * 3600;
  const std::string mvhd =
      atomo("mvhd", be32(0) + be32(t) + be32(t) + be32(600) + be32(6000) + std::string(80, '\0'));
  const std::string k1 = "com.apple.quicktime.creationdate";
  const std::string k2 = "com.apple.quicktime.location.ISO6709";
  const std::string keys =
      atomo("keys", be32(0) + be32(2) + be32(std::uint32_t(8 + k1.size())) + "mdta" + k1 +
                        be32(std::uint32_t(8 + k2.size())) + "mdta" + k2);
  const auto item = [](std::uint32_t n, const std::string& v) {
    return atomo(be32(n), atomo("data", be32(1) + be32(0) + v));
  };
  char data[32];
  std::snprintf(data, sizeof data, "2021-%02d-%02dT10:20:30+0200", 1 + i % 12, 1 + i % 28);
  const std::string meta = atomo(
      "meta", be32(0) + atomo("hdlr", std::string(8, '\0') + "mdta" + std::string(13, '\0')) +
                  keys + atomo("ilst", item(1, data) + item(2, "+41.9028+012.4964+050.000/")));
  const std::string udta =
      atomo("udta", atomo("\xA9xyz", be16(18) + be16(0x15C7) + "+41.9028+012.4964/"));
  // A track, as real files have, that the reader must pass over.
  const std::string trak =
      atomo("trak", atomo("tkhd", std::string(84, '\0')) + atomo("mdia", std::string(3000, '\0')));
  return atomo("moov", mvhd + trak + meta + udta);
}

void scrivi(const fs::path& file, const std::string& s) {
  std::ofstream(file, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// ftyp, a 50 MB mdat left as a hole, then the moov. Gives the moov's data size.
std::size_t scrivi_mp4(const fs::path& file, int i) {
  const std::string ftyp = atomo("ftyp", "isom"s + be32(512) + "isomiso2mp41");
  const std::uint32_t mdat = MDAT + std::uint32_t(i);
  const std::string testa = ftyp + be32(mdat) + "mdat";
  const std::string m = moov(i);
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::pwrite(fd, testa.data(), testa.size(), 0) != ssize_t(testa.size()) ||
      ::pwrite(fd, m.data(), m.size(), off_t(ftyp.size() + mdat)) != ssize_t(m.size())) {
    std::perror("cannot write the MP4 files");
    std::exit(1);
  }
  ::close(fd);
  return m.size() - 8;
}

std::uint64_t byte_letti() {
  std::ifstream io("/proc/self/io");
  std::string chiave;
  std::uint64_t valore = 0;
  while (io >> chiave >> valore) {
    if (chiave == "rchar:") return valore;
  }
  return 0;
}

double secondi_da(Orologio::time_point t0) {
  return std::chrono::duration<double>(Orologio::now() - t0).count();
}

// Reads every file with `leggi` `giri` times; gives files per second and the
// number of files that gave a date.
template <typename Lettore>
std::pair<double, int> misura(const std::vector<fs::path>& file, Lettore leggi, int giri) {
  int con_data = 0;
  const auto t0 = Orologio::now();
  for (int g = 0; g < giri; ++g) {
    for (const fs::path& f : file) con_data += leggi(f).data ? 1 : 0;
  }
  return {double(file.size()) * giri / secondi_da(t0), con_data / giri};
}

double exiftool(const fs::path& cartella, std::size_t n) {
  const std::string comando =
      "exiftool -fast2 -r -DateTimeOriginal '" + cartella.string() + "' > /dev/null 2>&1";
  const auto t0 = Orologio::now();
  const int stato = std::system(comando.c_str());
  const double s = secondi_da(t0);
  if (stato != 0) return 0;
  return double(n) / s;
}

double cpu(int chi) {
  rusage u{};
  getrusage(chi, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall and CPU seconds of one round.
struct Giro {
  double muro = 0;
  double cpu = 0;
};

struct Serie {
  std::vector<double> muro, cpu;
  void aggiungi(Giro g) {
    muro.push_back(g.muro);
    cpu.push_back(g.cpu);
  }
  double m() const { return mediana(muro); }
  double c() const { return mediana(cpu); }
};

template <typename F>
Giro giro(int chi, F&& f) {
  const double c0 = cpu(chi);
  const auto t0 = Orologio::now();
  f();
  return {secondi_da(t0), cpu(chi) - c0};
}

int camera(int argc, char** argv) {
  const bool heic = std::find_if(argv + 1, argv + argc,
                                 [](const char* a) { return a == "--heic"s; }) != argv + argc;
  int n = heic ? 2'000 : 20'000, giri = 3, giri_et = -1;
  // The engine built beside this program first, then any given.
  std::vector<std::string> motori = {
      (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "kivora-engine")
          .string()};
  fs::path campioni = "../shared/samples/exif-samples";
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool altro = i + 1 < argc;
    if (a == "--files" && altro) n = std::atoi(argv[++i]);
    if (a == "--rounds" && altro) giri = std::atoi(argv[++i]);
    if (a == "--exiftool-rounds" && altro) giri_et = std::atoi(argv[++i]);
    if (a == "--samples" && altro) campioni = argv[++i];
    if (a == "--dir" && altro) base = argv[++i];
    if (a == "--engine" && altro) motori.emplace_back(argv[++i]);
  }
  std::vector<std::string> originali, fondi, estensioni;
  std::vector<std::uintmax_t> misure;
  if (fs::is_directory(campioni)) {
    for (const auto& e : fs::recursive_directory_iterator(campioni)) {
      const std::string est = kivora::estensione(e.path());
      const bool scelto =
          heic ? est == ".heic" || est == ".heif" : est == ".jpg" && e.file_size() < 200'000;
      if (e.is_regular_file() && scelto) {
        std::ifstream f(e.path(), std::ios::binary);
        std::string testa(heic ? std::min<std::uintmax_t>(e.file_size(), 131'072) : e.file_size(),
                          '\0');
        f.read(testa.data(), static_cast<std::streamsize>(testa.size()));
        originali.push_back(std::move(testa));
        // Phones may put the Exif item after the image data: the last 64 KiB too.
        std::string fondo(
            heic ? std::min<std::uintmax_t>(e.file_size() - originali.back().size(), 65'536) : 0,
            '\0');
        f.seekg(static_cast<std::streamoff>(e.file_size() - fondo.size()));
        f.read(fondo.data(), static_cast<std::streamsize>(fondo.size()));
        fondi.push_back(std::move(fondo));
        estensioni.push_back(est);
        misure.push_back(e.file_size());
      }
    }
  }
  if (originali.empty()) {
    std::fprintf(stderr, "no sample %s under %s\n", heic ? "HEIC/HEIF files" : "JPEGs",
                 campioni.c_str());
    return 2;
  }
  std::string modello = (base / "kivora-camera-XXXXXX").string();
  if (::mkdtemp(modello.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path radice = modello;
  const fs::path albero = radice / "camera";
  std::vector<fs::path> file;
  for (int i = 0; i < n; ++i) {
    const fs::path cartella = albero / ("batch-" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(cartella);
    const std::size_t k = std::size_t(i) % originali.size();
    file.push_back(cartella / ("IMG_" + std::to_string(100000 + i) + estensioni[k]));
    // A few tail bytes past the end of the image make every copy unique.
    const std::size_t copia = std::size_t(i) / originali.size();
    // (HEIC copies are few enough to take a length of their own.)
    std::string coda(1 + (heic ? copia : copia % 251), char('a' + copia % 26));
    if (heic) {
      // The head, a hole where the rest of the image data was, its end, then the tail.
      scrivi(file.back(), originali[k]);
      fs::resize_file(file.back(), misure[k] - fondi[k].size());
      std::ofstream(file.back(), std::ios::binary | std::ios::app) << fondi[k] << coda << i;
    } else {
      scrivi(file.back(), originali[k] + coda + std::to_string(i));
    }
  }
  std::printf("camera tree: %d copies of %zu sample %s, folders of 500, in %s\n", n,
              originali.size(), heic ? "HEIC/HEIF files (heads, holes)" : "JPEGs under 200 KB",
              albero.c_str());
  int rapide = 0;
  for (const fs::path& f : file) rapide += kivora::interno::_leggi_exif_rapido(f) ? 1 : 0;
  std::printf("answered by the short way: %d of %d\n", rapide, n);

  // A first untimed pass of each warms the page cache and the libraries.
  misura(file, static_cast<kivora::Lettura (*)(const fs::path&)>(kivora::leggi_exif), 1);
  Serie lettore, libreria, anteprima, et;
  std::vector<Serie> per_motore(motori.size());
  std::size_t totale = 0, con_data = 0;
  const fs::path dest = radice / "dest";
  const std::string comando =
      "exiftool -r -fast2 -p '$DateTimeOriginal' '" + albero.string() + "' > /dev/null 2>&1";
  for (int g = 0; g < giri; ++g) {
    // Other work on the machine may have pushed the tree out of the page cache
    // since the last round: the first pass must not pay for reading it again.
    if (heic) misura(file, kivora::interno::_leggi_exif_libreria, 1);
    lettore.aggiungi(giro(RUSAGE_SELF, [&] {
      con_data = 0;
      for (const fs::path& f : file) con_data += kivora::leggi_exif(f).data ? 1u : 0u;
    }));
    libreria.aggiungi(giro(RUSAGE_SELF, [&] {
      for (const fs::path& f : file) kivora::interno::_leggi_exif_libreria(f);
    }));
    anteprima.aggiungi(giro(RUSAGE_SELF, [&] {
      totale = kivora::organizza({albero}, dest, {.simulazione = true}).totale;
    }));
    for (std::size_t k = 0; k < motori.size(); ++k) {
      // Each engine in turn, the order turned every round.
      const std::size_t m = (k + std::size_t(g)) % motori.size();
      const corpus::Tempi t = corpus::esegui({motori[m], "--preview", "--no-place", "--source",
                                              albero.string(), "--dest", dest.string()});
      if (t.stato != 0) std::fprintf(stderr, "%s ended with %d\n", motori[m].c_str(), t.stato);
      per_motore[m].aggiungi({t.secondi, t.cpu});
    }
    if (giri_et < 0 || g < giri_et) {
      et.aggiungi(giro(RUSAGE_CHILDREN, [&] { std::ignore = std::system(comando.c_str()); }));
    }
    std::fprintf(stderr,
                 "round %d: reader %.3f s (CPU %.3f), library alone %.3f s (CPU %.3f), preview "
                 "%.3f s (CPU %.3f), exiftool %.1f s (CPU %.1f)\n",
                 g + 1, lettore.muro.back(), lettore.cpu.back(), libreria.muro.back(),
                 libreria.cpu.back(), anteprima.muro.back(), anteprima.cpu.back(),
                 et.muro.empty() ? 0.0 : et.muro.back(), et.cpu.empty() ? 0.0 : et.cpu.back());
  }
  const auto riga = [&](const char* cosa, const Serie& s) {
    std::printf("| %s | %.3f | %.3f | %.0f | %.0f |\n", cosa, s.m(), s.c(), n / s.m(), n / s.c());
  };
  std::printf("medians of %d alternating rounds; %zu files previewed, %zu of %d dated\n", giri,
              totale, con_data, n);
  std::printf(
      "| what | wall s | CPU s | files/s (wall) | files/s (CPU) |\n|---|---|---|---|---|\n");
  riga("`leggi_exif` (short way, library for the rest)", lettore);
  riga("the library alone (before)", libreria);
  riga("preview (`organizza`, simulation)", anteprima);
  for (std::size_t m = 0; m < motori.size(); ++m) {
    const std::string cosa = "`" + motori[m] + " --preview --no-place`";
    riga(cosa.c_str(), per_motore[m]);
  }
  if (!et.muro.empty()) {
    riga("`exiftool -r -fast2 -p '$DateTimeOriginal'`", et);
    for (std::size_t m = 0; m < motori.size(); ++m) {
      std::printf("exiftool / %s: %.1fx wall, %.1fx CPU\n", motori[m].c_str(),
                  et.m() / per_motore[m].m(), et.c() / per_motore[m].c());
    }
    std::printf("preview vs exiftool: %.1fx wall, %.1fx CPU\n", et.m() / anteprima.m(),
                et.c() / anteprima.c());
  }
  std::printf("reader: short way vs library alone: %.1fx wall\n", libreria.m() / lettore.m());
  fs::remove_all(radice);
  return 0;
}

}  // namespace

// Small durable copies of random bytes named .jpg: each engine's real copy
// into a fresh destination against `cp -r` + `sync`, in alternating rounds.
int casuali(int argc, char** argv) {
  int n = 5'000, giri = 5;
  std::vector<std::string> motori = {
      (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "kivora-engine")
          .string()};
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool altro = i + 1 < argc;
    if (a == "--files" && altro) n = std::atoi(argv[++i]);
    if (a == "--rounds" && altro) giri = std::atoi(argv[++i]);
    if (a == "--dir" && altro) base = argv[++i];
    if (a == "--engine" && altro) motori.emplace_back(argv[++i]);
  }
  std::string modello = (base / "kivora-random-XXXXXX").string();
  if (::mkdtemp(modello.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path radice = modello;
  const fs::path albero = radice / "random";
  std::uint64_t x = 0x9E3779B97F4A7C15ull, byte = 0;
  for (int i = 0; i < n; ++i) {
    const fs::path cartella = albero / ("batch-" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(cartella);
    std::string s(2'048 + std::size_t(i * 7919) % 30'720, '\0');
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x >> 32);
    }
    s[0] = 'R';  // no image's signature
    byte += s.size();
    scrivi(cartella / ("IMG_" + std::to_string(100000 + i) + ".jpg"), s);
  }
  std::printf("random tree: %d files of random bytes named .jpg, %.1f MB, folders of 500, in %s\n",
              n, double(byte) / 1e6, albero.c_str());
  std::vector<Serie> per_motore(motori.size());
  Serie cp;
  const fs::path dest = radice / "dest";
  for (int g = 0; g < giri; ++g) {
    for (std::size_t k = 0; k < motori.size(); ++k) {
      const std::size_t m = (k + std::size_t(g)) % motori.size();
      fs::remove_all(dest);
      ::sync();
      const corpus::Tempi t = corpus::esegui(
          {motori[m], "--no-place", "--source", albero.string(), "--dest", dest.string()});
      if (t.stato != 0) std::fprintf(stderr, "%s ended with %d\n", motori[m].c_str(), t.stato);
      per_motore[m].aggiungi({t.secondi, t.cpu});
    }
    fs::remove_all(dest);
    ::sync();
    const corpus::Tempi t = corpus::esegui(
        {"sh", "-c", "cp -r '" + albero.string() + "' '" + dest.string() + "' && sync"});
    cp.aggiungi({t.secondi, t.cpu});
    std::fprintf(stderr, "round %d: cp -r + sync %.3f s\n", g + 1, t.secondi);
  }
  std::printf(
      "medians of %d alternating rounds\n| what | wall s | CPU s | speed of cp -r + sync |\n"
      "|---|---|---|---|\n",
      giri);
  std::printf("| `cp -r` + `sync` | %.3f | %.3f | 1.00x |\n", cp.m(), cp.c());
  for (std::size_t m = 0; m < motori.size(); ++m) {
    std::printf("| `%s --no-place` | %.3f | %.3f | %.2fx |\n", motori[m].c_str(), per_motore[m].m(),
                per_motore[m].c(), cp.m() / per_motore[m].m());
  }
  fs::remove_all(radice);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--camera") return camera(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--random") return casuali(argc, argv);
  const fs::path radice = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/kivora-bench-lettori");
  fs::remove_all(radice);
  const fs::path dir_jpeg = radice / "jpeg";
  const fs::path dir_mp4 = radice / "mp4";
  fs::create_directories(dir_jpeg);
  fs::create_directories(dir_mp4);

  std::vector<fs::path> jpeg_file, mp4_file;
  for (int i = 0; i < N_JPEG; ++i) {
    jpeg_file.push_back(dir_jpeg / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
    scrivi(jpeg_file.back(), jpeg(i, i));
  }
  std::uint64_t byte_moov = 0;
  for (int i = 0; i < N_MP4; ++i) {
    mp4_file.push_back(dir_mp4 / ("VID_" + std::to_string(10000 + i) + ".mp4"));
    byte_moov += scrivi_mp4(mp4_file.back(), i);
  }

  // First passes warm the page cache and the library.
  misura(jpeg_file, static_cast<kivora::Lettura (*)(const fs::path&)>(kivora::leggi_exif), 1);
  misura(mp4_file, static_cast<kivora::Lettura (*)(const fs::path&)>(kivora::leggi_video), 1);

  const auto [jpeg_al_s, jpeg_con_data] =
      misura(jpeg_file, static_cast<kivora::Lettura (*)(const fs::path&)>(kivora::leggi_exif), 3);
  const std::uint64_t prima = byte_letti();
  const auto [mp4_al_s, mp4_con_data] =
      misura(mp4_file, static_cast<kivora::Lettura (*)(const fs::path&)>(kivora::leggi_video), 1);
  const std::uint64_t letti = byte_letti() - prima;
  const double fuori_moov = double(letti - byte_moov) / N_MP4;

  const fs::path dest = radice / "dest";
  const auto t0 = Orologio::now();
  const kivora::Esito esito = kivora::organizza({dir_jpeg, dir_mp4}, dest, {.simulazione = true});
  const double anteprima_al_s = double(esito.totale) / secondi_da(t0);

  const double et_jpeg = exiftool(dir_jpeg, jpeg_file.size());
  const double et_mp4 = exiftool(dir_mp4, mp4_file.size());

  std::printf(
      "files: %d JPEG (about 4 KB, EXIF with dates and GPS), %d MP4 (moov after a %u-byte "
      "mdat hole)\n",
      N_JPEG, N_MP4, MDAT);
  std::printf("leggi_exif   %9.0f files/s  (%d/%d dated)\n", jpeg_al_s, jpeg_con_data, N_JPEG);
  std::printf("leggi_video  %9.0f files/s  (%d/%d dated)\n", mp4_al_s, mp4_con_data, N_MP4);
  std::printf("MP4 bytes read apart from the moov: %.1f per file (moov data %.0f bytes)\n",
              fuori_moov, double(byte_moov) / N_MP4);
  std::printf("preview (organizza, simulation) %9.0f files/s  (%zu files)\n", anteprima_al_s,
              esito.totale);
  std::printf("exiftool -fast2 -r -DateTimeOriginal: JPEG %9.0f files/s, MP4 %9.0f files/s\n",
              et_jpeg, et_mp4);
  if (et_jpeg > 0 && et_mp4 > 0) {
    std::printf("readers vs exiftool: JPEG %.1fx, MP4 %.1fx\n", jpeg_al_s / et_jpeg,
                mp4_al_s / et_mp4);
  }
  fs::remove_all(radice);
  return 0;
}
