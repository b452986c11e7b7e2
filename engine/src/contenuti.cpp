// Placeholder until the content index lands: nothing is ever a duplicate.
#include "kivora/contenuti.hpp"

namespace kivora {

Contenuti::Contenuti(bool veloce) : veloce_(veloce) {}
std::size_t Contenuti::carica_cartella(const fs::path&) { return 0; }
std::optional<fs::path> Contenuti::identico_a(const fs::path&, std::uint64_t) { return std::nullopt; }
void Contenuti::aggiungi(const fs::path&, std::uint64_t, const std::optional<fs::path>&) {}
void Contenuti::dimentica(const fs::path&) {}

}  // namespace kivora
