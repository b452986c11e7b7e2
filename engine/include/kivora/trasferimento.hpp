// Destination names and safe transfer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kivora/comune.hpp"
#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/nomi_disco.hpp"

namespace kivora {

// `voluto` itself, or `stem_N.ext` with the smallest N >= 1, such that the
// lower-cased path text is not in `pianificati` and nothing exists on disk at
// that path.
fs::path nome_libero(const fs::path& voluto, const NomiPianificati& pianificati);

// As above; the exact path texts in `occupati` count as standing on disk
// (copies not yet under their final name), and `pianificati` holds keys made
// by `piega` (the ASCII lower case of the default). Throws std::system_error
// when a candidate cannot be examined (an error other than "not found").
// Without `guarda_disco` (the caller knows the folder does not exist), the
// disk is not looked at.
fs::path nome_libero(const fs::path& voluto, const NomiPianificati& pianificati,
                     const std::unordered_set<std::string>* occupati, bool guarda_disco = true,
                     const Piegatura& piega = {});

// What a source file was when its copy began: a file replaced, appended to or
// edited since then differs in one of these (times to the nanosecond).
struct StatoOrigine {
  dev_t dispositivo = 0;
  ino_t inode = 0;
  off_t dimensione = 0;
  timespec modifica{};
  timespec cambio{};

  // The identity of the file `st` describes.
  static StatoOrigine di(const struct stat& st);
  friend bool operator==(const StatoOrigine& a, const StatoOrigine& b);
};

// What a copy is for, which names its failure when the source changes under it.
enum class Scopo { copia, spostamento };

// Copies `origine` to `dove` through `dove.kivora-part`, keeping its times
// (a destination that cannot hold them fails the copy) and, where the
// destination can hold them, its permission bits, its user.* extended
// attributes, its access ACL and its holes (what it cannot hold is left out
// without failing); the final name appears only once the data is on disk, and
// never replaces an existing file (EEXIST). On any failure the partial file is
// removed and a std::system_error carrying the errno is thrown.
void copia_file(const fs::path& origine, const fs::path& dove);

// Moves `origine` to `dove` with a no-replace rename; across file systems,
// copies with `copia_file` and removes `origine` only once the copy stands and
// `origine` is still the file that was copied (else the copy goes and
// `origine_cambiata` is thrown; a source that vanished meanwhile leaves the
// copy in place). Throws std::system_error on failure, with nothing at `dove`:
// a file whose folder does not let it go fails before anything is copied.
void sposta_file(const fs::path& origine, const fs::path& dove);

// The end of a move to another disk, once its copy stands under its final
// name `copia` and that name is durable: removes `origine` while it is still
// the file `identita` describes. Written to or replaced since its copy was
// made, or beyond examining, it stays, the copy goes and std::system_error is
// thrown (`origine_cambiata` for a changed file); gone meanwhile, the copy is
// all there is and stays. A removal that fails goes to `rimozione_fallita`.
void togli_originale(const fs::path& origine, const StatoOrigine& identita, const fs::path& copia);

// After the removal of a moved file's original `origine` failed with `codice`:
// the copy at `copia` goes only while the original still stands as a file, for
// a removal may report an error after taking the file (a retransmitted NFS
// remove answers ENOENT) and the copy is then its only one. Always throws
// `non_lascia_andare(codice, origine)`.
[[noreturn]] void rimozione_fallita(const fs::path& origine, const fs::path& copia, int codice);

// True when the folder `a` and the nearest existing of `b` and its ancestors
// lie on one device; false when either cannot be examined.
bool stesso_disco(const fs::path& a, const fs::path& b);

// True when a chmod failed with `codice` because the file system has no such
// bits to set (FAT through FUSE answers ENOSYS, some network file systems
// EPERM), not because the disk failed: the file is kept with the bits it has.
bool permessi_rifiutati(int codice);

// Renames `da` to `a` in one step, failing with EEXIST (and changing nothing)
// when something already stands at `a`. Where the file system lacks the
// no-replace rename, a hard link or, last, a checked rename does the work.
// Throws std::system_error.
void rinomina_senza_sostituire(const fs::path& da, const fs::path& a);

// Flushes the folder `cartella` itself, so that names just created or renamed
// in it survive a crash. Throws std::system_error.
void sincronizza_cartella(const fs::path& cartella);

// The failure of a file whose source changed while it was copied, or before
// it could leave ("it changed while it was being copied" / "...moved"), with
// EIO: a rerun takes the file as it is then.
ErroreFile origine_cambiata(Scopo scopo);

// Whether the file at `origine` is still the one `attesa` describes, following
// a link as the copy did (removing a link loses no data). Throws
// std::system_error when `origine` cannot be examined, ENOENT included.
bool ancora_la_stessa(const fs::path& origine, const StatoOrigine& attesa);

// A file written under a temporary name beside `finale` (`finale` followed by
// ".kivora-part"; where that name is taken, or too long for the disk, another
// of the file's own that still ends ".kivora-part": an existing file there is
// never removed), which takes its final name only on `conferma()`. Until then
// the destructor removes it, whatever ended the work: a failure, an exception,
// an early return.
//
// Made `SenzaNome`, where the file system allows it the file has no name at
// all until `conferma()` links it under the final one: nothing to create in
// the folder, then one link in place of a rename, and nothing left behind by
// a run that is killed. Elsewhere it is made with the temporary name as above.
//
// Data whose final name is not known yet (an archive member streamed out
// before the run reaches it) is written under a provisional `finale` that is
// never given, and `destina` or `sposta_accanto` names the real one later.
class FileTemporaneo {
 public:
  // Creates the temporary file empty with permission bits `modo`. Throws
  // std::system_error.
  explicit FileTemporaneo(fs::path finale, unsigned modo = 0600);
  // Without a name, with permission bits `modo`; a named file made in its
  // place (see below) gets 0600.
  struct SenzaNome {};
  FileTemporaneo(SenzaNome, fs::path finale, unsigned modo = 0600);
  // The moved-from object owns no file any more.
  FileTemporaneo(FileTemporaneo&& altro) noexcept;
  FileTemporaneo(const FileTemporaneo&) = delete;
  FileTemporaneo& operator=(const FileTemporaneo&) = delete;
  FileTemporaneo& operator=(FileTemporaneo&&) = delete;
  ~FileTemporaneo();

