// The move log `_kivora_log.csv` and the undo of moves.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>

#include "kivora/comune.hpp"

namespace kivora {

// The log a real run appends to. Closed until `apri`; `annota` does nothing
// while closed.
class Registro {
 public:
  Registro() = default;
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;
  ~Registro();

  // Opens `destinazione`/_kivora_log.csv for appending, writing the header row
  // when the file did not exist (or is empty). Throws std::system_error.
  void apri(const fs::path& destinazione);

  // Appends one row stamped with the local time and hands it to the system at
  // once. Throws std::system_error (ENOSPC, EIO...) when the row cannot be
  // written; the log then ends with the previous complete row.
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
};

// True when the log in `destinazione` holds a row whose second field is MOVED or
// DUPLICATE. Reads only up to that row; false for a missing or unreadable log,
// never throws.
bool si_puo_annullare(const fs::path& destinazione);

// Puts every moved file logged in `destinazione` back, newest first, following
// a destination that was moved together with its sources. An entry fails (and
// stays in the log) when its file is missing, lies outside `destinazione`, or
// its old place is taken. Then rewrites the log atomically with the rows it
// keeps and removes the empty folders below `destinazione`.
// Returns (put back, failed). Throws KivoraError when there is no log, it is
// empty or it cannot be parsed; std::system_error when it cannot be read, or
// when it cannot be rewritten (the message says how many files were put back).
std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione);

}  // namespace kivora
