#include "kivora/lotto.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "kivora/piattaforma.hpp"
#include "kivora/registro.hpp"
#include "kivora/verifica.hpp"

namespace kivora {

void Passo::fallito(std::exception_ptr e, bool puo_finire) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    if (puo_finire && e_disco_pieno(se)) {
      disco_pieno = true;
    } else {
      errori.push_back(messaggio_errore(se));
    }
  } catch (const std::exception& ex) {
    errori.push_back(messaggio_errore(ex));
  }
  azione.reset();
  fatto = false;
  copiato = false;
  copia.reset();  // removes the partial file
  if (media_posato && !compagno) *media_posato = false;
}

namespace {

// Fails the companion `p` because its media file does not stand: it stays in
// its source with the media file.
void senza_il_suo_media(Passo& p) {
  p.azione.reset();
  p.fatto = false;
  p.copiato = false;
  p.copia.reset();
  p.senza_media = true;
}

}  // namespace

Lotto::Lotto(Registro& registro, std::function<void(Passo&)> ritira, Limiti limiti)
    : registro_(registro), ritira_(std::move(ritira)), limiti_(limiti) {
  // Waiting copies hold their partial files open, those of the batches in
  // flight too. The soft limit on open files is raised towards the hard one
  // (the process waits on descriptors with poll, never select) for every
  // batch that may be open at once; where it stays low, older copies are
  // closed early.
  limiti_.in_volo = std::max<std::size_t>(1, limiti_.in_volo);
  const std::size_t lotti = limiti_.in_volo + 1;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    const rlim_t voluto = static_cast<rlim_t>(limiti_.aperte * lotti) * 2 + 256;
    if (r.rlim_cur < voluto && r.rlim_cur < r.rlim_max) {
      rlimit nuovo = r;
      nuovo.rlim_cur = std::min(voluto, r.rlim_max);
      if (setrlimit(RLIMIT_NOFILE, &nuovo) == 0) r = nuovo;
    }
    limiti_.aperte = std::max<std::size_t>(
        1,
        std::min<std::size_t>(limiti_.aperte, static_cast<std::size_t>(r.rlim_cur / (2 * lotti))));
  }
  // The table of descriptors grows once, now, to hold them all: it doubles
  // as descriptors are needed, and each time it grows while other threads of
  // the process run, the kernel waits for a grace period of every CPU (about
  // 10 ms on a busy virtual machine), five times over for a batch of 1,024.
  Fd radice(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int alto = static_cast<int>(std::min<std::size_t>(limiti_.aperte * lotti + 64, 1 << 16));
  if (radice) {
    const Fd in_alto(::fcntl(radice.get(), F_DUPFD_CLOEXEC, alto));  // closed at once
  }
}

// A batch whose steps run ends them; those sent after it never start, and
// their partial files go with them.
Lotto::~Lotto() {
  {
    const std::lock_guard<std::mutex> chiave(mutex_);
    chiudi_ = true;
  }
  cambiato_.notify_all();
  if (lavoratore_.joinable()) lavoratore_.join();
}

std::uint64_t Lotto::byte_da_posare() const {
  std::uint64_t n = corrente_->byte_da_posare;
  for (const auto& c : in_volo_) n += c->byte_da_posare;
  return n;
}

bool Lotto::dimensione_in_attesa(std::uint64_t dim) const {
  if (corrente_->dimensioni.count(dim) != 0) return true;
  return std::any_of(in_volo_.begin(), in_volo_.end(),
                     [&](const auto& c) { return c->dimensioni.count(dim) != 0; });
}

bool Lotto::scaduto() const {
  const Carico& c = *corrente_;
  return c.fila.size() >= limiti_.file || c.byte >= limiti_.byte ||
         std::chrono::steady_clock::now() - c.inizio >= limiti_.tempo;
}

namespace {

constexpr std::uint64_t GRANDE = std::uint64_t{1} << 20;

}  // namespace

