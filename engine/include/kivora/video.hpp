// The QuickTime / MP4 metadata reader.
#pragma once

#include "kivora/comune.hpp"

namespace kivora {

// Date and position from a video's atoms. Never fails.
Lettura leggi_video(const fs::path& file);

}  // namespace kivora
