// The move log `_kivora_log.csv` and the undo of moves.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora {

// The user's own record of the moves this user's runs logged, kept in
// `cartella_utente()`/undo_records (never in a destination, which others may
// write to): for each MOVED or DUPLICATE row, a digest of the row's exact text
// and the identity of the file it moves; and a mark for each destination
// these runs wrote to. An undo carries out only rows found there (or, when
// asked to trust the log, rows of a log from before the record, in a
// destination without the mark); a row it carries out leaves the record, so
// that no copy of it can be carried out again.

// What tells one file from another as a run moves it: the source file, not
// following a link, and the folder it lies in.
struct IdentitaMossa {
  std::uint64_t dispositivo = 0;
  std::uint64_t inode = 0;
  std::uint64_t dimensione = 0;
  std::int64_t secondi = 0;  // modification time
  std::int64_t nanosecondi = 0;
  std::uint64_t dispositivo_cartella = 0;
  std::uint64_t inode_cartella = 0;
};

// The user's folder for the record: $HOME/.kivora (the password database's
// home when HOME is unset). Throws KivoraError when there is none.
fs::path cartella_utente();

// What a log row records: a file copied, a file moved, a duplicate set aside.
enum class Azione { copiato, spostato, doppione };

// The text of `azione` in a log row's second field: COPIED, MOVED, DUPLICATE.
std::string_view testo_azione(Azione azione);

// The log a real run appends to. Closed until `apri`; rows are queued while
// closed and never written. Rows are written as intents: a batch of rows is
// on the disk before any of the actions it records is carried out.
class Registro {
 public:
  Registro() = default;
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;
  ~Registro();

  // Opens `destinazione`/_kivora_log.csv for appending, writing the header row
  // when the file did not exist (or is empty). A last row torn by a crash is
  // repaired first: cut when it ends inside an open quote (it would swallow
  // every later row), closed otherwise. A link or anything but a regular file
  // is refused with nothing written. The moves of a log that the user's record
  // knows nothing of (one written before the record) are entered in it as
  // rows to be trusted by hand. Throws std::system_error.
  void apri(const fs::path& destinazione);

  // Queues one row stamped with the local time; nothing is written yet. For
  // MOVED and DUPLICATE, the identity of `da` as it stands now goes with it;
  // when it cannot be read, throws std::system_error and queues nothing.
  void accoda(Azione azione, const fs::path& da, const fs::path& a,
              const fs::path& identico_a = {});

  // Writes the queued rows' entries in the user's record and flushes them,
  // then writes the rows in one piece and flushes them to the disk. Throws
  // std::system_error (ENOSPC, EIO...) when they cannot be written or
  // flushed; the log then ends with the last row written before, and the
  // queue is empty either way.
  void scrivi();

  // `accoda` and `scrivi` for one row.
  void annota(Azione azione, const fs::path& da, const fs::path& a,
              const fs::path& identico_a = {});

  void chiudi() noexcept;
  bool aperto() const { return static_cast<bool>(fd_); }

  // Seam for tests: the clock that stamps rows.
  std::function<std::time_t()> orologio = [] { return std::time(nullptr); };

 private:
  Fd fd_;
  std::uint64_t fine_ = 0;  // size of the log up to its last complete row
  fs::path percorso_;
  std::string in_coda_;
  std::string record_in_coda_;
  std::string corsa_;  // names this opening's run in the user's record
};

// True when the log in `destinazione` holds a row whose second field is MOVED or
// DUPLICATE. Reads only up to that row; false for a missing or unreadable log,
// never throws.
bool si_puo_annullare(const fs::path& destinazione);

// What an undo could not do, for the caller to tell the user.
struct MancatiAnnulla {
  // Each entry not put back, newest first: the path logged as its place in the
  // destination, and why.
  std::vector<std::pair<std::string, std::string>> voci;
  std::size_t copie = 0;           // COPIED rows, which an undo never reverses
  std::vector<std::string> note;   // remarks that are no failure: a stale lock taken over
  std::vector<fs::path> cartelle;  // the folders files were moved back into, sorted
};

// The folders that the undo of `destinazione` would put files back into for
// entries it cannot verify (a log written before the user's record, or
// entries of it that the record holds as such), sorted; empty when every
// entry is verified. Throws like `annulla`; changes nothing.
std::vector<fs::path> cartelle_non_verificate(const fs::path& destinazione);

// What an undo would carry out, for the user to see before it runs.
struct PortataAnnulla {
  std::size_t file = 0;                  // entries to carry out, a repeated row once
  std::vector<fs::path> cartelle;        // the folders their files go back into, sorted
  std::vector<fs::path> non_verificate;  // those of them named by unverifiable entries
};
struct PianoAnnulla {
  std::size_t corse = 0;  // runs with entries to carry out; entries of no known run are one
  PortataAnnulla tutte;   // every run
  PortataAnnulla ultima;  // the newest run alone (`annulla` with `solo_ultima`)
};

// What `annulla` of `destinazione` would try to put back, for all runs and for
// the newest one: the entries it may carry out (not a stranger's rows), where
// their files go back, and how many runs logged them. Runs are known from the
// user's record; entries from before it count as one run older than any
// other. Throws like `annulla`; changes nothing, takes no lock.
PianoAnnulla piano_annulla(const fs::path& destinazione);

// Puts every moved file logged in `destinazione` back, newest first, following
// a destination that was moved together with its sources. Holds the
// destination's lock throughout (DestinazioneOccupata when another run has
// it). Only entries in the user's record are carried out, and only on a
// regular file (never a link) inside `destinazione` with the recorded size
// and time; with `fidati`, also the entries `cartelle_non_verificate` counts.
// Any other entry fails and stays. Rows are read as intents: a file that never
// left (nothing at its new place, the recorded file at its old one) is already
// home; a file standing at both places with the same bytes (a move across
// disks cut short) keeps its old place and loses the copy; both count as put
// back. An entry also fails when its file is missing, its old place is taken,
// or is a relative path that the destination's own folder cannot anchor.
// Files go back into the very folder they left, or into one reached without
// following any link (missing folders are made). A row repeated in the log is
// carried out and counted once. Then rewrites the log atomically with the
// rows it keeps and removes the empty folders below `destinazione`.
// With `solo_ultima`, only the newest run's entries (as `piano_annulla` tells
// them) are carried out; the others stay in the log untouched and uncounted.
// Returns (put back, failed); with `mancati`, also tells which entries failed
// and why, and how many rows were copies. Throws KivoraError when there is no log, it is
// empty or it cannot be parsed; std::system_error when it cannot be read, or
// when it cannot be rewritten (the message says how many files were put back).
std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione,
                                            MancatiAnnulla* mancati = nullptr, bool fidati = false,
                                            bool solo_ultima = false);

}  // namespace kivora