void Lotto::invia(Passo p) {
  // Batches in flight that are done are handed over now, so that a full disk
  // one found ends the run as soon as possible.
  ritira_pronti();
  if (finito_) return;
  Carico& c = *corrente_;
  const bool da_posare = p.azione.has_value();
  bool pieno = p.disco_pieno;
  if (!da_posare && !pieno && c.fila.empty() && in_volo_.empty()) {
    ritira_(p);
    return;
  }
  if (c.fila.empty()) c.inizio = std::chrono::steady_clock::now();
  if (da_posare) {
    nomi_.insert(p.dove.native());
    c.dimensioni.insert(p.dim);
    if (p.azione != Azione::doppione) c.byte_da_posare += p.dim;
    if (p.copia) {
      c.byte += p.dim;
      ++c.aperte;
      // A small copy is left to the batch's flush, which writes many at once;
      // a large one starts on its way to the disk now.
      if (p.dim >= GRANDE) p.copia->avvia_scrittura();
      const dev_t dev = p.copia->dispositivo();
      p.basta_syncfs = basta_syncfs(*p.copia);
      if (p.basta_syncfs && std::none_of(c.dischi.begin(), c.dischi.end(),
                                         [&](const Disco& d) { return d.dev == dev; })) {
        c.dischi.push_back({dev, p.dove.parent_path(), false});
      }
    }
  }
  // A large copy goes in a batch of its own, sent at once: it was copied
  // with no batch in flight (`fai_posto`), so a write error of its data
  // reaches no other file's flush.
  const bool grande = p.copia && p.dim > limiti_.solo;
  c.fila.push_back(std::move(p));
  if (c.aperte > limiti_.aperte && chiudi_le_prime()) pieno = true;
  // A full disk ends the run at this file: nothing after it is copied.
  if (pieno) {
    svuota();
  } else if (grande || scaduto()) {
    spedisci();
  }
}

void Lotto::fai_posto(std::uint64_t dim) {
  if (dim > limiti_.solo) {
    svuota();
  } else if (oltre_il_limite(dim)) {
    spedisci();
  }
}

// Waits for the oldest open copies and closes them (or flushes them, where a
// flush of their file system is not enough). True when one of them found the
// disk full.
bool Lotto::chiudi_le_prime() {
  Carico& c = *corrente_;
  for (; c.aperte > limiti_.aperte / 2 && c.prima_aperta < c.fila.size(); ++c.prima_aperta) {
    Passo& p = c.fila[c.prima_aperta];
    if (!p.copia || !p.copia->aperta()) continue;
    --c.aperte;
    try {
      controlla_copia(c, p);
      p.copia->chiudi();
    } catch (const std::exception&) {
      p.fallito(std::current_exception());
      if (p.disco_pieno) return true;
    }
  }
  return false;
}

// Waits for the copy's own writing, which reports its write errors, where a
// flush of its file system will make it durable; flushes it on its own
// elsewhere.
void Lotto::controlla_copia(Carico& c, Passo& p) {
  if (p.dati_scritti) return;
  if (!p.basta_syncfs) {
    p.copia->scrivi_su_disco();
  } else {
    const dev_t dev = p.copia->dispositivo();
    try {
      p.copia->attendi_scrittura();
    } catch (...) {
      for (Disco& d : c.dischi) {
        if (d.dev == dev) d.errore = true;
      }
      throw;
    }
  }
  p.dati_scritti = true;
}

namespace {

constexpr std::size_t TESTA = 4096;

// A digest of `file`'s first bytes (up to `dim`), or nothing when it cannot
// be read.
std::optional<std::size_t> testa_di(const fs::path& file, std::uint64_t dim) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[TESTA];
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(TESTA, dim));
  if (!fd || ::pread(fd.get(), buffer, n, 0) != static_cast<ssize_t>(n)) return std::nullopt;
  return std::hash<std::string_view>{}(std::string_view(buffer, n));
}

// True unless `a` and `b` are told apart within their first `dim` bytes; a
// file that cannot be read counts as equal.
bool forse_uguali(const fs::path& a, const fs::path& b, std::uint64_t dim) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa || !fb) return true;
  constexpr std::size_t PEZZO = std::size_t{1} << 16;
  std::vector<unsigned char> buf(2 * PEZZO);
  return confronta_aperti(fa.get(), fb.get(), dim, buf.data(), PEZZO) != Confronto::diversi;
}

}  // namespace

bool Lotto::gemello_in_attesa(const fs::path& file, std::uint64_t dim) {
  // The files of the batches in flight are not looked at while their steps
  // run: one of the same size waits for them.
  for (const auto& c : in_volo_) {
    if (c->dimensioni.count(dim) != 0) return true;
  }
  if (corrente_->dimensioni.count(dim) == 0) return false;
  // Different photos differ in their first bytes: those are compared first.
  const std::optional<std::size_t> mia = testa_di(file, dim);
  if (!mia) return true;
  for (Passo& p : corrente_->fila) {
    if (!p.azione || p.dim != dim) continue;
    if (!p.testa) p.testa = testa_di(p.file, dim);
    if ((!p.testa || *p.testa == *mia) && forse_uguali(file, p.file, dim)) return true;
  }
  return false;
}

