// Archive reading: listing the members of a zip and streaming them all into
// a destination with their digests and durable names, side by side with
// `unzip` followed by `sync`.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "kivora/archivio.hpp"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

double secondi(Orologio::time_point da) {
  return std::chrono::duration<double>(Orologio::now() - da).count();
}

// A zip of `n` members in folders of 500, each of about `kb` KB of random
// bytes (photos hardly compress) plus a small sidecar; gives the data bytes.
std::uint64_t scrivi_zip(const fs::path& zip, int n, int kb) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  std::mt19937_64 g(1);
  std::string dati;
  std::uint64_t totale = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t dim = static_cast<std::size_t>(kb) * 1024 + static_cast<std::size_t>(i);
    dati.resize(dim);
    for (std::size_t k = 0; k + 8 <= dim; k += 8) {
      const std::uint64_t v = g();
      std::memcpy(dati.data() + k, &v, 8);
    }
    const std::string cartella = fmt::format("Takeout/Google Photos/Album {}/", i / 500);
    const std::string nome = fmt::format("IMG_{:06}.jpg", i);
    const std::string json =
        R"({"photoTakenTime": {"timestamp": "1600000000"}, "geoData": {"latitude": 1.5, "longitude": 2.5}})";
    for (const auto& [percorso, contenuto] :
         {std::pair{cartella + nome, std::string_view(dati)},
          std::pair{cartella + nome + ".supplemental-metadata.json", std::string_view(json)}}) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, percorso.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_mtime(e, 1'600'000'000, 0);
      archive_entry_set_size(e, static_cast<la_int64_t>(contenuto.size()));
      archive_write_header(a, e);
      archive_write_data(a, contenuto.data(), contenuto.size());
      archive_entry_free(e);
    }
    totale += dim;
  }
  archive_write_close(a);
  archive_write_free(a);
  return totale;
}

int esegui(const std::string& comando) { return std::system(comando.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  int kb = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") n = std::atoi(argv[i + 1]);
    if (a == "--kb") kb = std::atoi(argv[i + 1]);
  }
  char modello[] = "/var/tmp/kivora-bench-archivio-XXXXXX";
  const fs::path base = mkdtemp(modello);
  const fs::path zip = base / "takeout-001.zip";
  const std::uint64_t byte = scrivi_zip(zip, n, kb);
  fmt::print("{} photos of about {} KB ({:.0f} MB) and {} sidecars in {} ({:.0f} MB)\n", n, kb,
             double(byte) / 1e6, n, zip.filename().string(), double(fs::file_size(zip)) / 1e6);

  for (int giro = 1; giro <= 2; ++giro) {
    // Listing with the sidecars read, as a preview's first pass does.
    sync();
    auto t = Orologio::now();
    std::size_t membri = 0;
    std::size_t json = 0;
    {
      kivora::Archivio a(zip);
      while (const auto m = a.prossimo()) {
        ++membri;
        if (m->relativo.extension() == ".json" && a.leggi_piccolo(16 << 20)) ++json;
      }
    }
    const double lista = secondi(t);

    // Every photo streamed to a partial file with its digests, then flushed
    // and given its final name.
    const fs::path dest = base / "dest";
    fs::create_directories(dest / "2020");
    sync();
    t = Orologio::now();
    {
      kivora::Archivio a(zip);
      while (const auto m = a.prossimo()) {
        if (m->relativo.extension() == ".json") continue;
        a.estrai(*m, dest).colloca(dest / "2020" / m->relativo.filename());
      }
    }
    const double nostro = secondi(t);

    const fs::path altro = base / "unzip";
    sync();
    t = Orologio::now();
    esegui(fmt::format("unzip -q '{}' -d '{}' && sync", zip.string(), altro.string()));
    const double unzip = secondi(t);

    fmt::print(
        "round {}: listing {:.0f} members/s ({} sidecars read); streaming {:.0f} MB/s, unzip + "
        "sync {:.0f} MB/s, ratio {:.2f}\n",
        giro, double(membri) / lista, json, double(byte) / 1e6 / nostro, double(byte) / 1e6 / unzip,
        unzip / nostro);
    fs::remove_all(dest);
    fs::remove_all(altro);
  }
  fs::remove_all(base);
  return 0;
}
