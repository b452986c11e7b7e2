// Which albums of the sources the files of a run belong to.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/album.hpp"
#include "kivora/comune.hpp"

namespace kivora {

// True when `nome` is one of a Takeout export's year folders ("Photos from
// 2019", in the export's language), which hold every photo and are no album.
bool e_cartella_anno(std::string_view nome);

// Gathers, as a run's files end in the destination, the albums they belong
// to: a Takeout album folder (any folder directly inside the export's photos
// folder but its year folders and its trash), or an iCloud part's album
// lists (`Albums/<name>.csv`, one image name a row, matched with the files of
// that name in any part's "Photos" folder, since an album may list photos of
// other parts).
class RaccoltaAlbum {
 public:
  explicit RaccoltaAlbum(fs::path destinazione) : destinazione_(std::move(destinazione)) {}

  // The source file `file` stands (or, in a preview, will stand) at `dove`
  // in the destination, as itself or as the file it duplicates.
  void annota(std::string_view file, const fs::path& dove);

  // The entries of every album met, from the files noted; the iCloud album
  // lists are read now (a list that cannot be read gives no entry).
  std::vector<VoceAlbum> voci() const;

 private:
  fs::path destinazione_;
  std::vector<VoceAlbum> takeout_;
  std::set<std::string> parti_;                               // iCloud parts met
  std::map<std::string, std::vector<std::string>> per_nome_;  // iCloud image name → places
};

}  // namespace kivora
