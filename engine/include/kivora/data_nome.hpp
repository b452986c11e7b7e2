// Dates written in file names ("IMG_20190704_…", "2019-07-04 party.jpg").
#pragma once

#include <optional>

#include "kivora/comune.hpp"

namespace kivora {

// The date written in `file`'s name, at midnight, or nothing.
std::optional<Data> leggi_data_nome(const fs::path& file);

}  // namespace kivora
