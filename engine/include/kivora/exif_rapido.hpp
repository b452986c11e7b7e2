// The short way to a JPEG's date and position: a walk over its EXIF block in
// memory that reads only the tags the reader uses. Inner to the EXIF reader,
// exposed for its tests, its fuzz target and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The library's answer alone for `file`, as `leggi_exif` gave it before the
// short way: what the short way's answers are checked against.
Lettura _leggi_exif_libreria(const fs::path& file);

// The short way alone for `file`: nothing when it is not a JPEG by name or
// the walk leaves the answer to the library.
std::optional<Lettura> _leggi_exif_rapido(const fs::path& file);

}  // namespace kivora::interno
