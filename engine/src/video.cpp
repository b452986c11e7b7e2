// Placeholder until the video reader lands.
#include "kivora/video.hpp"

namespace kivora {

Lettura leggi_video(const fs::path&) { return {}; }

}  // namespace kivora
