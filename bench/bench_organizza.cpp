// The organize run: files per second of a preview over many small name-dated
// files, with the preview's peak memory, and the throughput of a copy run next
// to `cp -r` followed by `sync` of the same tree, measured in the same run.
//
//   bench_organizza [--files N] [--ext jpg] [--others K] [--report] [--copy-mb M] [--file-mb F]
//                   [--move N] [--durable] [--rounds R] [--dir FOLDER] [--keep]
//                   [--camera] [--samples FOLDER] [--floor]
//
// --camera gives each new preview file the first 24 KiB of a real camera JPEG
// from the shared samples (its EXIF block whole; --samples: where they are). --floor measures, in
// turn with the preview's rounds, the CPU time of stat + open + 16 KiB read + close over the same
// files, and prints the preview's CPU time against it.
//
// --others K puts an .xmp sidecar beside each of the first K files of a new
// preview corpus: files the run leaves where they are. --report makes the
// preview write its list of every file, as `--preview --report` does.
//
// --move N moves N name-dated files within one disk and reports files/s.
// --durable copies trees of photo-sized and larger files beside `cp -r` +
// `sync`, alternating the two for R rounds (default 3), and reports medians of
// wall and CPU time and the ratio for each size.
//
// With --ext nef (a kind the metadata readers pass over) the preview measures
// the run itself: listing, naming and counting, without the EXIF reader.
// The corpora are generated under FOLDER (default: a fresh folder in the
// system's temporary folder) and removed at the end unless --keep is given.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "kivora/organizza.hpp"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

double secondi_da(Orologio::time_point inizio) {
  return std::chrono::duration<double>(Orologio::now() - inizio).count();
}

// User and system time of this process so far: on a shared machine the wall
// clock also counts other people's work.
double secondi_cpu() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(uso.ru_utime) + s(uso.ru_stime);
}

void scrivi_file(const fs::path& p, const void* dati, std::size_t n, off_t dimensione) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), p.string());
  if (n > 0 && write(fd, dati, n) != static_cast<ssize_t>(n)) {
    throw std::system_error(errno, std::generic_category(), p.string());
  }
  // Sizes all differ, as photos' sizes do; the rest of the file is a hole.
  if (dimensione > static_cast<off_t>(n) && ftruncate(fd, dimensione) != 0) {
    throw std::system_error(errno, std::generic_category(), p.string());
  }
  close(fd);
}

// `n` small JPEG files in nested folders (source / year / batch of 500), four
// in five with a date in their name, the others without. Each has its own size;
// their content is a hole, so the corpus costs inodes, not blocks.
void genera_piccoli(const fs::path& radice, std::size_t n, const std::string& est,
                    std::size_t altri = 0, const std::vector<std::string>& teste = {}) {
  static const char* CAMERE[] = {"Camera", "Phone", "Takeout/Photos from 2019", "WhatsApp"};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lotto = i / 500;
    const fs::path cartella = radice / CAMERE[lotto % 4] / std::to_string(2005 + lotto % 19) /
                              fmt::format("batch {:04}", lotto);
    if (i % 500 == 0) fs::create_directories(cartella);
    const int anno = 2005 + static_cast<int>(i % 19);
    const std::string nome =
        i % 5 == 4 ? fmt::format("DSC{:07}.{}", i, est)
                   : fmt::format("IMG_{}{:02}{:02}_{:06}.{}", anno, 1 + i % 12, 1 + i % 28, i, est);
    // A JPEG without metadata, as messaging apps send them: start and end of
    // image, so the EXIF reader recognises it at once and finds no date.
    // Other kinds are left empty but for their size: no block on the disk.
    // With --camera, the head of a real camera JPEG instead (its EXIF block
    // whole), the rest of the file a hole.
    const std::string testa = !teste.empty() ? teste[i % teste.size()]
                              : est == "jpg" ? "\xFF\xD8\xFF\xD9" + fmt::format("file {}\n", i)
                                             : std::string();
    const off_t sopra = teste.empty() ? 4096 : 65536;  // every size its own: no duplicates
    scrivi_file(cartella / nome, testa.data(), testa.size(),
                static_cast<off_t>(sopra) + static_cast<off_t>(i));
    if (i < altri) scrivi_file(cartella / (nome + ".xmp"), "<x:xmpmeta/>", 12, 0);
  }
}

