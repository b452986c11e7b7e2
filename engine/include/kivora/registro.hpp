// The move log `_kivora_log.csv` and the undo of moves.
#pragma once

#include <cstdio>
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
  // when the file did not exist. Throws std::system_error.
  void apri(const fs::path& destinazione);

  // Appends one row stamped with the local time and hands it to the system at
  // once. Throws std::system_error (ENOSPC, EIO...) when the row cannot be
  // written.
  void annota(std::string_view azione, const fs::path& da, const fs::path& a,
              const fs::path& identico_a = {});

  void chiudi() noexcept;
  bool aperto() const { return file_ != nullptr; }

  // Seam for tests: the clock that stamps rows.
  std::function<std::time_t()> orologio = [] { return std::time(nullptr); };

 private:
  std::FILE* file_ = nullptr;
};

// True when the log in `destinazione` holds a MOVED or DUPLICATE row.
bool si_puo_annullare(const fs::path& destinazione);

// Puts every moved file logged in `destinazione` back, newest first.
// Returns (put back, failed). Throws KivoraError when there is no log or it is
// empty.
std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione);

}  // namespace kivora
