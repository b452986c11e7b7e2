// The EXIF reader for photos.
#pragma once

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora {

// Date and position from a photo's EXIF. Never fails; nothing for kinds it
// does not read.
Lettura leggi_exif(const fs::path& file);

// The same for a file whose name does not tell its kind (a partial file):
// read as a photo with the lower-cased extension `estensione_minuscola`.
Lettura leggi_exif(const fs::path& file, std::string_view estensione_minuscola);

// The same, read from `aperto`, which is `file` already open: the same answer
// without a second open.
Lettura leggi_exif(const FileAperto& aperto, const fs::path& file,
                   std::string_view estensione_minuscola);

}  // namespace kivora
