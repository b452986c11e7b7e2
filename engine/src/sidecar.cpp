// Placeholder until the sidecar finder lands.
#include "kivora/sidecar.hpp"

namespace kivora {

std::optional<fs::path> IndiceJson::trova(const fs::path&) { return std::nullopt; }
Lettura leggi_json(const fs::path&) { return {}; }

}  // namespace kivora
