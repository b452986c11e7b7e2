// Destination names and safe transfer.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kivora/comune.hpp"

namespace kivora {

// `voluto` itself, or `stem_N.ext` with the smallest N >= 1, such that the
// lower-cased path text is not in `pianificati` and nothing exists on disk at
// that path.
fs::path nome_libero(const fs::path& voluto, const std::unordered_set<std::string>& pianificati);

// As above; the exact path texts in `occupati` count as standing on disk
// (copies not yet under their final name). Throws std::system_error when a
// candidate cannot be examined (an error other than "not found"). Without
// `guarda_disco` (the caller knows the folder does not exist), the disk is
// not looked at.
fs::path nome_libero(const fs::path& voluto, const std::unordered_set<std::string>& pianificati,
                     const std::unordered_set<std::string>* occupati, bool guarda_disco = true);

// Copies `origine` to `dove` through `dove.kivora-part`, keeping permission
// bits and times; the final name appears only once the data is on disk, and
// never replaces an existing file (EEXIST). On any failure the partial file is
// removed and a std::system_error carrying the errno is thrown.
void copia_file(const fs::path& origine, const fs::path& dove);

// Moves `origine` to `dove` with a no-replace rename; across file systems,
// copies with `copia_file` and removes `origine` only once the copy stands.
// Throws std::system_error on failure, with nothing at `dove`: a file whose
// folder does not let it go fails before anything is copied.
void sposta_file(const fs::path& origine, const fs::path& dove);

// True when the folder `a` and the nearest existing of `b` and its ancestors
// lie on one device; false when either cannot be examined.
bool stesso_disco(const fs::path& a, const fs::path& b);

// Renames `da` to `a` in one step, failing with EEXIST (and changing nothing)
// when something already stands at `a`. Where the file system lacks the
// no-replace rename, a hard link or, last, a checked rename does the work.
// Throws std::system_error.
void rinomina_senza_sostituire(const fs::path& da, const fs::path& a);

// Flushes the folder `cartella` itself, so that names just created or renamed
// in it survive a crash. Throws std::system_error.
void sincronizza_cartella(const fs::path& cartella);

// A failure of one file that keeps its errno for the caller's decisions but
// whose message is exactly the text given (no system description appended).
class ErroreFile : public std::system_error {
 public:
  ErroreFile(int codice, std::string messaggio)
      : std::system_error(codice, std::generic_category()), messaggio_(std::move(messaggio)) {}
  const char* what() const noexcept override { return messaggio_.c_str(); }

 private:
  std::string messaggio_;
};

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& altro) noexcept : fd_(altro.rilascia()) {}
  Fd& operator=(Fd&& altro) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int rilascia() noexcept;
  // Closes now, reporting a failed close (a delayed write error on some file
  // systems) as std::system_error mentioning `nome`.
  void chiudi(const fs::path& nome);

 private:
  int fd_ = -1;
};

// A file written under a temporary name beside `finale` (`finale` followed by
// ".kivora-part"), which takes its final name only on `conferma()`. Until then
// the destructor removes it, whatever ended the work: a failure, an exception,
// an early return.
class FileTemporaneo {
 public:
  // Creates the temporary file empty with permission bits `modo`, replacing
  // one of that name left behind. Throws std::system_error.
  explicit FileTemporaneo(fs::path finale, unsigned modo = 0600);
  // Takes over `scritto`, a file already written on `finale`'s file system,
  // by renaming it to the temporary name (replacing one left behind). Throws
  // std::system_error; nothing then stands at the temporary name.
  FileTemporaneo(fs::path finale, const fs::path& scritto);
  FileTemporaneo(const FileTemporaneo&) = delete;
  FileTemporaneo& operator=(const FileTemporaneo&) = delete;
  ~FileTemporaneo();

  int fd() const { return fd_.get(); }
  const fs::path& percorso() const { return temporaneo_; }
  const fs::path& finale() const { return finale_; }

  // Flushes the data to the disk and closes the file (done once; later calls
  // do nothing). Throws std::system_error.
  void sincronizza();

  // Flushes the data to the disk, closes the file and gives it its final name.
  // With `sostituisci` false, something standing at the final name makes it
  // fail with EEXIST; with true, it is replaced atomically. Throws
  // std::system_error, and the temporary file is then removed.
  void conferma(bool sostituisci = false);

 private:
  fs::path finale_;
  fs::path temporaneo_;
  Fd fd_;
  bool confermato_ = false;
};

}  // namespace kivora

namespace kivora {

// `copia_file` in steps, so that the disk can write some copies while the
// caller prepares the next. The constructor copies the data, permission bits
// and times into the partial file and checks the size; `scrivi_su_disco`
// flushes the data and waits until it is on the disk (it may run
// on another thread, the object being left alone meanwhile); `conferma` does
// that if still needed and gives the final name, never replacing a file
// (EEXIST). All throw std::system_error; until `conferma` succeeds the partial
// file is removed on failure or destruction.
class CopiaInCorso {
 public:
  CopiaInCorso(const fs::path& origine, const fs::path& dove);
  // Data that was written elsewhere (a member streamed out of an archive):
  // `scritto` becomes the partial file of `dove` without being copied.
  struct Adotta {};
  CopiaInCorso(Adotta, const fs::path& scritto, const fs::path& dove);
  void scrivi_su_disco();
  void conferma();
  const fs::path& dove() const { return parziale_->finale(); }

 private:
  std::optional<FileTemporaneo> parziale_;
};

}  // namespace kivora
