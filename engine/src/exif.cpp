// Placeholder until the EXIF reader lands.
#include "kivora/exif.hpp"

namespace kivora {

Lettura leggi_exif(const fs::path&) { return {}; }

}  // namespace kivora
