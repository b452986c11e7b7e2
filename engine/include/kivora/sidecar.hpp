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
// Real sidecars are a few kilobytes; anything far larger is not one.
inline constexpr std::size_t DIMENSIONE_MASSIMA_JSON = 16 * 1024 * 1024;

// The folders that stand only inside archives given as sources, each archive
// seen as if extracted beside it into a folder named after it (its name
// without the archive ending). Filled once before the run and only read after.
struct CartelleArchivio {
  struct Cartella {
    std::vector<std::string> json;           // names ending in ".json", in stored order
    std::vector<std::string> sottocartelle;  // names of the folders inside
  };
  // Folders inside the archives, by the path text the files' paths spell.
  std::unordered_map<std::string, Cartella> cartelle;
  // Real folders that hold archives: the archives' folder names, listed as
  // if they stood there beside the real sub-folders.
  std::unordered_map<std::string, std::vector<std::string>> accanto;
  // What each ".json" member says, by its path text; read nowhere else.
  std::unordered_map<std::string, Lettura> letture;
  // Path texts that begin every file listed from an archive.
  std::vector<std::string> prefissi;

  // True when `file` was listed from an archive: it stands nowhere on disk.
  bool contiene(std::string_view file) const;
};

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

  // Sees the folders of `archivi` as well as the disk's (nullptr: the disk
  // alone). `archivi` outlives the finder.
  void usa_archivi(const CartelleArchivio* archivi) { _archivi = archivi; }

  // What the sidecar at `percorso` says: from the archives for a member of
  // one, else read from the disk. Never fails; safe on any thread, the
  // archives' folders being only read.
  Lettura leggi(const fs::path& percorso) const;

  // True when `file` was listed from an archive.
  bool in_archivio(const fs::path& file) const {
    return _archivi != nullptr && _archivi->contiene(file.native());
  }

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
  // True when neither `cartella` nor any of its parallel folders holds a
  // sidecar-like name; learnt once per folder.
  bool _senza_json(const fs::path& cartella);

  MappaTesto<Cartella> _cartelle;
  MappaTesto<bool> _senza;  // `_senza_json`'s answers, by folder
  MappaTesto<std::vector<fs::path>> _parallele;
  const CartelleArchivio* _archivi = nullptr;
};

// The capture date and position of a sidecar. Never fails: what cannot be
// read gives nothing.
Lettura leggi_json(const fs::path& percorso);

// The same for a sidecar's text already in memory. The JSON library's parse
// events are read as they come and only the members that give a date or a
// place are kept.
Lettura leggi_json_testo(std::string_view testo);

namespace interno {

// The same as `leggi_json_testo`, by building the whole document with the
// JSON library after `json_leggibile`: the reference the reader of the parse
// events is checked against by its tests and its fuzz target.
Lettura _leggi_json_documento(std::string_view testo);

}  // namespace interno

}  // namespace kivora
