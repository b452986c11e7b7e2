// Archives among a run's sources: each stands for the folder it would be
// extracted into beside it, and its members are listed, read and placed
// without being extracted first.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivora/archivio.hpp"
#include "kivora/comune.hpp"
#include "kivora/scoperta.hpp"
#include "kivora/sidecar.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

class Contenuti;

// True when `p` is a source to read as an archive: a regular file (links
// followed) whose name ends in ".zip", ".tar", ".tgz" or ".tar.gz".
bool e_sorgente_archivio(const fs::path& p);

// The folder `archivio` stands for: its own folder joined with its name
// without the archive ending, where extracting it would put its members.
fs::path cartella_archivio(const fs::path& archivio);

// Checks the archives among `sorgenti` against the request as a whole and
// throws KivoraError with the user's message: a move (archives are only
// read), an archive that does not exist, another source that would list
// files under an archive's folder (it, a folder inside it, or a folder around
// it where that folder stands on disk), a destination that is, or contains,
// an archive's folder, or lies inside it.
void convalida_archivi(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                       bool sposta);

// One listed member, made ready when the run reaches it.
class MembroPronto {
 public:
  std::uint64_t dimensione() const { return dimensione_; }
  // The archive it comes from.
  const fs::path& archivio() const { return archivio_; }
  // Its modification time as the archive gives it, or nothing.
  const std::optional<timespec>& modificato() const { return modificato_; }

  // Its own metadata (EXIF or movie atoms, by its extension): in a preview as
  // read while it streamed, in a real run from its partial file.
  Lettura propri() const;

  // Real run: the partial file becomes that of `dove`, which the batch
  // flushes and names. Throws std::system_error.
  std::unique_ptr<CopiaInCorso> adotta(const fs::path& dove);

 private:
  friend class SorgentiArchivio;

  fs::path archivio_;
  std::uint64_t dimensione_ = 0;
  std::optional<timespec> modificato_;
  std::string estensione_;
  std::optional<Lettura> propri_;
  std::optional<MembroEstratto> estratto_;
};

// The archives of one run. A first pass over each lists its members and reads
// its sidecars; a second pass streams the members, in the order the archive
// stores them, as the run asks for them in listing order: a member stored
// before the one asked for is made ready on the way and waits (in a real run
// as a partial file in the destination), so each archive is read through at
// most twice. Not shared between threads.
class SorgentiArchivio {
 public:
  SorgentiArchivio();
  ~SorgentiArchivio();
  SorgentiArchivio(const SorgentiArchivio&) = delete;
  SorgentiArchivio& operator=(const SorgentiArchivio&) = delete;

  // The media of `sorgenti` in listing order: the folders' as `elenca_media`
  // gives them, each archive's media members sorted by path under its folder
  // (`cartella_archivio`), with the rules of the folder walk (hidden entries,
  // packages, `escludi`, partial copies, extension-less movies by their
  // bytes). Members that may not be written (names that climb out, links,
  // encrypted ones) are listed too, under the archive's own path, and fail
  // when the run reaches them. For a preview (`anteprima`), also works out
  // which members need their own metadata read. A set `stop` ends the first
  // pass early (the run then stops before its first file). `lasciati` is told
  // of every file, on disk or in an archive, left out by the same rules
  // (`elenca_media`), an export's trash among them unless `con_cestino`.
  std::vector<Media> elenca(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                            const std::set<std::string>& escludi, bool anteprima,
                            const std::atomic<bool>* stop = nullptr, Lasciati* lasciati = nullptr,
                            bool con_cestino = false);

  // The folders inside the archives, for the sidecar finder.
  const CartelleArchivio& cartelle() const { return cartelle_; }

  // Archives that could not be read, or only in part: (the archive, why).
  const std::vector<std::pair<std::string, std::string>>& errori() const { return errori_; }

  // True when listing entry `i` is an archive member.
  bool e_membro(std::size_t i) const;

  // Makes listing entry `i`, a member, ready: in a real run (`parziali` set
  // to the destination) its data is written into a partial file there; in a
  // preview only what is needed is read (its digests when a file of its size
  // may be its twin, its metadata when no sidecar dates it). Digests read
  // are given to `contenuti` under the member's listed path. Entries are
  // asked for in listing order. Throws std::system_error for a member that
  // cannot be read or written.
  MembroPronto prepara(std::size_t i, Contenuti& contenuti, const fs::path* parziali);

 private:
  struct Archivio_;
  struct Voce;

  // Makes member `m` of `a`, whose header `membro` was just read, ready
  // (with no header, a preview's member that needs nothing of its data).
  MembroPronto pronto_(Archivio_& a, const Membro* membro, std::uint32_t m, Contenuti& contenuti,
                       const fs::path* parziali);
  // True when a file of `v`'s size may be its twin, so its digests are needed.
  bool impronte_(const Voce& v, const Contenuti& contenuti) const;

  CartelleArchivio cartelle_;
  std::vector<std::unique_ptr<Archivio_>> archivi_;
  // Listing entry to (archive, member), or nothing for a folder's file.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> voci_;
  // How many listed files have each size: a member whose size no other file
  // shares needs no digest.
  std::unordered_map<std::uint64_t, std::uint32_t> dimensioni_;
  std::vector<std::pair<std::string, std::string>> errori_;
  std::uint64_t parziali_fatti_ = 0;
};

}  // namespace kivora
