// The batch through which a real run places its files: rows first, then data,
// then names, then folders, each paid once per batch instead of once per file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/errori.hpp"
#include "kivora/registro.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

// One file's outcome, held until it is applied to the summary in file order:
// the counters it reached, in the order reached, its failures and, in a real
// run, the placement still to be carried out.
struct Passo {
  std::size_t i = 0;
  std::string file;
  std::vector<std::pair<std::string_view, std::uint64_t>> conteggi;
  std::vector<std::string> errori;
  bool disco_pieno = false;
  bool posato = false;   // placed (or planned): counts in `per_cartella`
  bool cestino = false;  // the export says it was deleted: it stays in the source
  std::string cartella;  // relative to the destination

  // The placement: the log row's action, none when there is nothing to place.
  std::optional<Azione> azione;
  fs::path dove;
  fs::path identico;  // for DUPLICATE
  std::uint64_t dim = 0;
  // The data, already copied into the partial file (a copy, or a move to
  // another disk); absent for a move that is a rename.
  std::unique_ptr<CopiaInCorso> copia;
  // The source's identity when its copy began, kept once the copy has its
  // name: a source that is no longer that file is not removed.
  std::optional<StatoOrigine> stato_origine;
  bool dati_scritti = false;         // the copy's writing was waited for, or it was flushed
  bool basta_syncfs = false;         // a flush of its file system makes the copy durable
  bool togli_origine = false;        // set once a copy for a move stands
  bool copiato = false;              // it stands under its final name as a copy
  std::optional<std::size_t> testa;  // digest of the source's first bytes, once asked
  bool riga_scritta = false;         // its row is in the log
  bool fatto = false;                // it stands under its final name

  // A companion travels after its media file, in the same order: it takes its
  // name only once the media file has its own, and its source goes only
  // while the media file's copy still stands. Shared by the two steps: set
  // once the media file stands, cleared when it fails.
  std::shared_ptr<bool> media_posato;
  bool compagno = false;     // this step is a companion's
  bool senza_media = false;  // a companion dropped since its media file was not placed

  void conta(std::string_view nome, std::uint64_t quanto = 1) {
    conteggi.emplace_back(nome, quanto);
  }
  // Records the failure `e`: a full disk ends the run (unless `puo_finire`
  // is false), any other failure is this file's alone and drops its placement.
  void fallito(std::exception_ptr e, bool puo_finire = true);
};

// Files wait here, in listing order, until their batch is carried out:
//   1. the rows of the batch are written and flushed together (the log holds
//      every action before it can happen, so an undo never misses one);
//   2. the copies' data is made durable by one flush of each file system,
//      after which each copy is asked for its own write errors (where such a
//      flush is not known to be enough, each copy is flushed on its own).
//      After a write error, or a failed flush, no copy on that disk is
//      placed: the file system's error names no file;
//   3. the final names are given in order (renames: a move on one disk stays
//      a metadata-only operation);
//   4. the touched folders are flushed, with one flush of the file system;
//      if that fails, no copy of the batch keeps its name;
//   5. the sources of moves to another disk are removed, each once looked at
//      again: one written to or replaced since its copy was made stays, its
//      copy goes, and the file fails (`origine_cambiata`);
//   6. each file's outcome is handed to `ritira`, in order.
// A full disk at a file ends the batch there: the files before it are placed,
// it is handed over marked `disco_pieno`, and the later ones are dropped (no
// name given, partial files removed). Files without a placement pass through
// at once when nothing waits before them.
//
// Steps 1 to 5 of full batches run on a thread of their own, one batch after
// the other in the order they filled, while the run copies the next ones, so
// that the run copies while the disk flushes; step 6 always runs on the
// caller's thread, batch after batch, in order. Up to `Limiti::in_volo`
// batches are in flight: the next one waits only for the oldest. A full disk
// found by a batch in flight ends the run there: the batches sent after it
// never start, and they and the one filling are dropped.
// A write error of a copy made while a batch is in flight may fail that batch
// too (its flush cannot tell whose data failed); a large file copied from a
// folder, placed on its own, is never copied while another batch is in flight.
class Lotto {
 public:
  struct Limiti {
    std::size_t file = 1024;
    // A copy above this size is placed in a batch of its own.
    std::uint64_t solo = std::uint64_t{16} << 20;
    // Partial files held open: older copies are waited for and closed early.
    std::size_t aperte = 1024;
    std::uint64_t byte = std::uint64_t{64} << 20;
    std::chrono::milliseconds tempo{1000};
    // Batches whose steps may wait at once on the flushing thread.
    std::size_t in_volo = 3;
  };

  Lotto(Registro& registro, std::function<void(Passo&)> ritira, Limiti limiti);
  Lotto(Registro& registro, std::function<void(Passo&)> ritira)
      : Lotto(registro, std::move(ritira), Limiti{}) {}
  Lotto(const Lotto&) = delete;
  Lotto& operator=(const Lotto&) = delete;
  ~Lotto();

