// Placeholder until the place lookup lands.
#include "kivora/luoghi.hpp"

namespace kivora {

// A missing file ends in a KivoraError, so a returned path existed when it was checked.
fs::path file_luoghi() {
  const fs::path p = cartella_programma() / FILE_LUOGHI;
  if (!fs::exists(p)) throw KivoraError("The list of cities is missing: " + p.string());
  return p;
}
Luoghi::Luoghi(const fs::path&, std::string) {}
// On an empty result organizza counts senza_luogo and uses CARTELLA_SENZA_LUOGO as the place
// folder.
std::optional<std::string> Luoghi::nome(const std::optional<Posizione>&) { return std::nullopt; }
std::string pulisci_nome(std::string_view nome) { return std::string(nome); }

}  // namespace kivora
