// Small helpers shared by the engine's tests: temporary folders, files,
// running the real binary, and scratch disks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::prova {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything
// in it on destruction.
class CartellaTemp {
 public:
  CartellaTemp();
  ~CartellaTemp();
  CartellaTemp(const CartellaTemp&) = delete;
  CartellaTemp& operator=(const CartellaTemp&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Writes `contenuto` to `file`, creating missing parent folders.
void scrivi(const fs::path& file, std::string_view contenuto);

// The whole content of `file`; throws when it cannot be read.
std::string leggi(const fs::path& file);

// A JPEG, told apart by `coda` after its end, whose only metadata is an EXIF
// DateTimeOriginal of 22 October 2008.
std::string jpeg_del_2008(const std::string& coda);

// Sets `file`'s modification time to the local wall-clock time given.
void imposta_data(const fs::path& file, int anno, int mese, int giorno, int ora = 12,
                  int minuto = 0, int secondo = 0);

// Every regular file under `cartella`, relative to it, sorted.
std::vector<std::string> elenco(const fs::path& cartella);

struct Esecuzione {
  int stato = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs `programma` with `argomenti` and collects what it printed.
Esecuzione esegui(const fs::path& programma, const std::vector<std::string>& argomenti);

// The built `kivora-engine`.
fs::path motore();

// The JSON summary that `kivora-engine` prints after its per-folder lines,
// parsed; null when `out` holds none.
nlohmann::json riepilogo(const std::string& out);

// A tmpfs of `byte` bytes mounted on a fresh folder, unmounted on destruction.
// `monta` gives nothing when the system refuses (not root, no namespace).
class DiscoTemp {
 public:
  static std::optional<DiscoTemp> monta(std::uint64_t byte);
  DiscoTemp(DiscoTemp&& altro) noexcept;
  DiscoTemp& operator=(DiscoTemp&&) = delete;
  ~DiscoTemp();

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  explicit DiscoTemp(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace kivora::prova
