// Destination names and safe transfer.
#pragma once

#include <string>
#include <unordered_set>

#include "kivora/comune.hpp"

namespace kivora {

// `voluto` itself, or `stem_N.ext` with the smallest N >= 1, such that the
// lower-cased path text is not in `pianificati` and nothing exists on disk at
// that path.
fs::path nome_libero(const fs::path& voluto, const std::unordered_set<std::string>& pianificati);

// Copies `origine` to `dove` through `dove.kivora-part`, keeping permission
// bits and times; the final name appears only once the data is on disk, and
// never replaces an existing file (EEXIST). On any failure the partial file is
// removed and a std::system_error carrying the errno is thrown.
void copia_file(const fs::path& origine, const fs::path& dove);

// Moves `origine` to `dove` with a no-replace rename; across file systems,
// copies with `copia_file` and removes `origine` only once the copy stands.
// Throws std::system_error on failure.
void sposta_file(const fs::path& origine, const fs::path& dove);

// True when the folder `a` and the nearest existing of `b` and its ancestors
// lie on one device; false when either cannot be examined.
bool stesso_disco(const fs::path& a, const fs::path& b);

}  // namespace kivora
