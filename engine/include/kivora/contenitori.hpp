// Readers of the video containers outside the QuickTime family: Matroska and
// WebM, AVI, ASF (WMV) and MPEG transport streams (AVCHD camcorders). Each is
// written here, reads only the few header bytes that hold a date, and bounds
// every length it is given.
#pragma once

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora {

enum class Contenitore { matroska, avi, asf, flusso_mpeg };

// The container `file` is by its first bytes; nothing for any other kind or
// when it cannot be read.
std::optional<Contenitore> contenitore_di(const fs::path& file);

// The capture date of a video in one of these containers, whichever its
// first bytes say: Matroska's DateUTC, AVI's IDIT, ASF's creation date or an
// AVCHD recording time. Never fails; nothing for other kinds.
Lettura leggi_contenitore(const fs::path& file);
// The same, read from `aperto`, which is `file` already open.
Lettura leggi_contenitore(const FileAperto& aperto, const fs::path& file);

// The same, reading `file` as `come` only; nothing when it is not one.
Lettura leggi_contenitore(const fs::path& file, Contenitore come);

}  // namespace kivora