  int fd() const { return fd_.get(); }
  const fs::path& percorso() const { return temporaneo_; }
  const fs::path& finale() const { return finale_; }

  // Flushes the data to the disk and closes the file (done once; later calls
  // do nothing). After `chiudi`, the file is opened again for the flush.
  // Throws std::system_error.
  void sincronizza();

  // Waits until the data written so far has been handed to the disk, which
  // reports a write error of this file since the last wait. Neither the
  // disk's cache nor the file's metadata is flushed: the file is durable only
  // once its file system has been flushed (syncfs), and only where
  // `durevole_con_syncfs` says so. Throws std::system_error.
  void attendi_scrittura();

  // Closes the file without flushing it, for a caller that makes its data
  // durable another way (later calls do nothing, and `conferma` then gives
  // the name without a flush). A file without a name takes the temporary one
  // first. Throws std::system_error on a delayed write error.
  void chiudi();
  // The caller made the data durable (a flush of the file system, whose
  // errors were asked of this file): `conferma` gives the name without a
  // flush. A named file is closed now, one without a name stays open until
  // it gets its name. Throws std::system_error, as `chiudi`.
  void reso_durevole();
  bool aperto() const { return static_cast<bool>(fd_); }

  // Asks the disk to start writing the data now, without waiting; errors
  // show up when the writing is waited for. Never fails.
  void avvia_scrittura() noexcept;

  // The file is to take the name `finale` in place of the one it was made
  // for; its temporary file stays where it is (`conferma` renames it across
  // folders of one file system).
  void destina(fs::path finale) { finale_ = std::move(finale); }

  // As `destina`, and the temporary file moves beside `finale`, to the name
  // a new file for it would get (another of its own where that is taken),
  // never replacing a file; it is then open for writing, to be flushed and
  // confirmed as a new one. Throws std::system_error, the file kept at its
  // old name (and removed with this object).
  void sposta_accanto(fs::path finale);

  // Flushes the data to the disk, closes the file and gives it its final name.
  // With `sostituisci` false, something standing at the final name makes it
  // fail with EEXIST; with true, it is replaced atomically. Throws
  // std::system_error, and the temporary file is then removed.
  void conferma(bool sostituisci = false);