  // Takes the next file's step; the batch is carried out when it is due.
  void invia(Passo p);
  // Carries out what waits (on stop, at the end, before a file that may be the
  // twin of one waiting), and waits for it.
  void svuota();
  // Before a copy of `dim` bytes: a batch that it would take past its limit
  // is sent on its way; for a copy placed on its own, everything waiting is
  // placed first, so that a write error of its data reaches no other file's
  // flush.
  void fai_posto(std::uint64_t dim);

  // Bytes of the waiting files that will count as placed (copies and moves,
  // not duplicates set aside).
  std::uint64_t byte_da_posare() const;
  // True once a full disk has ended the run.
  bool finito() const { return finito_; }
  // Final names waiting to be given, and those whose row was written but
  // whose file never got them (kept for the whole run, so that no later file
  // takes a name an earlier row points at), as exact path texts.
  const std::unordered_set<std::string>& nomi() const { return nomi_; }
  // True when a waiting file has size `dim`.
  bool dimensione_in_attesa(std::uint64_t dim) const;
  // True when a waiting file of size `dim` has the same bytes as `file`, or
  // when that cannot be told (a file that cannot be read, a file of the batch
  // in flight, whose steps are not to be disturbed): `file` may be its twin,
  // which must be placed and registered before the duplicate test.
  bool gemello_in_attesa(const fs::path& file, std::uint64_t dim);

 private:
  // File systems on which one flush makes the batch's copies durable: the
  // device, a folder of the batch on it, and whether a copy on it failed.
  struct Disco {
    dev_t dev;
    fs::path cartella;
    bool errore;
  };
  // One batch: its files and what their flush needs.
  struct Carico {
    std::deque<Passo> fila;
    std::unordered_multiset<std::uint64_t> dimensioni;
    std::vector<Disco> dischi;
    std::uint64_t byte = 0;
    std::uint64_t byte_da_posare = 0;
    std::size_t aperte = 0;        // copies still open
    std::size_t prima_aperta = 0;  // no copy before this index is open
    std::chrono::steady_clock::time_point inizio{};
    // Steps 1 to 5, on the flushing thread: done once `pronto` (set under
    // `mutex_`); `limite` is the first file that was not placed (the size of
    // the batch when all were); `saltato` when its steps never ran, since a
    // batch before it ended the run.
    std::atomic<bool> pronto{false};
    bool saltato = false;
    std::exception_ptr errore;
    std::size_t limite = 0;
  };

  bool scaduto() const;
  // True when a copy of `dim` bytes would take the batch past its limit.
  bool oltre_il_limite(std::uint64_t dim) const {
    return corrente_->byte > 0 && corrente_->byte + dim > limiti_.byte;
  }
  // Closes the batch that fills and sends it on its way, behind those in
  // flight (waiting for the oldest when they are `in_volo`); the next file
  // goes in a new batch.
  void spedisci();
  void esegui_passi(Carico& c);
  void ritira_carico(Carico& c);
  // Hands over the oldest batch in flight, once its steps are done; after a
  // full disk, drops every batch after it.
  void ritira_primo();
  // Hands over the batches in flight whose steps are done, oldest first.
  void ritira_pronti();
  // Waits for every batch in flight and hands them over.
  void attendi_volo();
  // The flushing thread: carries out the batches sent, in order.
  void lavora();
  // Starts the flushing thread if it is not running; false when no thread
  // can be had.
  bool avvia_lavoratore();
  void scarta(Carico& c);
  std::size_t scrivi_righe(Carico& c, std::size_t limite);
  std::size_t scrivi_dati(Carico& c, std::size_t limite);
  std::size_t dai_nomi(Carico& c, std::size_t limite, std::vector<fs::path>& cartelle);
  void sincronizza_cartelle(Carico& c, std::size_t limite, const std::vector<fs::path>& cartelle);
  static void togli_origine(Passo& p);
  bool basta_syncfs(const CopiaInCorso& copia);
  static void controlla_copia(Carico& c, Passo& p);
  bool chiudi_le_prime();

  Registro& registro_;
  std::function<void(Passo&)> ritira_;
  Limiti limiti_;
  std::unordered_set<std::string> nomi_;
  std::vector<std::pair<dev_t, bool>> noti_;  // `durevole_con_syncfs` by device
  bool finito_ = false;
  // The batch filling, and those sent whose steps run or wait meanwhile,
  // oldest first.
  std::unique_ptr<Carico> corrente_ = std::make_unique<Carico>();
  std::deque<std::unique_ptr<Carico>> in_volo_;
  // The flushing thread and its queue (batches of `in_volo_` not started);
  // `fermo_` once a batch ended the run, `chiudi_` when the batch goes.
  std::mutex mutex_;
  std::condition_variable cambiato_;
  std::deque<Carico*> da_fare_;
  bool fermo_ = false;
  bool chiudi_ = false;
  std::thread lavoratore_;
};

}  // namespace kivora
