/*
 * Tests ahead of a run whether files can leave their folders and be placed under a destination,
 * without moving anything. Building a Verifica finds the nearest existing ancestor of the
 * destination and reads the disk's block size and limits from it. Each call to `file` then throws
 * at the first obstacle it meets for that file, or adds the space its copy needs to a running
 * total. `avvisi` and `note` report on the destination as a whole and read that total, so they
 * belong after the last `file` call.
 */
#include "kivora/verifica.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"

namespace kivora {

namespace {

// 0 when the folder lets this process add and remove names in it, else the
// errno. The kernel's own test, so read-only mounts, ACLs and root count.
int diritti_di_scrittura(const fs::path& cartella) {
  return piattaforma::diritto_di_scrittura(cartella, true);
}

bool e_cartella(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the text at once, since strerror may reuse its buffer on the next call.
std::string perche(int e) { return std::strerror(e); }

}  // namespace

// Climbs towards the root while the path is missing: with only /data present, /data/x/y gives
// /data. An error other than ENOENT stops the climb where it is. Because lstat does not follow
// links, a dangling link counts as existing, and `e_cartella` later rejects it.
fs::path esistente(const fs::path& p) {
  std::error_code ec;
  fs::path q = fs::absolute(p, ec);
  if (ec) q = p;
  struct stat st;
  while (::lstat(q.c_str(), &st) != 0 && errno == ENOENT && q.has_relative_path()) {
    q = q.parent_path();
  }
  return q;
}

// Builds the error and leaves the throw to the caller. `ostacolo_di` recognises the start of this
// text, so a change of wording here must be made there too.
std::system_error non_lascia_andare(int codice, const fs::path& file) {
  const fs::path cartella = file.has_parent_path() ? file.parent_path() : fs::path(".");
  return std::system_error(codice, std::generic_category(),
                           "cannot move files out of the folder '" + cartella.string() + "'");
}

void puo_togliere(const fs::path& file) {
  const fs::path cartella = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int e = diritti_di_scrittura(cartella);
  if (e == 0) {
    // In a sticky folder (a shared /tmp) only the owner of a file, or of the
    // folder, may remove it.
    struct stat sc;
    struct stat sf;
    const auto io = piattaforma::utente_effettivo();
    // Root is exempt from the sticky rule. The file is read with lstat because removing a link
    // depends on who owns the link, not its target.
    if (io != 0 && ::stat(cartella.c_str(), &sc) == 0 && (sc.st_mode & S_ISVTX) != 0 &&
        ::lstat(file.c_str(), &sf) == 0 && sc.st_uid != io && sf.st_uid != io) {
      e = EPERM;
    }
  }
  // Other failures (a folder that vanished) are the move's own to report.
  if (e == EACCES || e == EROFS || e == EPERM) throw non_lascia_andare(e, file);
}

Ostacolo ostacolo_di(std::string_view messaggio) {
  // The prefixes of the messages `non_lascia_andare` and `file` give.
  if (messaggio.starts_with("cannot move files out of the folder '")) {
    return Ostacolo::non_si_sposta;
  }
  if (messaggio.starts_with("cannot open '")) return Ostacolo::non_si_apre;
  return Ostacolo::altro;
}

// Units are decimal and halves round up: 1,499 gives "1 KB" and 1,500 gives "2 KB".
std::string byte_leggibili(std::uint64_t n) {
  const auto d = static_cast<double>(n);
  if (n >= 1'000'000'000) return fmt::format("{:.1f} GB", d / 1e9);
  if (n >= 1'000'000) return std::to_string(std::llround(d / 1e6)) + " MB";
  if (n >= 1'000) return std::to_string(std::llround(d / 1e3)) + " KB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// A total of zero means the disk gave no figures, so a free count of zero counts as a full disk
// only when the total is nonzero.
std::optional<std::uint64_t> spazio_libero(const piattaforma::SpazioDisco& spazio) {
  if (spazio.totale == 0) return std::nullopt;
  return spazio.libero;
}

// `esistente_` is computed from the member because the parameter has already been moved from, so
// `destinazione_` must be declared before it.
Verifica::Verifica(fs::path destinazione)
    : destinazione_(std::move(destinazione)), esistente_(esistente(destinazione_)) {
  // A block size of zero is ignored because `file` divides by `blocco_`.
  if (const auto spazio = piattaforma::spazio_disco(esistente_); spazio && spazio->blocco > 0) {
    blocco_ = spazio->blocco;
  }
  limiti_ = limiti_disco(esistente_);
}

int Verifica::scrivibile_(const fs::path& cartella) {
  // The answer is remembered per folder path, so many files bound for one folder cost one check.
  // The initial 0 stays as the answer for folders not tested here.
  auto [it, nuova] = cartelle_.try_emplace(cartella.native(), 0);
  if (!nuova) return it->second;
  // Only folders that already stand inside the destination: the destination
  // itself, and what lies above it, are the run's as a whole (see `avvisi`).
  const fs::path c = esistente(cartella);
  if (dentro_cartella(c, fs::absolute(destinazione_))) {
    // ENOTDIR covers something other than a folder standing where one is needed.
    it->second = e_cartella(c) ? diritti_di_scrittura(c) : ENOTDIR;
  }
  return it->second;
}

void Verifica::file(const fs::path& file, const fs::path& dove, std::uint64_t dim, bool sposta,
                    bool da_copiare, std::optional<int> apertura) {
  if (sposta) puo_togliere(file);
  controlla_limiti(limiti_, dove, da_copiare ? dim : 0);
  if (da_copiare) {
    // A result passed in `apertura` is used as it is, even 0 for success, and the file is then not
    // tried again.
    if (const int e = apertura ? *apertura : errore_apertura(file)) {
      fallisci(e, "cannot open", file);
    }
  }
  if (const int e = scrivibile_(dove.parent_path())) {
    // Names the nearest existing ancestor, the one actually tested, as the target folder may not
    // be there yet.
    fallisci(e, "cannot write in the folder", esistente(dove.parent_path()));
  }
  // Rounds up to whole blocks: 5,000 bytes with 4,096-byte blocks add 8,192, and an empty file
  // adds 0. Coming last, it leaves out files that were refused above.
  if (da_copiare) necessari_ += (dim + blocco_ - 1) / blocco_ * blocco_;
}

// The first two problems return alone, since later checks need a writable folder; the log and
// space warnings can appear together.
std::vector<Avviso> Verifica::avvisi() const {
  std::vector<Avviso> a;
  const std::string dest = destinazione_.string();
  // True when `esistente` had no need to climb, which decides between the "is" and "cannot be
  // created" wordings.
  const bool esiste = fs::absolute(destinazione_) == esistente_;
  if (!e_cartella(esistente_)) {
    a.push_back({Avviso::Tipo::non_cartella,
                 esiste ? "The destination " + dest +
                              " is not a folder: the run would fail "
                              "before placing any file."
                        : "The destination " + dest + " cannot be created: " + esistente_.string() +
                              " is not a folder.",
                 esistente_, !esiste});
    return a;
  }
  if (const int e = diritti_di_scrittura(esistente_)) {
    a.push_back({Avviso::Tipo::non_scrivibile,
                 esiste ? "The destination " + dest + " cannot be written to (" + perche(e) +
                              "): the run would fail before placing any file."
                        : "The destination " + dest + " cannot be created: " + esistente_.string() +
                              " cannot be written to (" + perche(e) + ").",
                 esistente_, !esiste});
    return a;
  }
  const fs::path registro = destinazione_ / FILE_REGISTRO;
  struct stat st;
  if (esiste && ::stat(registro.c_str(), &st) == 0) {
    // EINVAL marks a log path that is not a regular file and selects its own wording below.
    int e = S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e == 0) e = piattaforma::diritto_di_scrittura(registro, false);
    if (e != 0) {
      a.push_back({Avviso::Tipo::registro,
                   "The move log " + registro.string() + " cannot be written to (" +
                       (e == EINVAL ? std::string("it is not a file") : perche(e)) +
                       "): the run would fail before placing any file.",
                   registro});
    }
  }
  // Free space is read at the time of this call, and only if something has to be copied.
  const auto spazio = necessari_ > 0 ? piattaforma::spazio_disco(esistente_) : std::nullopt;
  if (spazio && spazio_libero(*spazio)) {
    const std::uint64_t libero = *spazio_libero(*spazio);
    if (libero < necessari_) {
      a.push_back({Avviso::Tipo::spazio,
                   "Not enough space: the files to copy need " + byte_leggibili(necessari_) +
                       " on the destination's disk, which has " + byte_leggibili(libero) +
                       " free. The run would stop when the disk is full.",
                   esistente_, false, necessari_, libero});
    }
  }
  return a;
}

// True only when the disk answers but gives no total; a query that fails outright yields false.
bool Verifica::spazio_ignoto() const {
  if (necessari_ == 0 || !e_cartella(esistente_)) return false;
  const auto spazio = piattaforma::spazio_disco(esistente_);
  return spazio && !spazio_libero(*spazio);
}

std::vector<std::string> Verifica::note() const {
  if (!spazio_ignoto()) return {};
  return {
      "Free space unknown: the destination's disk does not tell how much room it has; the "
      "files to copy need " +
      byte_leggibili(necessari_) + "."};
}

}  // namespace kivora
