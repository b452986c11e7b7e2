// Placeholder until media discovery lands.
#include "kivora/scoperta.hpp"

namespace kivora {

std::vector<Media> elenca_media(const std::vector<fs::path>&, const fs::path&,
                                const std::set<std::string>&) {
  return {};
}
bool e_video_senza_estensione(const fs::path&) { return false; }

}  // namespace kivora
