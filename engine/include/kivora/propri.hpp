// A file's own metadata, by the reader its kind calls for.
#pragma once

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora {

// Date and position from `file`'s own metadata, read as a file with the
// lower-cased extension `estensione_minuscola`: movie atoms for the QuickTime
// family, the container readers for other videos, EXIF for the rest. Never
// fails.
Lettura leggi_propri(const fs::path& file, std::string_view estensione_minuscola);
// The same, read from `aperto`, which is `file` already open: no reader opens
// it again (but the library, for the few kinds only it reads).
Lettura leggi_propri(const FileAperto& aperto, const fs::path& file,
                     std::string_view estensione_minuscola);

}  // namespace kivora
