// Reading the media's metadata ahead of the run, on a few worker threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/icloud.hpp"
#include "kivora/scoperta.hpp"

namespace kivora {

class IndiceJson;

// What a file's sidecar and its own metadata say, read as the run reads them:
// the sidecar first, then, without a sidecar, its iCloud details row; the
// file's own metadata only when no sidecar gave a date (the details give no
// position, so it is read beside them).
// A photo whose sidecar dates it by an instant without a position, near the
// turn of a month, has its EXIF offset read into the sidecar's `scarto`: the
// next best hint of the clock it was taken by.
struct Metadati {
  std::optional<Lettura> sidecar;   // present when the file has a sidecar
  std::optional<Lettura> dettagli;  // present when its iCloud part's details name it
  std::optional<Lettura> propri;    // present when the file's own metadata was read
  // Whether the file opened for reading (0, or the errno of the failed open),
  // present when it was asked for: the readers' own open is the test.
  std::optional<int> apertura;
  // The file's size from that open file, present when it opened and is a
  // regular file, so that the run need not look it up again.
  std::optional<std::uint64_t> dimensione;
};

// The metadata of `file`, on the calling thread. `sidecar` is used under
// `blocco` when one is given. With `apri`, also tests that `file` opens for
// reading, unless it was listed from an archive (it stands nowhere on disk),
// by the one open its readers then read from, and gives its size.
// With `dettagli`, a file of an iCloud export part without a sidecar is
// looked up in its part's details.
Metadati leggi_metadati(const fs::path& file, IndiceJson& sidecar, std::mutex* blocco = nullptr,
                        bool apri = false, DettagliIcloud* dettagli = nullptr);

// Worker threads that read ahead when the machine has more than one core:
// one per core, at most four; none on a single core.
std::size_t lettori_predefiniti();

// Reads the metadata of `media`, in listing order, at most `FINESTRA` files
// ahead of the last one asked for, on `lavoratori` threads. The answers are
// those of `leggi_metadati` on the caller's thread: the sidecar finder is
// shared under a lock, and the readers depend on the file alone. Threads are
// joined when the object goes; a file being read then is finished first.
class LetturaAnticipata {
 public:
  static constexpr std::size_t FINESTRA = 64;

  // With `lavoratori` 0, each file is read on the caller's thread when asked
  // for. A file whose source `s` has `da_aprire[s]` is also tested for
  // opening (see `leggi_metadati`), so that the caller need not open it.
  LetturaAnticipata(const std::vector<Media>& media, IndiceJson& sidecar, std::size_t lavoratori,
                    std::vector<bool> da_aprire = {});
  ~LetturaAnticipata();
  LetturaAnticipata(const LetturaAnticipata&) = delete;
  LetturaAnticipata& operator=(const LetturaAnticipata&) = delete;

  // The metadata of `media[i]`. `i` never goes back between calls; files
  // passed over are simply never asked for. Waits for a worker still reading
  // it, or reads it here when none has started. A failure of the reading
  // (only memory can run out) is thrown here, as if it had happened here.
  Metadati prendi(std::size_t i);

 private:
  struct Posto {
    std::size_t indice = 0;
    bool pronto = false;
    Metadati letti;
    std::exception_ptr errore;
  };

  void lavora_();
  void leggi_(std::size_t i, Posto& posto);
  // Reads the next file no one has started, without `l` while reading, and
  // files its answer in its place unless the run has passed it over.
  void leggi_prossimo_(std::unique_lock<std::mutex>& l);

  const std::vector<Media>& media_;
  IndiceJson& sidecar_;
  DettagliIcloud dettagli_;
  const std::vector<bool> da_aprire_;  // by source
  std::mutex blocco_sidecar_;
  std::mutex blocco_;
  std::condition_variable lavoro_;                     // workers wait here for a file to read
  std::condition_variable pronto_;                     // the caller waits here for its file
  std::vector<Posto> posti_;                           // file i in posti_[i % FINESTRA]
  std::size_t prossimo_ = 0;                           // the next file no one has started
  std::size_t richiesto_ = 0;                          // every file before it is done with
  std::size_t fermi_ = 0;                              // workers waiting for a file
  std::size_t atteso_ = static_cast<std::size_t>(-1);  // the file the caller waits for
  bool fine_ = false;
  // Set before any worker starts and never changed after, so the workers read
  // it without a lock (unlike `lavoratori_`, which grows while they run).
  bool condiviso_ = false;
  std::vector<std::thread> lavoratori_;
};

}  // namespace kivora
