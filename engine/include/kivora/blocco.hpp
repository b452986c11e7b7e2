// One real run or undo per destination at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

inline constexpr std::string_view MESSAGGIO_OCCUPATA =
    "another KIVORA run is using this destination";

// How often a holder touches its lock file, and how long a lock file may go
// untouched before it is taken for one left by a run that died elsewhere.
inline constexpr std::chrono::seconds RINFRESCO_BLOCCO{30};
inline constexpr std::chrono::seconds BLOCCO_SCADUTO{10 * 60};

// Raised when another run or undo holds the destination; nothing was changed.
class DestinazioneOccupata : public KivoraError {
 public:
  DestinazioneOccupata() : KivoraError(std::string(MESSAGGIO_OCCUPATA)) {}
};

// True for the names of the lock file and of its stand-ins: never a placed file.
bool e_file_di_blocco(std::string_view nome);

// An exclusive lock on the folder `destinazione`, held until destruction, in
// two parts. An advisory lock on the folder itself, which the system drops
// when the process ends however it ends, and which also excludes a second
// holder in the same process; it is seen only by this computer's mount. And a
// lock file, FILE_BLOCCO in the destination, made atomically, naming this
// host, process and start time, touched every RINFRESCO_BLOCCO while held and
// removed at the end: every client of a shared folder sees it.
class BloccoDestinazione {
 public:
  BloccoDestinazione() = default;
  BloccoDestinazione(const BloccoDestinazione&) = delete;
  BloccoDestinazione& operator=(const BloccoDestinazione&) = delete;
  ~BloccoDestinazione();

  // Takes the lock on the existing folder `destinazione`. Throws
  // DestinazioneOccupata when someone else holds either part. A lock file left
  // by a process of this host that is gone, or untouched for BLOCCO_SCADUTO,
  // is taken over, and `nota()` says so. A folder that cannot be opened or
  // written to, or a file system that cannot lock, leaves that part untaken.
  // Without `con_file`, only looks: refuses a live lock file, writes nothing.
  void prendi(const fs::path& destinazione, bool con_file = true);
  // True once the lock file is this holder's: no other run works in here.
  bool preso() const { return static_cast<bool>(file_fd_); }
  // A sentence on the stale lock taken over, empty when none was.
  const std::string& nota() const { return nota_; }

  // How often the lock file is touched; set before `prendi` (tests shorten it).
  std::chrono::milliseconds rinfresco = RINFRESCO_BLOCCO;

 private:
  void rinfresca_();

  Fd fd_;
  Fd file_fd_;
  fs::path file_;
  std::string contenuto_;
  std::string nota_;
  std::mutex m_;
  std::condition_variable cv_;
  bool fine_ = false;
  std::thread rinfresco_;
};

// Removes the partial files `parziali` found under the destination
// `destinazione`, whose lock the caller holds, except those another live run
// may be writing: the whole tree when a run holds a folder above it (its
// files are placed in here), and the files below any folder inside it that
// another run holds as its own destination (by either part of its lock).
// `parziali` lists each folder's files together.
void ripulisci_parziali(const fs::path& destinazione, const std::vector<fs::path>& parziali);

}  // namespace kivora
