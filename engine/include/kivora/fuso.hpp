// Instants turned into the wall-clock time of the place a photo was taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivora/comune.hpp"

namespace kivora {

class Luoghi;

// The instant `istante` (seconds since 1970 UTC) as the wall clock of the
// IANA zone `zona` ("Europe/Paris") showed it, by the system's time-zone
// database; nothing when the database lacks the zone (or cannot be read) or
// the year falls outside 1..9999.
std::optional<Data> data_nel_fuso(std::int64_t istante, std::string_view zona);

// The instant as the wall clock `minuti` east of UTC showed it; nothing when
// the year falls outside 1..9999.
std::optional<Data> data_con_scarto(std::int64_t istante, int minuti);

// The date of a file whose date was made from the instant `istante`, in the
// time of the place it was taken: the zone of the city `fusi` finds for
// `gps`, else the camera's own offset `scarto`; nothing when neither is
// known (the caller keeps the computer's local time).
std::optional<Data> data_del_luogo(std::int64_t istante, const std::optional<Posizione>& gps,
                                   std::optional<int> scarto, Luoghi& fusi);

}  // namespace kivora
