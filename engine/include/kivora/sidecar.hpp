// Google Takeout `.json` sidecars.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

inline constexpr std::string_view SUFFISSO_JSON = ".supplemental-metadata";
inline constexpr std::array<std::string_view, 5> SUFFISSI_MODIFICA = {
    "-modificato", "-edited", "-bearbeitet", "-modifié", "-editado"};
inline constexpr std::array<std::string_view, 6> ESTENSIONI_FOTO_LIVE = {".HEIC", ".heic", ".JPG",
                                                                         ".jpg",  ".JPEG", ".jpeg"};
// Sidecar names are never cut shorter than this many UTF-16 code units, the
// unit the export's own software counts in; cuts fall between characters.
inline constexpr std::size_t MINIMO_TAGLIO = 40;

// Finds the sidecar of a media file. Keeps what it learnt of each folder for
// its whole life (one finder per run); never shared between threads.
class IndiceJson {
 public:
  // A name whose sidecar may serve for a media file, and the counter text
  // ("" for none) that the sidecar's name must carry.
  struct Variante {
    std::string nome;
    std::string contatore;

    bool operator==(const Variante&) const = default;
  };

  IndiceJson() = default;

  // The path of `file`'s sidecar, or nothing. Never fails: a folder that
  // cannot be listed holds no sidecar.
  std::optional<fs::path> trova(const fs::path& file);

  // The name variants of `file`, most specific first; depends on the name alone.
  static std::vector<Variante> _varianti(const fs::path& file);

 private:
  struct HashTesto {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using MappaTesto = std::unordered_map<std::string, V, HashTesto, std::equal_to<>>;

  // What one listing of a folder gave: its sidecars' paths by counter then
  // base, and its visible sub-folders sorted by path.
  struct Cartella {
    MappaTesto<MappaTesto<std::string>> indice;
    std::vector<fs::path> sottocartelle;
  };

  const Cartella& _cartella(const fs::path& cartella);
  const MappaTesto<MappaTesto<std::string>>& _indice(const fs::path& cartella);
  std::optional<fs::path> _cerca_in(const fs::path& cartella,
                                    const std::vector<Variante>& varianti);
  const std::vector<fs::path>& _cartelle_parallele(const fs::path& cartella);

  MappaTesto<Cartella> _cartelle;
  MappaTesto<std::vector<fs::path>> _parallele;
};

// The capture date and position of a sidecar. Never fails: what cannot be
// read gives nothing.
Lettura leggi_json(const fs::path& percorso);

}  // namespace kivora