// Step 1. Returns the index of the first file that must not go on (the size
// of the batch when all may).
std::size_t Lotto::scrivi_righe(Carico& c, std::size_t limite) {
  std::deque<Passo>& fila = c.fila;
  std::size_t prima = limite;
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila[k];
    if (!p.azione) continue;
    try {
      registro_.accoda(*p.azione, p.file, p.dove, p.identico);
    } catch (const std::system_error&) {
      // A move whose file cannot be identified could never be undone.
      p.fallito(std::current_exception(), false);
      continue;
    }
    if (prima == limite) prima = k;
  }
  if (prima == limite) return limite;
  try {
    registro_.scrivi();
    for (std::size_t k = prima; k < limite; ++k) fila[k].riga_scritta = fila[k].azione.has_value();
  } catch (const std::system_error& e) {
    // No action may happen without its row.
    const auto errore = std::current_exception();
    if (e_disco_pieno(e)) {
      fila[prima].fallito(errore);
      return prima;
    }
    for (std::size_t k = prima; k < limite; ++k) {
      if (fila[k].azione) fila[k].fallito(errore);
    }
  }
  return limite;
}

bool Lotto::basta_syncfs(const CopiaInCorso& copia) {
  const dev_t dev = copia.dispositivo();
  for (const auto& [d, si] : noti_) {
    if (d == dev) return si;
  }
  const bool si = copia.durevole_con_syncfs();
  noti_.emplace_back(dev, si);
  return si;
}

// Step 2. A flush of a file costs a flush of the disk's cache, so where the
// file system allows it one flush of the file system writes every copy of the
// batch and makes it durable before any gets its name.
// Flushes of single files carried out at once, on as many threads.
constexpr std::size_t FLUSH_INSIEME = 4;

std::size_t Lotto::scrivi_dati(Carico& c, std::size_t limite) {
  auto ogni_copia = [&](auto&& fai) {
    for (std::size_t k = 0; k < limite; ++k) {
      Passo& p = c.fila[k];
      if (!p.copia) continue;
      try {
        fai(p);
      } catch (const std::exception&) {
        p.fallito(std::current_exception());
        if (p.disco_pieno) {
          limite = k;
          return;
        }
      }
    }
  };
  // Where the file system's flush is not enough, each copy is flushed alone.
  // On a network share each flush waits for the server, so a few are in
  // flight at once; their outcomes are then taken in order, as one by one.
  std::vector<std::size_t> soli;
  for (std::size_t k = 0; k < limite; ++k) {
    const Passo& p = c.fila[k];
    if (p.copia && !p.basta_syncfs && !p.dati_scritti) soli.push_back(k);
  }
  std::vector<std::exception_ptr> esiti(limite);
  if (soli.size() > 1) {
    std::atomic<std::size_t> prossimo{0};
    auto lavora = [&] {
      for (std::size_t j = prossimo++; j < soli.size(); j = prossimo++) {
        try {
          c.fila[soli[j]].copia->scrivi_su_disco();
        } catch (...) {
          esiti[soli[j]] = std::current_exception();
        }
      }
    };
    std::vector<std::thread> altri;
    for (std::size_t n = 1; n < std::min(soli.size(), FLUSH_INSIEME); ++n)
      altri.emplace_back(lavora);
    lavora();
    for (std::thread& t : altri) t.join();
    for (const std::size_t k : soli) {
      if (!esiti[k]) c.fila[k].dati_scritti = true;
    }
  }
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = c.fila[k];
    if (!p.copia || p.basta_syncfs) continue;
    try {
      if (esiti[k]) std::rethrow_exception(esiti[k]);
      controlla_copia(c, p);
    } catch (const std::exception&) {
      p.fallito(std::current_exception());
      if (p.disco_pieno) {
        limite = k;
        break;
      }
    }
  }
  // Elsewhere one flush writes them all, with their metadata.
  std::vector<std::exception_ptr> errori;
  for (const Disco& d : c.dischi) {
    Fd fd(::open(d.cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    errori.emplace_back();
    if (!fd || piattaforma::scarica_file_system(fd.get()) != 0) {
      errori.back() = std::make_exception_ptr(std::system_error(
          errno, std::generic_category(), "cannot flush '" + d.cartella.string() + "'"));
    }
  }
  // Then each copy is asked for its own write errors: the flush's error names
  // no file, and another program's flush may have taken it first.
  ogni_copia([&](Passo& p) { controlla_copia(c, p); });
  for (std::size_t n = 0; n < c.dischi.size(); ++n) {
    const Disco& d = c.dischi[n];
    // After a write error on that disk the metadata of the copies that went
    // well may have failed to reach it too, and a flush of each file would
    // not write again what failed: none of them is placed.
    if (d.errore) {
      errori[n] =
          std::make_exception_ptr(ErroreFile(EIO, "not placed: a write on the same disk failed"));
    }
    if (!errori[n]) continue;
    // A full disk ends the run at the first of them.
    ogni_copia([&](Passo& p) {
      if (p.copia->dispositivo() == d.dev) std::rethrow_exception(errori[n]);
    });
  }
  ogni_copia([](Passo& p) { p.copia->reso_durevole(); });
  return limite;
}

// Step 3.
std::size_t Lotto::dai_nomi(Carico& c, std::size_t limite, std::vector<fs::path>& cartelle) {
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = c.fila[k];
    if (!p.azione) continue;
    if (p.compagno && !(p.media_posato && *p.media_posato)) {
      senza_il_suo_media(p);
      continue;
    }
    try {
      if (p.copia) {
        p.copia->conferma();
        p.stato_origine = p.copia->origine();
        p.copia.reset();
        p.copiato = true;
        p.togli_origine = p.azione != Azione::copiato;
      } else {
        try {
          rinomina_senza_sostituire(p.file, p.dove);
        } catch (const std::system_error& e) {
          // A folder of the source that lies on another disk.
          if (e.code().value() != EXDEV) throw;
          CopiaInCorso copia(p.file, p.dove, Scopo::spostamento);
          p.stato_origine = copia.origine();
          copia.conferma();
          p.copiato = true;
          p.togli_origine = true;
        }
      }
      p.fatto = true;
      if (p.media_posato && !p.compagno) *p.media_posato = true;
      if (cartelle.empty() || cartelle.back() != p.dove.parent_path()) {
        cartelle.push_back(p.dove.parent_path());
      }
    } catch (const std::exception&) {
      p.fallito(std::current_exception());
      if (p.disco_pieno) return k;
    }
  }
  return limite;
}

