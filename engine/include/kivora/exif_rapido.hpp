// The short way to a JPEG's date and position: a walk over its EXIF block in
// memory that reads only the tags the reader uses. Inner to the EXIF reader,
// exposed for its tests, its fuzz target and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora::interno {

// How much of a JPEG the short way looks at: an APP1 segment cannot be longer,
// and cameras write it first.
inline constexpr std::size_t TESTA_RAPIDA = 65'536;

// Date and position of the JPEG whose first bytes are `testa` (the whole file
// when it is shorter than TESTA_RAPIDA), by the same rules as the library's
// reading: the first APP1 "Exif" segment, its IFD0, Exif and GPS sub-IFDs.
// Nothing (not an empty reading) whenever the bytes hold anything the walk
// does not follow plainly, so that the library decides: segments before the
// EXIF block of kinds the library interprets, a block that does not fit in
// `testa`, offsets out of range, repeated or odd-typed tags, directories that
// share a start. Never throws, never reads outside `testa`.
std::optional<Lettura> _exif_jpeg_rapido(std::span<const std::uint8_t> testa);

// The TIFF block of the first APP1 "Exif" segment in `testa`, copied, with
// the Exif sub-IFD's maker note entry given a tag number no one uses; nothing
// when the block has no maker note or its segments and directories are not
// plain. A maker note the library cannot parse makes it drop the whole block;
// read again without it, the block still gives its date and position.
std::optional<std::vector<std::uint8_t>> _exif_senza_nota(std::span<const std::uint8_t> testa);

// Date and position of the TIFF block `tiff` (an EXIF block without its
// "Exif" mark), by the same walk and the same doubts as the JPEG short way;
// nothing wherever the library must decide. Never reads outside `tiff`.
std::optional<Lettura> _exif_tiff_rapido(std::span<const std::uint8_t> tiff);

// How much of a HEIF file the short way reads at most for its boxes, and the
// longest Exif item it reads.
inline constexpr std::size_t TESTA_HEIF_MASSIMA = 1'048'576;

// Reads the bytes of a file at an offset into `dove`, whole; false otherwise.
using LeggiA = std::function<bool(std::uint64_t, std::span<std::uint8_t>)>;

// The short way to a HEIC/HEIF/AVIF file's date and position: the box tree
// from `testa` (the file's first bytes) to the meta box's Exif item, whose
// TIFF block the TIFF walk reads (the library's TIFF parser, in memory, where
// the walk leaves it open); `leggi_a` fetches bytes past the head (the Exif
// item, box headers after the meta box) of a file of `dimensione` bytes.
// Nothing whenever the library might read the file otherwise: any box it
// handles in its own way, item or location forms it reads differently from
// what they mean (versions, sizes, construction from `idat`, several
// extents), a box that does not fit, or an item block the library decodes to
// nothing. Where the library's own reading of the boxes decodes no item, the
// answer is the reader's next step: with `scansione` (a HEIC or HEIF name)
// its raw scan for an "Exif" mark in the file's first MiB, else nothing found.
// Throws `TestaHeifCorta` when the meta box needs more of the head than
// `testa` holds.
struct TestaHeifCorta {
  std::uint64_t fine;  // the head must reach this offset
};
std::optional<Lettura> _exif_heif_rapido(std::span<const std::uint8_t> testa,
                                         std::uint64_t dimensione, const LeggiA& leggi_a,
                                         bool scansione);

// The same on a whole file in memory, named as a HEIC file; never throws.
std::optional<Lettura> _exif_heif_rapido(std::span<const std::uint8_t> file);

// The library's answer alone for `file`, as `leggi_exif` gave it before the
// short way: what the short way's answers are checked against.
Lettura _leggi_exif_libreria(const fs::path& file);

// The short way alone for `file`: nothing when its bytes are not a JPEG or
// a HEIF file, or the walk leaves the answer to the library.
std::optional<Lettura> _leggi_exif_rapido(const fs::path& file);

}  // namespace kivora::interno
