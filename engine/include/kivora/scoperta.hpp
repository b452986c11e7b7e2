// Media discovery: which files of the source folders are photos and videos.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

inline constexpr std::array<std::string_view, 6> PACCHETTI_DA_SALTARE = {
    ".photoslibrary", ".photolibrary", ".aplibrary", ".migratedphotolibrary", ".lrdata", ".app"};

// One listed file. Kept as plain text rather than fs::path: a listing can
// hold a million entries, and a path with its parsed components costs
// several times its text.
struct Media {
  std::string file;      // the source's path as passed, joined with the file's path inside it
  std::size_t sorgente;  // the source folder under which it was found, as an index into `sorgenti`
};

// The media files of `sorgenti`, every source's files sorted by path and the
// sources in their given order. Hidden entries, packages, folders whose
// lower-cased name is in `escludi`, any folder that is `destinazione` (by
// device and inode, whatever path reaches it; by resolved path when it cannot
// be looked at) and partial copies are left out; unreadable folders are passed
// over silently. A file deeper than the longest path the system takes is
// listed all the same. Throws `std::system_error` when descriptors or memory
// run out, rather than leave a part of a tree out.
std::vector<Media> elenca_media(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                                const std::set<std::string>& escludi = {});

// True when bytes 4..7 of `file` read "ftyp"; false when it cannot be read.
bool e_video_senza_estensione(const fs::path& file);

}  // namespace kivora
