// How a destination's file system compares and bounds names and files: found
// by asking the disk itself, so that a run never gives two files names the
// disk takes for one, nor starts a copy the disk will refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

// The start of the name of a probe file that `sonda_piegatura` makes for a
// moment; its name ends ".kivora-part", so that one left by a run that was
// killed is taken away like a partial file.
inline constexpr std::string_view PREFISSO_SONDA = ".kivora-probe-";

// How names are compared on one file system, and so the key under which a
// run reserves each name it gives.
class Piegatura {
 public:
  // Names compared with ASCII letters folded, for a disk not asked.
  Piegatura() = default;
  // A disk that ignores case when `maiuscole` (Unicode case, not only ASCII)
  // and takes the composed and decomposed forms of a name (é and e with a
  // combining acute) for one when `normalizza`; with neither, names are
  // compared byte for byte.
  Piegatura(bool maiuscole, bool normalizza)
      : maiuscole_(maiuscole), normalizza_(normalizza), ascii_(false) {}

  // The key under which `percorso` is reserved: two paths the disk would take
  // for one have the same key. Text that is not UTF-8 is folded in ASCII only
  // (where ASCII is folded), as the disk compares it byte for byte.
  std::string chiave(std::string_view percorso) const;
  bool maiuscole() const { return maiuscole_; }
  bool normalizza() const { return normalizza_; }

 private:
  bool maiuscole_ = false;
  bool normalizza_ = false;
  bool ascii_ = true;
};

// The names a run has reserved, each by the key its disk compares names
// under (`Piegatura::chiave`), kept as a 64-bit hash of the key rather than
// its text: a million full destination paths would cost more than the listing
// itself. Equal keys always have equal hashes, so a reserved name is never
// taken for free; two different keys with one hash (about one chance in ten
// million at a million names) make the later name look taken, and that file
// takes its next free name (`_N`): a collision can change a name, never give
// two files one. Reservations are counted: a key reserved twice stays
// reserved until it is released twice.
class NomiPianificati {
 public:
  NomiPianificati() = default;
  // Each of `chiavi` reserved once.
  NomiPianificati(std::initializer_list<std::string_view> chiavi);

  void riserva(std::string_view chiave);
  // Releases one reservation of `chiave`; none left, nothing happens.
  void rilascia(std::string_view chiave);
  bool contiene(std::string_view chiave) const;

 private:
  // An open table of hashes, one cell per reservation: 0 an empty cell, 1 a
  // released one that a search passes over; no hash takes either value.
  static constexpr std::uint64_t VUOTA = 0;
  static constexpr std::uint64_t TOLTA = 1;
  static std::uint64_t hash(std::string_view chiave);
  void cresci_();

  std::vector<std::uint64_t> celle_;
  std::size_t piene_ = 0;  // cells not empty: reserved or released
  std::size_t riservate_ = 0;
};

// Asks the file system holding the existing folder `cartella` how it compares
// names: creates a hidden probe file there with a mixed-case name (and one with
// a composed é), looks for it under the other form and removes it. A folder
// where the probe cannot be made is taken to ignore case, the choice that can
// only add `_N` to a name, never lose a file. A probe file that could not be
// removed is added to `rimasti`, for the caller to try again later (the next
// run's clean-up takes it otherwise).
Piegatura sonda_piegatura(const fs::path& cartella, std::vector<fs::path>* rimasti = nullptr);

// As `sonda_piegatura`, creating nothing (for a preview): looks up names
// listed in `cartella`, and in the folders above it on the same disk, under
// their other case and other Unicode form. What no listed name tells (a
// disk without such names) is taken to fold.
Piegatura guarda_piegatura(const fs::path& cartella);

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
