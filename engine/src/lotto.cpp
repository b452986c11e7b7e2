#include "kivora/lotto.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivora/registro.hpp"
#include "kivora/verifica.hpp"

namespace kivora {

bool e_disco_pieno(const std::system_error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c == std::errc::no_space_on_device ||
         c == std::error_condition(EDQUOT, std::generic_category());
}

std::string messaggio_errore(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string m = f->code().message();
    if (!f->path1().empty()) m += ": '" + f->path1().string() + "'";
    return m;
  }
  return e.what();
}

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
  azione = {};
  fatto = false;
  copiato = false;
  copia.reset();  // removes the partial file
}

Lotto::Lotto(Registro& registro, std::function<void(Passo&)> ritira, Limiti limiti)
    : registro_(registro), ritira_(std::move(ritira)), limiti_(limiti) {
  // Waiting copies hold their partial files open. The soft limit on open
  // files is raised towards the hard one (the process waits on descriptors
  // with poll, never select) for a whole batch; where it stays low, older
  // copies are closed early.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    const rlim_t voluto = static_cast<rlim_t>(limiti_.aperte) * 2 + 256;
    if (r.rlim_cur < voluto && r.rlim_cur < r.rlim_max) {
      rlimit nuovo = r;
      nuovo.rlim_cur = std::min(voluto, r.rlim_max);
      if (setrlimit(RLIMIT_NOFILE, &nuovo) == 0) r = nuovo;
    }
    limiti_.aperte = std::max<std::size_t>(
        1, std::min<std::size_t>(limiti_.aperte, static_cast<std::size_t>(r.rlim_cur / 2)));
  }
}

Lotto::~Lotto() { aspetta_anticipo(); }

namespace {

// Bytes of copies after which the disk is asked to start writing the batch.
constexpr std::uint64_t ANTICIPO = std::uint64_t{8} << 20;

}  // namespace

