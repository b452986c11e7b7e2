// A Takeout export in parts, organized straight from its zip files by the real
// `kivora-engine`, beside the same parts extracted: the preview over the zips
// against the preview over the folders, and the real run over the zips
// against `unzip` of every part, `cp -r` into the destination and `sync`.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.hpp"

namespace fs = std::filesystem;

namespace {

// Zips everything under `cartella` into `zip`, paths relative to it, with
// libarchive's writer (deflate, as the export's own parts).
void comprimi(const fs::path& cartella, const fs::path& zip) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  std::vector<fs::path> file;
  for (const auto& v : fs::recursive_directory_iterator(cartella)) {
    if (v.is_regular_file()) file.push_back(v.path());
  }
  std::sort(file.begin(), file.end());
  for (const fs::path& p : file) {
    std::ifstream f(p, std::ios::binary);
    const std::string dati((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, fs::relative(p, cartella).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 1'600'000'000, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(dati.size()));
    archive_write_header(a, e);
    archive_write_data(a, dati.data(), dati.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 4000;
  int parti = 3;
  int giri = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") n = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--parts") parti = std::atoi(argv[i + 1]);
    if (a == "--rounds") giri = std::atoi(argv[i + 1]);
  }
  if (parti < 1 || giri < 1) {
    fmt::print(stderr, "--parts and --rounds take a whole number of at least 1\n");
    return 2;
  }
  const fs::path motore =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "kivora-engine";
  char modello[] = "/var/tmp/kivora-bench-sorgenti-XXXXXX";
  const fs::path base = mkdtemp(modello);

  // The export, then split the way the export's parts split it: each file
  // into one part, a photo and its sidecar often into two.
  const std::vector<fs::path> media = corpus::crea_takeout(base / "tutto", n);
  std::vector<fs::path> tutti;
  for (const auto& v : fs::recursive_directory_iterator(base / "tutto")) {
    if (v.is_regular_file()) tutti.push_back(v.path());
  }
  std::sort(tutti.begin(), tutti.end());
  std::vector<std::string> cartelle, zip;
  for (int p = 1; p <= parti; ++p) {
    cartelle.push_back((base / "estratte" / fmt::format("takeout-{:03}", p)).string());
    zip.push_back((base / "zip" / fmt::format("takeout-{:03}.zip", p)).string());
  }
  std::uint64_t byte = 0;
  for (std::size_t k = 0; k < tutti.size(); ++k) {
    const fs::path dove =
        fs::path(cartelle[(k * 7919) % cartelle.size()]) / fs::relative(tutti[k], base / "tutto");
    fs::create_directories(dove.parent_path());
    if (dove.extension() != ".json") byte += fs::file_size(tutti[k]);
    fs::rename(tutti[k], dove);
  }
  fs::remove_all(base / "tutto");
  fs::create_directories(base / "zip");
  std::uint64_t byte_zip = 0;
  for (std::size_t p = 0; p < zip.size(); ++p) {
    comprimi(cartelle[p], zip[p]);
    byte_zip += fs::file_size(zip[p]);
  }
  fmt::print("{} photos ({:.0f} MB) and {} sidecars in {} parts; zips {:.0f} MB; engine {}\n", n,
             double(byte) / 1e6, n, parti, double(byte_zip) / 1e6, motore.string());

  auto corsa = [&](const std::vector<std::string>& sorgenti, const fs::path& dest, bool anteprima) {
    std::vector<std::string> a = {motore.string(), "--source"};
    a.insert(a.end(), sorgenti.begin(), sorgenti.end());
    a.insert(a.end(), {"--dest", dest.string(), "--no-place"});
    if (anteprima) a.push_back("--preview");
    const corpus::Tempi t = corpus::esegui(a);
    if (t.stato != 0) throw std::runtime_error("the engine failed");
    return t;
  };
  std::string cmd_peer;
  for (std::size_t p = 0; p < zip.size(); ++p) {
    cmd_peer += fmt::format("unzip -q -o '{}' -d '{}' && ", zip[p], (base / "peer-x").string());
  }

  std::vector<double> pv_cartelle, pv_zip, reale_zip, reale_peer;
  const bool fredda = corpus::svuota_cache();
  for (int g = 1; g <= giri; ++g) {
    // Previews, each from a cold cache where the system allows it.
    corpus::svuota_cache();
    const corpus::Tempi a = corsa(cartelle, base / "d-prev", true);
    corpus::svuota_cache();
    const corpus::Tempi b = corsa(zip, base / "d-prev", true);
    pv_cartelle.push_back(a.secondi);
    pv_zip.push_back(b.secondi);

    // Real runs: straight from the zips, and the peer's way.
    corpus::svuota_cache();
    const corpus::Tempi c = corsa(zip, base / "d-zip", false);
    corpus::svuota_cache();
    const corpus::Tempi d = corpus::esegui(
        {"sh", "-c",
         cmd_peer + fmt::format("cp -r '{}' '{}' && sync", (base / "peer-x").string(),
                                (base / "peer-d").string())});
    if (d.stato != 0) throw std::runtime_error("the peer failed");
    reale_zip.push_back(c.secondi);
    reale_peer.push_back(d.secondi);
    fmt::print(
        "round {}: preview folders {:.2f} s ({:.0f} files/s, CPU {:.2f} s), zips {:.2f} s ({:.0f} "
        "files/s, CPU {:.2f} s, peak {} MB); real run from zips {:.2f} s ({:.1f} MB/s, CPU {:.2f} "
        "s, peak {} MB), unzip + cp -r + sync {:.2f} s ({:.1f} MB/s)\n",
        g, a.secondi, double(n) / a.secondi, a.cpu, b.secondi, double(n) / b.secondi, b.cpu,
        b.picco_kb / 1024, c.secondi, double(byte) / 1e6 / c.secondi, c.cpu, c.picco_kb / 1024,
        d.secondi, double(byte) / 1e6 / d.secondi);
    for (const char* fatta : {"d-zip", "peer-x", "peer-d"}) fs::remove_all(base / fatta);
  }
  const double m_pc = corpus::mediana(pv_cartelle), m_pz = corpus::mediana(pv_zip);
  const double m_rz = corpus::mediana(reale_zip), m_rp = corpus::mediana(reale_peer);
  fmt::print(
      "medians of {} rounds{}: preview folders {:.0f} files/s, zips {:.0f} files/s, ratio {:.2f}; "
      "real run from zips {:.1f} MB/s, unzip + cp -r + sync {:.1f} MB/s, ratio {:.2f}\n",
      giri, fredda ? " (cold cache)" : " (warm cache: drop_caches refused)", double(n) / m_pc,
      double(n) / m_pz, m_pc / m_pz, double(byte) / 1e6 / m_rz, double(byte) / 1e6 / m_rp,
      m_rp / m_rz);
  fs::remove_all(base);
  return 0;
}