// Files of `mb_per_file` MB of random bytes, `totale_mb` in all.
std::uint64_t genera_grandi(const fs::path& radice, std::size_t totale_mb,
                            std::size_t mb_per_file) {
  std::mt19937_64 caso(42);
  std::vector<std::uint64_t> dati(mb_per_file * (1 << 20) / 8);
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i * mb_per_file < totale_mb; ++i) {
    const fs::path cartella = radice / fmt::format("roll {:02}", i / 20);
    fs::create_directories(cartella);
    for (auto& x : dati) x = caso();
    const std::size_t n = dati.size() * 8 - i * 4099 % (1 << 19);
    scrivi_file(cartella / fmt::format("VID_2021{:02}{:02}_{:04}.mp4", 1 + i % 12, 1 + i % 28, i),
                dati.data(), n, 0);
    byte += n;
  }
  return byte;
}

void leggi_tutto(const fs::path& radice) {
  std::vector<char> buffer(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(radice)) {
    if (!e.is_regular_file()) continue;
    const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
}

double esegui_comando(const std::string& comando) {
  const auto inizio = Orologio::now();
  if (std::system(comando.c_str()) != 0) throw std::runtime_error("failed: " + comando);
  return secondi_da(inizio);
}

std::string tra_apici(const fs::path& p) { return "'" + p.string() + "'"; }

// A preview in a child process, so that its peak memory is its own.
// The floor a preview of these files is held against, in CPU time: what any
// program that looks at each file must do (stat, open, read 16 KiB, close),
// the list of files made beforehand.
double pavimento(const std::vector<fs::path>& file) {
  std::vector<char> buffer(16384);
  const double prima = secondi_cpu();
  for (const fs::path& f : file) {
    struct stat st {};
    if (stat(f.c_str(), &st) != 0) continue;
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, buffer.data(), buffer.size()) < 0) std::perror("read");
    close(fd);
  }
  return secondi_cpu() - prima;
}

void anteprima(const fs::path& sorgente, const fs::path& destinazione, std::size_t n,
               const std::optional<fs::path>& lista, bool con_pavimento) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    double migliore = 1e9;
    double cpu = 1e9;
    double cpu_pavimento = 1e9;
    std::vector<fs::path> tutti;
    if (con_pavimento) {
      for (const auto& v : fs::recursive_directory_iterator(sorgente)) {
        if (v.is_regular_file()) tutti.push_back(v.path());
      }
    }
    kivora::Esito e;
    for (int giro = 0; giro < 3; ++giro) {  // the first warms the cache
      // The floor in turn with the preview, so that both see the same load.
      if (con_pavimento && giro > 0) cpu_pavimento = std::min(cpu_pavimento, pavimento(tutti));
      const double cpu_prima = secondi_cpu();
      const auto inizio = Orologio::now();
      kivora::Opzioni o{.sposta = false, .simulazione = true};
      o.resoconto = lista;
      e = kivora::organizza({sorgente}, destinazione, o);
      if (giro > 0) {
        migliore = std::min(migliore, secondi_da(inizio));
        cpu = std::min(cpu, secondi_cpu() - cpu_prima);
      }
    }
    if (e.totale != n || e.conta["ok"] != n) {
      fmt::print("preview saw {} files, planned {}\n", e.totale, e.conta["ok"]);
      _exit(1);
    }
    fmt::print(
        "preview: {} files ({} name-dated) in {:.3f} s (best of 2, warm): {:.0f} files/s; "
        "CPU time {:.3f} s: {:.0f} files/s\n",
        n, e.conta["data_nome"], migliore, static_cast<double>(n) / migliore, cpu,
        static_cast<double>(n) / cpu);
    if (con_pavimento) {
      fmt::print(
          "floor (stat + open + 16 KiB read + close): CPU time {:.3f} s; the preview {:.2f}x\n",
          cpu_pavimento, cpu / cpu_pavimento);
    }
    fmt::print("preview: {} files left where they are", e.conta["lasciati"]);
    if (lista)
      fmt::print("; the list of every file: {:.1f} MB",
                 static_cast<double>(fs::file_size(*lista)) / 1e6);
    fmt::print("\n");
    std::fflush(stdout);
    _exit(0);
  }
  int stato = 0;
  rusage uso{};
  wait4(pid, &stato, 0, &uso);
  if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0) throw std::runtime_error("preview failed");
  fmt::print("preview: peak resident memory of the process {:.1f} MB\n",
             static_cast<double>(uso.ru_maxrss) / 1024.0);
}

