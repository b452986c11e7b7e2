// Offline place lookup against the shipped list of cities.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivora/comune.hpp"

namespace kivora {

inline constexpr std::string_view FILE_LUOGHI = "cities.csv";
inline constexpr double DISTANZA_MASSIMA_KM = 300;

// The path of the cities list beside the program. Throws KivoraError
// "The list of cities is missing: <path>" when it does not exist.
fs::path file_luoghi();

class Luoghi {
 public:
  // Loads the list at `percorso`. `dettaglio` "paese" names places by country,
  // anything else by country and city. Throws KivoraError when the list holds
  // no city.
  Luoghi(const fs::path& percorso, std::string dettaglio);

  // The place folder's name for `gps`, or nothing without a position or a
  // city within reach.
  std::optional<std::string> nome(const std::optional<Posizione>& gps);
};

// `nome` made safe as a folder name.
std::string pulisci_nome(std::string_view nome);

}  // namespace kivora
