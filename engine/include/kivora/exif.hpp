// The EXIF reader for photos.
#pragma once

#include "kivora/comune.hpp"

namespace kivora {

// Date and position from a photo's EXIF. Never fails; nothing for kinds it
// does not read.
Lettura leggi_exif(const fs::path& file);

}  // namespace kivora