void copia(const fs::path& base, std::size_t mb, std::size_t mb_per_file) {
  const fs::path sorgente = base / "copy-src";
  const std::uint64_t byte = genera_grandi(sorgente, mb, mb_per_file);
  const double mb_reali = static_cast<double>(byte) / 1e6;
  leggi_tutto(sorgente);
  std::vector<double> nostri, cp;
  for (int giro = 0; giro < 2; ++giro) {
    const fs::path a = base / "copy-ours";
    const fs::path b = base / "copy-cp";
    sync();
    auto inizio = Orologio::now();
    const kivora::Esito e =
        kivora::organizza({sorgente}, a, {.sposta = false, .simulazione = false});
    nostri.push_back(secondi_da(inizio));
    if (e.conta["ok"] != e.totale) throw std::runtime_error("copy run failed");
    sync();
    cp.push_back(esegui_comando("cp -r " + tra_apici(sorgente) + " " + tra_apici(b) + " && sync"));
    fmt::print(
        "copy round {}: {} files, {:.0f} MB: ours {:.2f} s ({:.0f} MB/s, {:.0f} files/s), "
        "cp -r + sync {:.2f} s ({:.0f} MB/s): {:.0f} %\n",
        giro + 1, e.totale, mb_reali, nostri.back(), mb_reali / nostri.back(),
        static_cast<double>(e.totale) / nostri.back(), cp.back(), mb_reali / cp.back(),
        100 * cp.back() / nostri.back());
    fs::remove_all(a);
    fs::remove_all(b);
  }
  const double n = *std::min_element(nostri.begin(), nostri.end());
  const double c = *std::min_element(cp.begin(), cp.end());
  fmt::print("copy best: ours {:.0f} MB/s, cp -r + sync {:.0f} MB/s: ours at {:.0f} % of cp\n",
             mb_reali / n, mb_reali / c, 100 * c / n);
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the children that have ended so far (for `cp` and `sync`).
double secondi_cpu_figli() {
  rusage uso{};
  getrusage(RUSAGE_CHILDREN, &uso);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(uso.ru_utime) + s(uso.ru_stime);
}

// Moves of `n` files within one disk: a fresh tree each round (the move
// empties it), files/s of the run.
void sposta(const fs::path& base, std::size_t n, int giri) {
  std::vector<double> tempi, cpu;
  for (int giro = 0; giro < giri; ++giro) {
    const fs::path sorgente = base / "move-src";
    const fs::path dest = base / "move-out";
    fs::remove_all(sorgente);
    fs::remove_all(dest);
    genera_piccoli(sorgente, n, "nef");
    sync();
    const double c = secondi_cpu();
    const auto inizio = Orologio::now();
    const kivora::Esito e =
        kivora::organizza({sorgente}, dest, {.sposta = true, .simulazione = false});
    tempi.push_back(secondi_da(inizio));
    cpu.push_back(secondi_cpu() - c);
    if (e.conta["ok"] != n) throw std::runtime_error("move run failed");
  }
  fmt::print("move on one disk: {} files: median {:.3f} s, {:.0f} files/s; CPU {:.3f} s\n", n,
             mediana(tempi), static_cast<double>(n) / mediana(tempi), mediana(cpu));
  fs::remove_all(base / "move-src");
  fs::remove_all(base / "move-out");
}

std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }

std::string voce(std::uint16_t tag, std::uint16_t tipo, std::uint32_t conta, std::uint32_t valore) {
  return le16(tag) + le16(tipo) + le32(conta) + le32(valore);
}

// The start of a camera JPEG: an EXIF block with the capture date in IFD0 and
// the Exif sub-IFD, then the start of the scan.
std::string testa_jpeg(std::size_t i) {
  const std::string data = fmt::format("2022:{:02}:{:02} {:02}:{:02}:{:02}", 1 + i % 12, 1 + i % 28,
                                       i % 24, i % 60, (i / 60) % 60) +
                           '\0';
  std::string t = std::string("II") + le16(42) + le32(8);
  t += le16(2) + voce(306, 2, 20, 38) + voce(34665, 4, 1, 58) + le32(0);
  t += data;
  t += le16(1) + voce(36867, 2, 20, 76) + le32(0);
  t += data;
  const std::string app1 = std::string("Exif\0\0", 6) + t;
  const auto n = static_cast<std::uint16_t>(app1.size() + 2);
  return std::string("\xFF\xD8\xFF\xE1") + char(n >> 8) + char(n & 0xFF) + app1 +
         std::string("\xFF\xDA\0\x08\0\0\0\0\0\0", 10);
}

