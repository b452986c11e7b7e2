// Placeholder until the move log lands.
#include "kivora/registro.hpp"

namespace kivora {

Registro::~Registro() { chiudi(); }
void Registro::apri(const fs::path&) {}
void Registro::annota(std::string_view, const fs::path&, const fs::path&, const fs::path&) {}
void Registro::chiudi() noexcept {}
bool si_puo_annullare(const fs::path&) { return false; }
std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione) {
  throw KivoraError("No KIVORA log found in " + destinazione.string());
}

}  // namespace kivora