void Lotto::anticipa_flush() {
  if (dischi_.size() != 1 || byte_ < byte_anticipati_ + ANTICIPO) return;
  if (anticipo_.joinable()) {
    if (!anticipo_finito_.load()) return;
    aspetta_anticipo();
  }
  byte_anticipati_ = byte_;
  anticipo_finito_ = false;
  try {
    anticipo_ = std::thread([this, cartella = dischi_.front().cartella] {
      Fd fd(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd || ::syncfs(fd.get()) != 0) anticipo_errno_ = errno;
      anticipo_finito_ = true;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the batch's own flush does all the writing.
  }
}

void Lotto::aspetta_anticipo() {
  if (!anticipo_.joinable()) return;
  anticipo_.join();
  if (anticipo_errno_ != 0 && !dischi_.empty()) dischi_.front().errore = true;
  anticipo_errno_ = 0;
}

bool Lotto::scaduto() const {
  return fila_.size() >= limiti_.file || byte_ >= limiti_.byte ||
         std::chrono::steady_clock::now() - inizio_ >= limiti_.tempo;
}

namespace {

constexpr std::uint64_t GRANDE = std::uint64_t{1} << 20;

}  // namespace

void Lotto::invia(Passo p) {
  if (finito_) return;
  const bool da_posare = !p.azione.empty();
  bool pieno = p.disco_pieno;
  if (!da_posare && !pieno && fila_.empty()) {
    ritira_(p);
    return;
  }
  if (fila_.empty()) inizio_ = std::chrono::steady_clock::now();
  if (da_posare) {
    nomi_.insert(p.dove.native());
    dimensioni_.insert(p.dim);
    if (p.azione != "DUPLICATE") byte_da_posare_ += p.dim;
    if (p.copia) {
      byte_ += p.dim;
      ++aperte_;
      // A small copy is left to the batch's flush, which writes many at once;
      // a large one starts on its way to the disk now.
      if (p.dim >= GRANDE) p.copia->avvia_scrittura();
      const dev_t dev = p.copia->dispositivo();
      if (basta_syncfs(*p.copia) && std::none_of(dischi_.begin(), dischi_.end(),
                                                 [&](const Disco& d) { return d.dev == dev; })) {
        dischi_.push_back({dev, p.dove.parent_path(), false});
      }
    }
  }
  // A large copy is placed on its own, right away: those before it reach the
  // disk first, and it does not hold back the ones after it.
  const bool grande = p.copia && p.dim > limiti_.solo;
  fila_.push_back(std::move(p));
  if (aperte_ > limiti_.aperte && chiudi_le_prime()) pieno = true;
  anticipa_flush();
  if (pieno || grande || scaduto()) svuota();
}

// Waits for the oldest open copies and closes them (or flushes them, where a
// flush of their file system is not enough). True when one of them found the
// disk full.
bool Lotto::chiudi_le_prime() {
  for (; aperte_ > limiti_.aperte / 2 && prima_aperta_ < fila_.size(); ++prima_aperta_) {
    Passo& p = fila_[prima_aperta_];
    if (!p.copia || !p.copia->aperta()) continue;
    --aperte_;
    try {
      controlla_copia(p);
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
void Lotto::controlla_copia(Passo& p) {
  if (p.dati_scritti) return;
  if (!basta_syncfs(*p.copia)) {
    p.copia->scrivi_su_disco();
  } else {
    const dev_t dev = p.copia->dispositivo();
    try {
      p.copia->attendi_scrittura();
    } catch (...) {
      for (Disco& d : dischi_) {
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
  std::vector<char> ba(std::size_t{1} << 16);
  std::vector<char> bb(ba.size());
  for (std::uint64_t letti = 0; letti < dim;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ba.size(), dim - letti));
    const auto off = static_cast<off_t>(letti);
    if (::pread(fa.get(), ba.data(), n, off) != static_cast<ssize_t>(n) ||
        ::pread(fb.get(), bb.data(), n, off) != static_cast<ssize_t>(n)) {
      return true;
    }
    if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
    letti += n;
  }
  return true;
}

}  // namespace

bool Lotto::gemello_in_attesa(const fs::path& file, std::uint64_t dim) {
  if (dimensioni_.count(dim) == 0) return false;
  // Different photos differ in their first bytes: those are compared first.
  const std::optional<std::size_t> mia = testa_di(file, dim);
  if (!mia) return true;
  for (Passo& p : fila_) {
    if (p.azione.empty() || p.dim != dim) continue;
    if (!p.testa) p.testa = testa_di(p.file, dim);
    if ((!p.testa || *p.testa == *mia) && forse_uguali(file, p.file, dim)) return true;
  }
  return false;
}

// Step 1. Returns the index of the first file that must not go on (the size
// of the batch when all may).
std::size_t Lotto::scrivi_righe(std::size_t limite) {
  std::size_t prima = limite;
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila_[k];
    if (p.azione.empty()) continue;
    if (prima == limite) prima = k;
    registro_.accoda(p.azione, p.file, p.dove, p.identico);
  }
  if (prima == limite) return limite;
  try {
    registro_.scrivi();
    for (std::size_t k = prima; k < limite; ++k) fila_[k].riga_scritta = !fila_[k].azione.empty();
  } catch (const std::system_error& e) {
    // No action may happen without its row.
    const auto errore = std::current_exception();
    if (e_disco_pieno(e)) {
      fila_[prima].fallito(errore);
      return prima;
    }
    for (std::size_t k = prima; k < limite; ++k) {
      if (!fila_[k].azione.empty()) fila_[k].fallito(errore);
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
std::size_t Lotto::scrivi_dati(std::size_t limite) {
  auto ogni_copia = [&](auto&& fai) {
    for (std::size_t k = 0; k < limite; ++k) {
      Passo& p = fila_[k];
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
  aspetta_anticipo();
  // Where the file system's flush is not enough, each copy is flushed alone.
  ogni_copia([&](Passo& p) {
    if (!basta_syncfs(*p.copia)) controlla_copia(p);
  });
  // Elsewhere one flush writes them all, with their metadata.
  std::vector<std::exception_ptr> errori;
  for (const Disco& d : dischi_) {
    Fd fd(::open(d.cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    errori.emplace_back();
    if (!fd || ::syncfs(fd.get()) != 0) {
      errori.back() = std::make_exception_ptr(std::system_error(
          errno, std::generic_category(), "cannot flush '" + d.cartella.string() + "'"));
    }
  }
  // Then each copy is asked for its own write errors: the flush's error names
  // no file, and another program's flush may have taken it first.
  ogni_copia([&](Passo& p) { controlla_copia(p); });
  for (std::size_t n = 0; n < dischi_.size(); ++n) {
    const Disco& d = dischi_[n];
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
  ogni_copia([](Passo& p) { p.copia->chiudi(); });
  return limite;
}

// Step 3.
std::size_t Lotto::dai_nomi(std::size_t limite, std::vector<fs::path>& cartelle) {
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila_[k];
    if (p.azione.empty()) continue;
    try {
      if (p.copia) {
        p.copia->conferma();
        p.copia.reset();
        p.copiato = true;
        p.togli_origine = p.azione != "COPIED";
      } else {
        try {
          rinomina_senza_sostituire(p.file, p.dove);
        } catch (const std::system_error& e) {
          // A folder of the source that lies on another disk.
          if (e.code().value() != EXDEV) throw;
          copia_file(p.file, p.dove);
          p.copiato = true;
          p.togli_origine = true;
        }
      }
      p.fatto = true;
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
void Lotto::sincronizza_cartelle(std::size_t limite, const std::vector<fs::path>& cartelle) {
  if (cartelle.empty()) return;
  std::exception_ptr errore;
  auto syncfs_di = [&](const fs::path& cartella, dev_t* dev) {
    Fd fd(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd && dev != nullptr && ::fstat(fd.get(), &st) == 0) *dev = st.st_dev;
    if (!fd || ::syncfs(fd.get()) != 0) {
      errore = std::make_exception_ptr(std::system_error(
          errno, std::generic_category(), "cannot flush '" + cartella.string() + "'"));
    }
  };
  dev_t primo = 0;
  syncfs_di(cartelle.front(), &primo);
  // Copies on another file system (one mounted inside the destination).
  for (const Disco& d : dischi_) {
    if (d.dev != primo && !errore) syncfs_di(d.cartella, nullptr);
  }
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila_[k];
    if (!p.fatto) continue;
    if (errore && p.copiato) {
      // The copy's name may not survive a crash: it goes, and the source
      // stays (the undo takes a move's row for a file that never left). A
      // full disk here is this file's failure, not the end of the run.
      std::ignore = ::unlink(p.dove.c_str());
      p.fallito(errore, false);
    } else if (p.togli_origine && ::unlink(p.file.c_str()) != 0) {
      // The system will not let the original go (an immutable file; its
      // folder was writable when checked): while the original stands, the
      // copy goes again, so the file is in one place, where the undo finds
      // it home. Should the original have gone after all, the copy stays.
      const int codice = errno;
      struct stat st;
      if (::lstat(p.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::ignore = ::unlink(p.dove.c_str());
      }
      p.fallito(std::make_exception_ptr(non_lascia_andare(codice, fs::path(p.file))));
    }
  }
}

void Lotto::svuota() {
  if (fila_.empty()) return;
  std::size_t limite = fila_.size();
  for (std::size_t k = 0; k < limite; ++k) {
    if (fila_[k].disco_pieno) limite = k;
  }
  limite = scrivi_righe(limite);
  limite = scrivi_dati(limite);
  std::vector<fs::path> cartelle;
  limite = dai_nomi(limite, cartelle);
  sincronizza_cartelle(limite, cartelle);

  const std::size_t fine = std::min(limite + 1, fila_.size());
  for (std::size_t k = 0; k < fine; ++k) {
    Passo& p = fila_[k];
    if (k == limite) {
      p.disco_pieno = true;
      finito_ = true;
    } else if (!p.azione.empty() && p.azione != "DUPLICATE") {
      p.posato = true;
    }
    ritira_(p);
  }
  for (const Passo& p : fila_) {
    if (!p.dove.empty() && !(p.riga_scritta && !p.fatto)) nomi_.erase(p.dove.native());
  }
  fila_.clear();  // files after a full disk: never placed, their partial files go
  dimensioni_.clear();
  aspetta_anticipo();
  dischi_.clear();
  byte_ = 0;
  byte_anticipati_ = 0;
  byte_da_posare_ = 0;
  aperte_ = 0;
  prima_aperta_ = 0;
}

}  // namespace kivora