// A tree of `n` camera-like JPEGs (an EXIF block with a date, then random
// bytes), sizes spread over [minimo, massimo].
std::uint64_t genera_misti(const fs::path& radice, std::size_t n, std::size_t minimo,
                           std::size_t massimo) {
  std::mt19937_64 caso(7);
  std::vector<std::uint64_t> dati((massimo + 7) / 8);
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path cartella = radice / fmt::format("folder {:02}", i / 500);
    if (i % 500 == 0) fs::create_directories(cartella);
    for (auto& x : dati) x = caso();
    // Every file has its own size, as photos and videos do: files of one size
    // would add the duplicate test's digests to the copy.
    const std::size_t dim = minimo == massimo
                                ? massimo - i * 4099 % (massimo / 16)
                                : minimo + (n > 1 ? (massimo - minimo) * i / (n - 1) : 0);
    const std::string testa = testa_jpeg(i);
    std::memcpy(dati.data(), testa.data(), testa.size());
    reinterpret_cast<unsigned char*>(dati.data())[dim - 2] = 0xFF;
    reinterpret_cast<unsigned char*>(dati.data())[dim - 1] = 0xD9;
    scrivi_file(cartella / fmt::format("IMG_{:05}.jpg", i), dati.data(), dim, 0);
    byte += dim;
  }
  return byte;
}

