// How a destination's file system compares and bounds names and files: found
// by asking the disk itself, so that a run never gives two files names the
// disk takes for one, nor starts a copy the disk will refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivora/comune.hpp"

namespace kivora {

// How names are compared on one file system. The default (a disk that keeps
// every name as written) still folds ASCII letters: a run never gives two
// names that differ only in ASCII case, so a preview's names are the run's
// and a destination stays whole when copied to a disk that ignores case.
class Piegatura {
 public:
  Piegatura() = default;
  // `maiuscole`: the disk ignores case (Unicode case, not only ASCII);
  // `normalizza`: it takes the composed and decomposed forms of a name
  // (é and e + combining acute) for one.
  Piegatura(bool maiuscole, bool normalizza) : maiuscole_(maiuscole), normalizza_(normalizza) {}

  // The key under which `percorso` is reserved: two paths the disk would take
  // for one have the same key. Text that is not UTF-8 is folded in ASCII only.
  std::string chiave(std::string_view percorso) const;
  bool maiuscole() const { return maiuscole_; }
  bool normalizza() const { return normalizza_; }

 private:
  bool maiuscole_ = false;
  bool normalizza_ = false;
};

// Asks the file system holding the existing folder `cartella` how it compares
// names: creates a hidden probe file there with a mixed-case name (and one with
// a composed é), looks for it under the other form and removes it. A folder
// where the probe cannot be made is taken to ignore case, the choice that can
// only add `_N` to a name, never lose a file.
Piegatura sonda_piegatura(const fs::path& cartella);

// The limits of the file system holding the existing folder `cartella`.
struct LimitiDisco {
  std::size_t nome_massimo = 255;             // bytes of one name
  std::optional<std::uint64_t> file_massimo;  // bytes of one file, when bounded
};

// `LimitiDisco` for `cartella`: the longest name from statfs, the largest file
// from the file system's type (FAT, by the kernel or in user space, holds
// files below 4 GiB). Defaults when the folder cannot be examined.
LimitiDisco limiti_disco(const fs::path& cartella);

// Throws std::system_error (ENAMETOOLONG or EFBIG, "cannot create '`dove`'")
// when the file `dove` of `dim` bytes cannot be held within `limiti`: what the
// run would meet at the end of the copy, found before it starts.
void controlla_limiti(const LimitiDisco& limiti, const fs::path& dove, std::uint64_t dim);

}  // namespace kivora
