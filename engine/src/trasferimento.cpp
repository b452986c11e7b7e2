// Placeholder until safe transfer lands.
#include "kivora/trasferimento.hpp"

namespace kivora {

fs::path nome_libero(const fs::path& voluto, const std::unordered_set<std::string>&) { return voluto; }
void copia_file(const fs::path&, const fs::path&) {}
void sposta_file(const fs::path&, const fs::path&) {}
bool stesso_disco(const fs::path&, const fs::path&) { return false; }

}  // namespace kivora
