// One real run or undo per destination at a time.
#pragma once

#include <string_view>

#include "kivora/comune.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

inline constexpr std::string_view MESSAGGIO_OCCUPATA =
    "another KIVORA run is using this destination";

// Raised when another run or undo holds the destination; nothing was changed.
class DestinazioneOccupata : public KivoraError {
 public:
  DestinazioneOccupata() : KivoraError(std::string(MESSAGGIO_OCCUPATA)) {}
};

// An exclusive advisory lock on the folder `destinazione` itself, held until
// destruction. The system drops it when the process ends, however it ends, so
// a crash never leaves a stale lock, and no file is left in the destination.
// It also excludes a second holder in the same process.
class BloccoDestinazione {
 public:
  BloccoDestinazione() = default;

  // Takes the lock on the existing folder `destinazione`. Throws
  // DestinazioneOccupata when someone else holds it. A folder that cannot be
  // opened, or a file system that cannot lock, leaves the lock untaken.
  void prendi(const fs::path& destinazione);
  bool preso() const { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
};

}  // namespace kivora
