// What a preview checks so that a clean preview means a clean run: the rights
// and the room that the real run will need, looked at without reading any
// file's contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/nomi_disco.hpp"
#include "kivora/piattaforma.hpp"

namespace kivora {

// Throws std::system_error, naming the folder, when `file` cannot be removed
// from its folder: the folder is read-only (a locked card, a read-only mount)
// or not the user's to change. A move calls it before it touches anything.
void puo_togliere(const fs::path& file);

// The error of a move whose `file` its folder would not let go, with the
// system's `codice`: it names the folder, not the destination.
std::system_error non_lascia_andare(int codice, const fs::path& file);

// What kind of failure a file's message names, for a caller that words it
// itself: the file cannot leave its folder (it can be read, not moved), or
// the file itself cannot be opened; anything else is `altro`.
enum class Ostacolo : std::uint8_t { altro, non_si_sposta, non_si_apre };
Ostacolo ostacolo_di(std::string_view messaggio);

// A problem of the run as a whole, as facts and as a sentence for the user.
struct Avviso {
  enum class Tipo : std::uint8_t {
    non_cartella,    // `dove` (the destination or the folder above it) is no folder
    non_scrivibile,  // the folder `dove` cannot be written to
    registro,        // the move log `dove` cannot be written to
    spazio,          // `necessari` bytes to copy, `liberi` free
  };
  Tipo tipo;
  std::string testo;  // the sentence, in English
  fs::path dove{};
  bool da_creare = false;  // the destination is still to be made, below `dove`
  std::uint64_t necessari = 0;
  std::uint64_t liberi = 0;
};

// `n` bytes for people, in decimal units: "950 bytes", "12 KB", "34 MB", "1.2 GB".
std::string byte_leggibili(std::uint64_t n);

// The bytes free for the user on the disk `spazio` describes; nothing when the
// disk does not tell its size (some network shares report no blocks at all),
// so that no room is taken for missing.
std::optional<std::uint64_t> spazio_libero(const piattaforma::SpazioDisco& spazio);

// `p` made absolute, or its nearest ancestor that exists (a path that
// cannot be examined stops the walk there).
fs::path esistente(const fs::path& p);

// The checks of one preview, bound for `destinazione`.
class Verifica {
 public:
  explicit Verifica(fs::path destinazione);

  // Throws std::system_error, as the real run would fail for `file` bound for
  // `dove`: in a move, `file` cannot leave its folder; `dove`'s name is too
  // long for the destination's disk, or (when `da_copiare`) `dim` bytes too
  // large for a file there (`controlla_limiti`); when `da_copiare`,
  // `file` cannot be opened for reading; the folder that would hold `dove`
  // lies in the destination and cannot be written to. Otherwise counts `dim`
  // bytes, in whole blocks of the destination's disk, when `da_copiare`.
  // `apertura` is what `errore_apertura(file)` gave when it was already
  // tried (by the readers ahead of the run); without it, `file` is opened here.
  void file(const fs::path& file, const fs::path& dove, std::uint64_t dim, bool sposta,
            bool da_copiare, std::optional<int> apertura = std::nullopt);

  // The problems of the run as a whole, each a sentence for the user: the
  // destination (or its nearest existing folder) or its move log cannot be
  // written, or its disk has less room than the files counted need (a disk
  // that tells no size is left to `note`).
  std::vector<Avviso> avvisi() const;

  // Remarks that are no problem of the run: the destination's disk does not
  // tell its free space, so the room the files need could not be checked.
  std::vector<std::string> note() const;
  // True when the room the files need could not be checked (see `note`).
  bool spazio_ignoto() const;

 private:
  // 0 when the folder that would hold a file can be written to, else the errno.
  int scrivibile_(const fs::path& cartella);

  fs::path destinazione_;
  fs::path esistente_;  // the destination or its nearest existing ancestor
  std::uint64_t blocco_ = 4096;
  std::uint64_t necessari_ = 0;
  LimitiDisco limiti_;
  std::unordered_map<std::string, int> cartelle_;  // folder -> errno, 0 for writable
};

}  // namespace kivora
