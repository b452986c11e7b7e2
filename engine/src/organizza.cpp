// Placeholder until the organize run lands.
#include "kivora/organizza.hpp"

namespace kivora {

void Conta::aggiungi(std::string_view, std::uint64_t) {}
void Conta::imposta(std::string_view, std::uint64_t) {}
std::uint64_t Conta::operator[](std::string_view) const { return 0; }
bool Conta::ha(std::string_view) const { return false; }
Esito organizza(const std::vector<fs::path>&, const fs::path&, const Opzioni&) { return {}; }
std::optional<Data> leggi_data_nome(const fs::path&) { return std::nullopt; }

}  // namespace kivora