// Durable copies beside `cp -r` + `sync`, alternating, for each size.
void durevole(const fs::path& base, int giri) {
  struct Taglia {
    const char* nome;
    std::size_t n, minimo, massimo;
  } taglie[] = {
      {"3,000 photos of 20-70 KB", 3000, 20 << 10, 70 << 10},
      {"300 files of 1 MB", 300, 1 << 20, 1 << 20},
      {"30 files of 10 MB", 30, 10 << 20, 10 << 20},
      {"3 files of 100 MB", 3, 100 << 20, 100 << 20},
  };
  fmt::print(
      "| Files | ours: wall (median) | ours: CPU | cp -r + sync: wall | cp + sync: CPU | speed vs "
      "cp + sync |\n|---|---|---|---|---|---|\n");
  for (const Taglia& t : taglie) {
    const fs::path sorgente = base / "durable-src";
    fs::remove_all(sorgente);
    const std::uint64_t byte = genera_misti(sorgente, t.n, t.minimo, t.massimo);
    leggi_tutto(sorgente);
    std::vector<double> nostri, nostri_cpu, cp, cp_cpu;
    for (int giro = 0; giro < giri; ++giro) {
      const fs::path a = base / "durable-ours";
      const fs::path b = base / "durable-cp";
      // Each side starts from a clean disk and sources read again (this
      // machine's page cache does not keep them for long); who goes first
      // alternates.
      auto nostro = [&] {
        leggi_tutto(sorgente);
        sync();
        const double c = secondi_cpu();
        const auto inizio = Orologio::now();
        const kivora::Esito e =
            kivora::organizza({sorgente}, a, {.sposta = false, .simulazione = false});
        nostri.push_back(secondi_da(inizio));
        nostri_cpu.push_back(secondi_cpu() - c);
        if (e.conta["ok"] != e.totale || e.totale != t.n || e.conta["data_metadati"] != t.n)
          throw std::runtime_error("copy run failed");
      };
      auto suo = [&] {
        leggi_tutto(sorgente);
        sync();
        const double c = secondi_cpu_figli();
        cp.push_back(
            esegui_comando("cp -r " + tra_apici(sorgente) + " " + tra_apici(b) + " && sync"));
        cp_cpu.push_back(secondi_cpu_figli() - c);
      };
      if (giro % 2 == 0) {
        nostro();
        suo();
      } else {
        suo();
        nostro();
      }
      fs::remove_all(a);
      fs::remove_all(b);
    }
    const double mb = static_cast<double>(byte) / 1e6;
    fmt::print(
        "| {} ({:.0f} MB) | {:.2f} s, {:.0f} MB/s | {:.2f} s | {:.2f} s, {:.0f} MB/s | {:.2f} s | "
        "{:.2f}x |\n",
        t.nome, mb, mediana(nostri), mb / mediana(nostri), mediana(nostri_cpu), mediana(cp),
        mb / mediana(cp), mediana(cp_cpu), mediana(cp) / mediana(nostri));
    std::fflush(stdout);
    fs::remove_all(sorgente);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t file = 100'000;
  std::size_t mb = 256;
  std::size_t mb_per_file = 4;
  fs::path base;
  bool tieni = false;
  std::string est = "jpg";
  std::size_t spostati = 0;
  bool durevoli = false;
  int giri = 3;
  std::size_t altri = 0;
  bool lista = false;
  bool camera = false;
  fs::path campioni = KIVORA_SAMPLES_DIR;
  bool con_pavimento = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      file = std::stoul(argv[++i]);
    } else if (a == "--ext" && i + 1 < argc) {
      est = argv[++i];
    } else if (a == "--copy-mb" && i + 1 < argc) {
      mb = std::stoul(argv[++i]);
    } else if (a == "--file-mb" && i + 1 < argc) {
      mb_per_file = std::max<std::size_t>(1, std::stoul(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--move" && i + 1 < argc) {
      spostati = std::stoul(argv[++i]);
    } else if (a == "--durable") {
      durevoli = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      giri = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--others" && i + 1 < argc) {
      altri = std::stoul(argv[++i]);
    } else if (a == "--report") {
      lista = true;
    } else if (a == "--camera") {
      camera = true;
    } else if (a == "--samples" && i + 1 < argc) {
      campioni = argv[++i];
    } else if (a == "--floor") {
      con_pavimento = true;
    } else if (a == "--keep") {
      tieni = true;
    } else {
      fmt::print(
          stderr,
          "usage: {} [--files N] [--ext jpg] [--copy-mb M] [--file-mb F] [--dir FOLDER] [--keep]\n",
          argv[0]);
      return 2;
    }
  }
  // A folder given with --dir is the user's: only what this program puts in
  // it is removed at the end, never the folder itself.
  const bool propria = base.empty();
  const auto togli = [&] {
    if (tieni) return;
    if (propria) {
      fs::remove_all(base);
      return;
    }
    fs::remove_all(base / ("preview-src-" + est));
    fs::remove_all(base / "preview-out");
    fs::remove_all(base / "preview-list.csv");
    fs::remove_all(base / "copy-src");
    fs::remove_all(base / "durable-src");
  };
  if (base.empty()) {
    std::string modello = (fs::temp_directory_path() / "kivora-bench-XXXXXX").string();
    if (mkdtemp(modello.data()) == nullptr) return 1;
    base = modello;
  }
  try {
    if (file > 0) {
      const fs::path sorgente = base / ("preview-src-" + est);
      if (!fs::exists(sorgente)) {
        const auto inizio = Orologio::now();
        std::vector<std::string> teste;
        if (camera) {
          for (const char* nome : {"Nikon_D70.jpg", "Pentax_K10D.jpg", "Canon_40D.jpg"}) {
            const fs::path campione = campioni / "exif-samples/jpg" / nome;
            std::string t(24576, '\0');
            const int fd = open(campione.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), campione.string());
            const ssize_t letti = read(fd, t.data(), t.size());
            close(fd);
            t.resize(static_cast<std::size_t>(std::max<ssize_t>(letti, 0)));
            teste.push_back(std::move(t));
          }
        }
        genera_piccoli(sorgente, file, est, altri, teste);
        fmt::print("generated {} small files in {:.1f} s\n", file, secondi_da(inizio));
      }
      fmt::print("files: .{}\n", est);
      anteprima(sorgente, base / "preview-out", file,
                lista ? std::optional<fs::path>(base / "preview-list.csv") : std::nullopt,
                con_pavimento);
    }
    if (mb > 0) copia(base, mb, mb_per_file);
    if (spostati > 0) sposta(base, spostati, giri);
    if (durevoli) durevole(base, giri);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_organizza: {}\n", e.what());
    togli();
    return 1;
  }
  togli();
  return 0;
}