// Steps 4 and 5. One flush of the destination's file system makes every
// touched folder durable at once: a flush per folder costs a flush of the
// device's cache each, and a batch may touch hundreds of date folders.
void Lotto::sincronizza_cartelle(Carico& c, std::size_t limite,
                                 const std::vector<fs::path>& cartelle) {
  if (cartelle.empty()) return;
  std::exception_ptr errore;
  auto syncfs_di = [&](const fs::path& cartella, dev_t* dev) {
    Fd fd(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd && dev != nullptr && ::fstat(fd.get(), &st) == 0) *dev = st.st_dev;
    if (!fd || piattaforma::scarica_file_system(fd.get()) != 0) {
      errore = std::make_exception_ptr(std::system_error(
          errno, std::generic_category(), "cannot flush '" + cartella.string() + "'"));
    }
  };
  dev_t primo = 0;
  syncfs_di(cartelle.front(), &primo);
  // Copies on another file system (one mounted inside the destination).
  for (const Disco& d : c.dischi) {
    if (d.dev != primo && !errore) syncfs_di(d.cartella, nullptr);
  }
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = c.fila[k];
    if (!p.fatto) continue;
    if (errore && p.copiato) {
      // The copy's name may not survive a crash: it goes, and the source
      // stays (the undo takes a move's row for a file that never left). A
      // full disk here is this file's failure, not the end of the run.
      std::ignore = ::unlink(p.dove.c_str());
      p.fallito(errore, false);
    } else if (p.compagno && !*p.media_posato) {
      // Its media file's source changed and stayed: the companion stays too.
      bool tornato = true;
      if (p.copiato) {
        std::ignore = ::unlink(p.dove.c_str());
      } else {
        try {
          rinomina_senza_sostituire(p.dove, p.file);
        } catch (const std::exception&) {
          tornato = false;  // it stays where it went, with its row
        }
      }
      if (tornato) senza_il_suo_media(p);
    } else if (p.togli_origine) {
      togli_origine(p);
    }
  }
}

// Removes the source of a move whose copy stands, as the undo does
// (`togli_originale`): one written to or replaced since its copy was made, a
// batch ago perhaps, stays, its copy goes and the file fails; the file is then
// in one place, where the undo finds it home (its row says it moved) and a
// rerun moves it.
void Lotto::togli_origine(Passo& p) {
  try {
    if (!p.stato_origine) {
      std::ignore = ::unlink(p.dove.c_str());
      throw origine_cambiata(Scopo::spostamento);
    }
    togli_originale(p.file, *p.stato_origine, p.dove);
  } catch (const std::exception&) {
    p.fallito(std::current_exception());
  }
}

