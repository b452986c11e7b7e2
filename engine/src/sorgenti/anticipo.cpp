#include "kivora/anticipo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kivora/exif.hpp"
#include "kivora/fd.hpp"
#include "kivora/fuso.hpp"
#include "kivora/propri.hpp"
#include "kivora/sidecar.hpp"

namespace kivora {

namespace {

// True when the instant `t` lies within two days of the turn of a month in
// UTC. Elsewhere no clock on Earth shows it in another month than the
// computer's does, so the photo's offset cannot change its date folder and
// is not worth opening the photo for.
bool presso_un_cambio_di_mese(std::int64_t t) {
  constexpr std::int64_t DUE_GIORNI = 2 * 86400;
  const std::optional<Data> prima = data_con_scarto(t - DUE_GIORNI, 0);
  const std::optional<Data> dopo = data_con_scarto(t + DUE_GIORNI, 0);
  return !prima || !dopo || prima->mese != dopo->mese || prima->anno != dopo->anno;
}

}  // namespace

Metadati leggi_metadati(const fs::path& file, IndiceJson& sidecar, std::mutex* blocco, bool apri,
                        DettagliIcloud* dettagli) {
  Metadati m;
  // A member of an archive is tested through its archive, by the run. The
  // file is opened once: that open is the test, its fstat gives the size, and
  // the readers read from it rather than open the file again.
  Fd fd;
  std::optional<FileAperto> aperto;
  if (apri && !sidecar.in_archivio(file)) {
    // O_NONBLOCK keeps a FIFO from hanging the preview.
    fd = Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    m.apertura = fd ? 0 : errno;
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      aperto = FileAperto{fd.get(), static_cast<std::uint64_t>(st.st_size)};
      m.dimensione = aperto->dimensione;
    }
  }
  std::optional<fs::path> json;
  if (blocco != nullptr) {
    const std::lock_guard<std::mutex> l(*blocco);
    json = sidecar.trova(file);
  } else {
    json = sidecar.trova(file);
  }
  if (json) m.sidecar = sidecar.leggi(*json);
  // An archive's member is read by the run as it streams out.
  if (sidecar.in_archivio(file)) return m;
  // The details give a date but no place: the file's own metadata is read
  // for its position all the same.
  if (!m.sidecar && dettagli != nullptr) m.dettagli = dettagli->trova(file);
  const std::string est = estensione(file);
  if (!m.sidecar || !m.sidecar->data) {
    m.propri = aperto ? leggi_propri(*aperto, file, est) : leggi_propri(file, est);
  } else if (contiene(ESTENSIONI_FOTO, est) && m.sidecar->istante && !m.sidecar->gps &&
             presso_un_cambio_di_mese(*m.sidecar->istante)) {
    // Only a photo's own offset can place the sidecar's instant on its day.
    m.sidecar->scarto = (aperto ? leggi_exif(*aperto, file, est) : leggi_exif(file, est)).scarto;
  }
  return m;
}

std::size_t lettori_predefiniti() {
  const unsigned core = std::thread::hardware_concurrency();
  return core < 2 ? 0 : std::min(core, 4U);
}

LetturaAnticipata::LetturaAnticipata(const std::vector<Media>& media, IndiceJson& sidecar,
                                     std::size_t lavoratori, std::vector<bool> da_aprire)
    : media_(media), sidecar_(sidecar), da_aprire_(std::move(da_aprire)), posti_(FINESTRA) {
  // A handful of files gain nothing from threads.
  lavoratori = std::min(lavoratori, media.size() / 2);
  condiviso_ = lavoratori > 0;
  lavoratori_.reserve(lavoratori);
  for (std::size_t k = 0; k < lavoratori; ++k) {
    try {
      lavoratori_.emplace_back([this] { lavora_(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: the caller's thread reads what is left
    }
  }
}

LetturaAnticipata::~LetturaAnticipata() {
  {
    const std::lock_guard<std::mutex> l(blocco_);
    fine_ = true;
  }
  lavoro_.notify_all();
  for (std::thread& t : lavoratori_) t.join();
}

void LetturaAnticipata::leggi_(std::size_t i, Posto& posto) {
  try {
    const Media& m = media_[i];
    const bool apri = m.sorgente < da_aprire_.size() && da_aprire_[m.sorgente];
    posto.letti =
        leggi_metadati(m.file, sidecar_, condiviso_ ? &blocco_sidecar_ : nullptr, apri, &dettagli_);
  } catch (...) {
    posto.errore = std::current_exception();
  }
}

void LetturaAnticipata::lavora_() {
  std::unique_lock<std::mutex> l(blocco_);
  for (;;) {
    ++fermi_;
    lavoro_.wait(l, [&] {
      return fine_ || (prossimo_ < media_.size() && prossimo_ < richiesto_ + FINESTRA);
    });
    --fermi_;
    if (fine_) return;
    leggi_prossimo_(l);
  }
}

void LetturaAnticipata::leggi_prossimo_(std::unique_lock<std::mutex>& l) {
  const std::size_t i = prossimo_++;
  // The place may still be held by a file the run passed over, whose
  // reader is still at work: it finds the place taken and drops its answer.
  posti_[i % FINESTRA].indice = i;
  posti_[i % FINESTRA].pronto = false;
  l.unlock();
  Posto letto;
  leggi_(i, letto);
  l.lock();
  Posto& posto = posti_[i % FINESTRA];
  if (posto.indice != i) return;
  posto.letti = std::move(letto.letti);
  posto.errore = std::move(letto.errore);
  posto.pronto = true;
  if (atteso_ == i) pronto_.notify_one();
}

Metadati LetturaAnticipata::prendi(std::size_t i) {
  std::unique_lock<std::mutex> l(blocco_);
  // Wakes the workers waiting for room in the window once half of it is free,
  // so that each wake-up is worth many files, not one.
  const auto avanti = [&] {
    if (fermi_ > 0 && prossimo_ < media_.size() &&
        prossimo_ + FINESTRA / 2 <= richiesto_ + FINESTRA)
      lavoro_.notify_all();
  };
  richiesto_ = std::max(richiesto_, i);
  if (prossimo_ <= i) {
    // No one has started it: read it here, and let the workers go on after it.
    prossimo_ = i + 1;
    richiesto_ = i + 1;
    avanti();
    l.unlock();
    Posto posto;
    leggi_(i, posto);
    if (posto.errore) std::rethrow_exception(posto.errore);
    return std::move(posto.letti);
  }
  Posto& posto = posti_[i % FINESTRA];
  while (!(posto.indice == i && posto.pronto)) {
    if (prossimo_ < media_.size() && prossimo_ < richiesto_ + FINESTRA) {
      // Rather than sleep until a worker is done with it, read the next file
      // no one has started, as a worker would: when the readers are the
      // slower side, this thread is one more of them, and waking it for each
      // file would cost more than the wait.
      leggi_prossimo_(l);
      continue;
    }
    avanti();
    atteso_ = i;
    pronto_.wait(l, [&] { return posto.indice == i && posto.pronto; });
    atteso_ = static_cast<std::size_t>(-1);
  }
  richiesto_ = i + 1;
  avanti();
  Metadati letti = std::move(posto.letti);
  const std::exception_ptr errore = std::move(posto.errore);
  posto.errore = nullptr;
  l.unlock();
  if (errore) std::rethrow_exception(errore);
  return letti;
}

}  // namespace kivora