 private:
  void crea_con_nome(unsigned modo);
  // Calls `crea` (0 or an errno) on the temporary name and, while it answers
  // EEXIST or ENAMETOOLONG, on other names of this file's own (shorter ones
  // after ENAMETOOLONG), ending `.kivora-part` all; the name tried last stays
  // as the temporary name. Returns `crea`'s last answer.
  int prendi_nome(const std::function<int(const fs::path&)>& crea);
  // Gives the open file without a name the temporary name. Throws.
  void dai_nome_temporaneo();

  fs::path finale_;
  fs::path temporaneo_;
  Fd fd_;
  bool senza_nome_ = false;  // no name yet: the open descriptor is all there is
  bool durevole_ = false;    // made durable by the caller
  bool sincronizzato_ = false;
  bool confermato_ = false;
};

}  // namespace kivora

namespace kivora {

// `copia_file` in steps, so that the disk can write many copies while the
// caller prepares the next. The constructor copies the data (holes kept),
// times, permission bits, user.* attributes and ACL into the partial file, as
// `copia_file` says, checks the size and starts the writing.
// Then either `scrivi_su_disco` flushes the data and waits until it is on the
// disk, or, for a batch: `attendi_scrittura` waits for this file's writing
// (reporting its write errors), `chiudi` closes the file, and the caller
// flushes the file system where `durevole_con_syncfs` says that this is
// enough (else, or when that flush fails, `scrivi_su_disco` still flushes the
// file on its own). `conferma` flushes if the file is still open and gives
// the final name, never replacing a file (EEXIST), then gives the times again
// where the naming lost them (a copy that cannot have them is removed). All
// throw std::system_error; until `conferma` succeeds the partial file is
// removed on failure or destruction.
class CopiaInCorso {
 public:
  // A source that changed while it was read (its identity at the end is not
  // the one at the start) fails with `origine_cambiata(scopo)`.
  CopiaInCorso(const fs::path& origine, const fs::path& dove, Scopo scopo = Scopo::copia);
  // As above, the partial file without a name where the file system allows
  // it (see `FileTemporaneo::SenzaNome`).
  CopiaInCorso(FileTemporaneo::SenzaNome, const fs::path& origine, const fs::path& dove,
               Scopo scopo = Scopo::copia);
  // Data that was written elsewhere on `dove`'s file system (a member
  // streamed out of an archive): `scritto` moves beside `dove` as its partial
  // file (`FileTemporaneo::sposta_accanto`) without being copied.
  struct Adotta {};
  CopiaInCorso(Adotta, FileTemporaneo scritto, const fs::path& dove);
  void scrivi_su_disco();
  void attendi_scrittura();
  void chiudi();
  void reso_durevole();
  void conferma();
  // Asks the disk to start writing the copy now, without waiting (a large
  // copy is then written while the next is made). Never fails.
  void avvia_scrittura();
  const fs::path& dove() const { return parziale_->finale(); }
  bool aperta() const { return parziale_->aperto(); }
  // The device that holds the copy.
  dev_t dispositivo() const { return dispositivo_; }
  // The source's identity when its copy began; nothing for adopted data.
  const std::optional<StatoOrigine>& origine() const { return origine_; }
  // `durevole_con_syncfs` for the copy's file system, asked while it is open.
  bool durevole_con_syncfs() const;

 private:
  void copia(const fs::path& origine, const fs::path& dove, bool senza_nome, Scopo scopo);

  std::optional<FileTemporaneo> parziale_;
  dev_t dispositivo_ = 0;
  // The source's access and modification times, checked again once the copy
  // has its name.
  std::optional<std::array<timespec, 2>> tempi_;
  std::optional<StatoOrigine> origine_;
};

// True when, on the file system holding the open file `fd`, one syncfs makes
// every file written so far durable, data and metadata, through the disk's
// cache, and reports the file system's write errors: ext2/3/4, XFS, Btrfs and
// tmpfs under Linux 5.8 or later. Elsewhere (FAT, network and user-space file
// systems, older kernels) each file needs its own fsync.
bool durevole_con_syncfs(int fd);

}  // namespace kivora
