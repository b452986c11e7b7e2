// The move log `_kivora_log.csv` and the undo of moves.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

// The log a real run appends to. Closed until `apri`; rows are queued while
// closed and never written. Rows are written as intents: a batch of rows is
// on the disk before any of the actions it records is carried out.
class Registro {
 public:
  Registro() = default;
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;
  ~Registro();

  // Opens `destinazione`/_kivora_log.csv for appending, writing the header row
  // when the file did not exist (or is empty). A last row torn by a crash is
  // repaired first: cut when it ends inside an open quote (it would swallow
  // every later row), closed otherwise. Throws std::system_error.
  void apri(const fs::path& destinazione);

  // Queues one row stamped with the local time; nothing is written yet.
  void accoda(std::string_view azione, const fs::path& da, const fs::path& a,
              const fs::path& identico_a = {});

  // Writes the queued rows in one piece and flushes them to the disk. Throws
  // std::system_error (ENOSPC, EIO...) when they cannot be written or
  // flushed; the log then ends with the last row written before, and the
  // queue is empty either way.
  void scrivi();

  // `accoda` and `scrivi` for one row.
  void annota(std::string_view azione, const fs::path& da, const fs::path& a,
              const fs::path& identico_a = {});

  void chiudi() noexcept;
  bool aperto() const { return fd_ >= 0; }

  // Seam for tests: the clock that stamps rows.
  std::function<std::time_t()> orologio = [] { return std::time(nullptr); };

 private:
  int fd_ = -1;
  std::uint64_t fine_ = 0;  // size of the log up to its last complete row
  fs::path percorso_;
  std::string in_coda_;
};

// True when the log in `destinazione` holds a row whose second field is MOVED or
// DUPLICATE. Reads only up to that row; false for a missing or unreadable log,
// never throws.
bool si_puo_annullare(const fs::path& destinazione);

// What an undo could not do, for the caller to tell the user.
struct MancatiAnnulla {
  // Each entry not put back, newest first: the path logged as its place in the
  // destination, and why.
  std::vector<std::pair<std::string, std::string>> voci;
  std::size_t copie = 0;  // COPIED rows, which an undo never reverses
};

// Puts every moved file logged in `destinazione` back, newest first, following
// a destination that was moved together with its sources. Holds the
// destination's lock throughout (DestinazioneOccupata when another run has
// it). Rows are read as intents: a file that never left (nothing at its new
// place, something at its old one) is already home; a file standing at both
// places with the same bytes (a move across disks cut short) keeps its old
// place and loses the copy; both count as put back. Any other entry fails (and
// stays in the log) when its file is missing, lies outside `destinazione`, or
// its old place is taken. Then rewrites the log atomically with the rows it
// keeps and removes the empty folders below `destinazione`.
// Returns (put back, failed); with `mancati`, also tells which entries failed
// and why, and how many rows were copies. Throws KivoraError when there is no log, it is
// empty or it cannot be parsed; std::system_error when it cannot be read, or
// when it cannot be rewritten (the message says how many files were put back).
std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione,
                                            MancatiAnnulla* mancati = nullptr);

}  // namespace kivora
