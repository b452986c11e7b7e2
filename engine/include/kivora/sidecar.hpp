// Google Takeout `.json` sidecars.
#pragma once

#include <optional>

#include "kivora/comune.hpp"

namespace kivora {

// Finds the sidecar of a media file. Keeps what it learnt of each folder for
// its whole life (one finder per run).
class IndiceJson {
 public:
  IndiceJson() = default;

  // The path of `file`'s sidecar, or nothing. Never fails.
  std::optional<fs::path> trova(const fs::path& file);
};

// The capture date and position of a sidecar. Never fails.
Lettura leggi_json(const fs::path& percorso);

}  // namespace kivora
