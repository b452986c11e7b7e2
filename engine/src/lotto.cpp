#include "kivora/lotto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "kivora/registro.hpp"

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

void Passo::fallito(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    if (e_disco_pieno(se)) {
      disco_pieno = true;
    } else {
      errori.push_back(messaggio_errore(se));
    }
  } catch (const std::exception& ex) {
    errori.push_back(messaggio_errore(ex));
  }
  azione = {};
  fatto = false;
  copia.reset();  // removes the partial file
}

Lotto::Lotto(Registro& registro, std::function<void(Passo&)> ritira, Limiti limiti)
    : registro_(registro), ritira_(std::move(ritira)), limiti_(limiti) {}

bool Lotto::scaduto() const {
  return fila_.size() >= limiti_.file || byte_ >= limiti_.byte ||
         std::chrono::steady_clock::now() - inizio_ >= limiti_.tempo;
}

void Lotto::invia(Passo p) {
  if (finito_) return;
  const bool da_posare = !p.azione.empty();
  const bool pieno = p.disco_pieno;
  if (!da_posare && !pieno && fila_.empty()) {
    ritira_(p);
    return;
  }
  if (fila_.empty()) inizio_ = std::chrono::steady_clock::now();
  if (da_posare) {
    nomi_.insert(p.dove.native());
    dimensioni_.insert(p.dim);
    if (p.copia) byte_ += p.dim;
  }
  fila_.push_back(std::move(p));
  if (pieno || scaduto()) svuota();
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

// Step 2.
std::size_t Lotto::scrivi_dati(std::size_t limite) {
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila_[k];
    if (!p.copia) continue;
    try {
      p.copia->scrivi_su_disco();
    } catch (const std::exception&) {
      p.fallito(std::current_exception());
      if (p.disco_pieno) return k;
    }
  }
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
        p.togli_origine = p.azione != "COPIED";
      } else {
        try {
          rinomina_senza_sostituire(p.file, p.dove);
        } catch (const std::system_error& e) {
          // A folder of the source that lies on another disk.
          if (e.code().value() != EXDEV) throw;
          copia_file(p.file, p.dove);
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
  std::exception_ptr fallita;
  Fd fd(::open(cartelle.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) {
    fallita = std::make_exception_ptr(std::system_error(
        errno, std::generic_category(), "cannot flush '" + cartelle.front().string() + "'"));
  }
  for (std::size_t k = 0; k < limite; ++k) {
    Passo& p = fila_[k];
    if (!p.togli_origine) continue;
    if (fallita) {
      // The copy's name may not survive a crash: the source stays, the copy
      // goes (the undo takes the row for a file that never left).
      std::ignore = ::unlink(p.dove.c_str());
      p.fallito(fallita);
    } else if (::unlink(p.file.c_str()) != 0) {
      // The system will not let the original go (an immutable file; its
      // folder was writable when checked): while the original stands, the
      // copy goes again, so the file is in one place, where the undo finds
      // it home. Should the original have gone after all, the copy stays.
      const int codice = errno;
      struct stat st;
      if (::lstat(p.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::ignore = ::unlink(p.dove.c_str());
      }
      const fs::path file(p.file);
      const fs::path cartella = file.has_parent_path() ? file.parent_path() : fs::path(".");
      p.fallito(std::make_exception_ptr(
          std::system_error(codice, std::generic_category(),
                            "cannot move files out of the folder '" + cartella.string() + "'")));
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
  byte_ = 0;
}

}  // namespace kivora
