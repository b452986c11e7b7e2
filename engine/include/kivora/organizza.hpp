// The organize run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/verifica.hpp"

namespace kivora {

class Luoghi;

// Progress report: phase ("scan"; "destinazione" while what the destination
// holds is indexed, then "scan" again; "work"), files handled, total.
using Progresso = std::function<void(std::string_view fase, std::size_t fatti, std::size_t totale)>;

struct Opzioni {
  bool sposta = false;
  bool simulazione = true;
  Luoghi* luoghi = nullptr;  // nullptr: no place folders
  std::string ordine = "data-luogo";
  bool usa_data_file = false;
  // The lookup whose cities' time zones date an instant (a sidecar's
  // timestamp, a movie header's time, the file's time) by the clock of the
  // place the file was taken, or by the camera's own offset where no place is
  // known; nullptr, or neither known: by the computer's local time. Wall-clock
  // dates (EXIF, Apple's, names) are taken as written either way.
  Luoghi* fusi = nullptr;
  std::set<std::string> escludi{};
  // Organize what an export says was deleted (its trash folder, a sidecar's
  // "trashed") like any other file; unset, it stays in the source, counted as
  // in the trash.
  bool con_cestino = false;
  bool veloce = false;
  Progresso progress{};
  const std::atomic<bool>* stop = nullptr;
  // Threads that read metadata and sidecars ahead of the run; unset: one per
  // core (none on one core); 0: all on the run's thread. The outcome is the same.
  std::optional<std::size_t> lettori{};
  // Files a real run's batch holds at most (at least 1); unset: 1,024. Smaller
  // batches overlap more often; where nothing fails, the outcome is the same.
  std::optional<std::size_t> file_per_lotto{};
  // When given, set to the bytes placed (in a preview: planned) so far before
  // each progress report.
  std::atomic<std::uint64_t>* byte_fatti = nullptr;
  // A preview writes its report of every file here (a real run always writes
  // it in the destination, as FILE_RESOCONTO).
  std::optional<fs::path> resoconto{};
  // Companion files (XMP, AAE, THM sidecars) go where their media file goes;
  // false leaves them in the sources as files of no media.
  bool compagni = true;
};

// Named counters in the order each was first bumped.
class Conta {
 public:
  void aggiungi(std::string_view nome, std::uint64_t quanto = 1);
  void imposta(std::string_view nome, std::uint64_t valore);
  std::uint64_t operator[](std::string_view nome) const;  // 0 when absent
  bool ha(std::string_view nome) const;
  const std::vector<std::pair<std::string, std::uint64_t>>& voci() const { return voci_; }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> voci_;
};

struct Esito {
  std::size_t totale = 0;
  std::size_t esaminati = 0;
  bool interrotto = false;
  bool simulazione = false;
  bool sposta = false;
  Conta conta;
  std::map<std::string, std::uint64_t> per_cartella;        // folder relative to the destination
  std::vector<std::pair<std::string, std::string>> errori;  // (file, message), first 200
  double secondi = 0;
  // A preview's warnings about the run as a whole (the destination cannot be
  // written, its disk lacks room), each with its sentence; not part of the
  // printed summary.
  std::vector<Avviso> avvisi;
  // Remarks that are no problem of the run (the disk does not tell its free
  // space, a stale lock was taken over), each a sentence: printed as notes,
  // never a failure for --strict.
  std::vector<std::string> note;
  // A preview's: the destination's disk does not tell its free space.
  bool spazio_ignoto = false;
  // Files left in the sources by kind (lower-case extension, "" for none);
  // their reasons are the counters "lasciati_*" of `conta`.
  std::map<std::string, std::uint64_t> lasciati_per_tipo;
  // The report of every file this run wrote, or "" when it wrote none.
  std::string resoconto;
};

inline constexpr std::size_t MASSIMO_ERRORI = 200;

// Organizes the media of `sorgenti` into `destinazione`. Throws KivoraError
// for a request that cannot run (DestinazioneOccupata when another real run or
// undo holds the destination: a real run holds its lock throughout); every
// other failure of one file is counted. A real run places files in batches:
// the batch's log rows reach the disk before any of its files gets its final
// name, so an undo knows every file that may have moved. Files are still
// placed, logged, counted and reported in listing order, and a set `stop`
// ends the run before the next file, once the files already taken in hand
// stand under their final names.
Esito organizza(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                const Opzioni& opzioni);

}  // namespace kivora
