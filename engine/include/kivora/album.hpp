// The albums of the sources, kept as a list in the destination rather than as
// second copies of their photos.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

// The list's rows: album name, then the organized file's path relative to the
// destination ("/" between names). A list is never turned into paths beyond
// checking that each file still stands in the destination.
inline constexpr std::string_view FILE_ALBUM = "_kivora_albums.csv";
// A list larger than this is not one of ours: it is read as empty.
inline constexpr std::size_t DIMENSIONE_MASSIMA_ALBUM = std::size_t{256} << 20;

struct VoceAlbum {
  std::string album;
  std::string file;  // relative to the destination

  auto operator<=>(const VoceAlbum&) const = default;
};

// The entries of the list in `destinazione`; none for a missing, damaged or
// oversized list. Never fails.
std::vector<VoceAlbum> leggi_album(const fs::path& destinazione);

// Rewrites the list in `destinazione` with `nuove` and its earlier entries,
// keeping only those whose file stands in the destination as a regular file
// (not through a link), sorted by album then file, each once. Written to a
// partial file that replaces the list only once whole and flushed, so a run
// cut short leaves the earlier list; removed when no entry is left. Returns
// the number of albums listed. Throws std::system_error when it cannot be
// written (the earlier list then stays).
std::size_t scrivi_album(const fs::path& destinazione, std::vector<VoceAlbum> nuove);

}  // namespace kivora