// Steps 1 to 5.
void Lotto::esegui_passi(Carico& c) {
  std::size_t limite = c.fila.size();
  for (std::size_t k = 0; k < limite; ++k) {
    if (c.fila[k].disco_pieno) limite = k;
  }
  limite = scrivi_righe(c, limite);
  limite = scrivi_dati(c, limite);
  std::vector<fs::path> cartelle;
  limite = dai_nomi(c, limite, cartelle);
  sincronizza_cartelle(c, limite, cartelle);
  c.limite = limite;
}

// Step 6, on the caller's thread.
void Lotto::ritira_carico(Carico& c) {
  const std::size_t fine = std::min(c.limite + 1, c.fila.size());
  for (std::size_t k = 0; k < fine; ++k) {
    Passo& p = c.fila[k];
    if (k == c.limite) {
      p.disco_pieno = true;
      finito_ = true;
    } else if (p.azione && p.azione != Azione::doppione) {
      p.posato = true;
    }
    ritira_(p);
  }
  scarta(c);
}

// Forgets the batch: files not handed over are never placed, their partial
// files go. Names whose row was written but whose file never got them stay
// taken.
void Lotto::scarta(Carico& c) {
  for (const Passo& p : c.fila) {
    if (!p.dove.empty() && !(p.riga_scritta && !p.fatto)) nomi_.erase(p.dove.native());
  }
  c.fila.clear();
}

void Lotto::ritira_primo() {
  std::unique_ptr<Carico> c = std::move(in_volo_.front());
  in_volo_.pop_front();
  {
    std::unique_lock<std::mutex> chiave(mutex_);
    cambiato_.wait(chiave, [&] { return c->pronto.load(); });
  }
  if (c->errore) std::rethrow_exception(c->errore);
  if (c->saltato) {
    scarta(*c);
    return;
  }
  ritira_carico(*c);
  // After a full disk, nothing of the batches sent or filled since is placed:
  // the flushing thread skips their steps.
  if (finito_) {
    while (!in_volo_.empty()) ritira_primo();
    scarta(*corrente_);
    corrente_ = std::make_unique<Carico>();
  }
}

void Lotto::ritira_pronti() {
  while (!in_volo_.empty() && in_volo_.front()->pronto.load()) ritira_primo();
}

void Lotto::attendi_volo() {
  while (!in_volo_.empty()) ritira_primo();
}

void Lotto::lavora() {
  std::unique_lock<std::mutex> chiave(mutex_);
  for (;;) {
    cambiato_.wait(chiave, [&] { return chiudi_ || !da_fare_.empty(); });
    if (da_fare_.empty()) return;
    Carico& c = *da_fare_.front();
    da_fare_.pop_front();
    // Once a batch ended the run, or the batch goes, no later batch starts:
    // its rows are not written, so nothing of it can have happened.
    c.saltato = fermo_ || chiudi_;
    if (!c.saltato) {
      chiave.unlock();
      try {
        esegui_passi(c);
      } catch (...) {
        c.errore = std::current_exception();
      }
      chiave.lock();
      if (c.errore || c.limite < c.fila.size()) fermo_ = true;
    }
    c.pronto = true;
    cambiato_.notify_all();
  }
}

bool Lotto::avvia_lavoratore() {
  if (lavoratore_.joinable()) return true;
  try {
    lavoratore_ = std::thread([this] { lavora(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Sends the batch on its way: its steps run while the next ones fill.
void Lotto::spedisci() {
  ritira_pronti();
  while (!finito_ && in_volo_.size() >= limiti_.in_volo) ritira_primo();
  if (finito_ || corrente_->fila.empty()) return;
  std::unique_ptr<Carico> c = std::exchange(corrente_, std::make_unique<Carico>());
  if (!avvia_lavoratore()) {
    // No thread to spare: the steps run here.
    esegui_passi(*c);
    ritira_carico(*c);
    return;
  }
  Carico* volo = c.get();
  in_volo_.push_back(std::move(c));
  {
    const std::lock_guard<std::mutex> chiave(mutex_);
    da_fare_.push_back(volo);
  }
  cambiato_.notify_all();
}

void Lotto::svuota() {
  attendi_volo();
  if (finito_ || corrente_->fila.empty()) return;
  std::unique_ptr<Carico> c = std::exchange(corrente_, std::make_unique<Carico>());
  esegui_passi(*c);
  ritira_carico(*c);
}

}  // namespace kivora
