// The QuickTime / MP4 metadata reader.
#pragma once

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora {

// Date and position from a video's atoms. Never fails.
Lettura leggi_video(const fs::path& file);
// The same, read from `aperto`, which is `file` already open.
Lettura leggi_video(const FileAperto& aperto, const fs::path& file);

}  // namespace kivora
