#include "kivora/registro.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivora/album.hpp"
#include "kivora/blocco.hpp"
#include "kivora/csv.hpp"
#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

namespace {

constexpr std::array<std::string_view, 5> INTESTAZIONE = {"when", "action", "from", "to",
                                                          "identical_to"};

std::string ora_locale(std::time_t t) {
  const std::optional<std::tm> locale = piattaforma::ora_locale(t);
  if (!locale) return {};
  const std::tm& tm = *locale;
  char testo[64];
  std::snprintf(testo, sizeof testo, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return testo;
}

bool azione_annullabile(std::string_view azione) {
  return azione == "MOVED" || azione == "DUPLICATE";
}

// Looks for the first row whose second field is an undoable action, keeping no
// more of any field than that comparison needs.
struct Cercatore {
  static constexpr std::size_t MASSIMO = 9;  // length of "DUPLICATE"
  std::size_t campo = 0;
  std::string azione;
  bool troppo_lunga = false;
  bool trovato = false;

  void testo(std::string_view s) {
    if (campo != 1 || troppo_lunga) return;
    if (azione.size() + s.size() > MASSIMO) {
      troppo_lunga = true;
    } else {
      azione += s;
    }
  }
  void fine_campo() { ++campo; }
  bool fine_riga() {
    if (campo >= 2 && !troppo_lunga && azione_annullabile(azione)) {
      trovato = true;
      return false;
    }
    campo = 0;
    azione.clear();
    troppo_lunga = false;
    return true;
  }
};

// Opens the log for reading without blocking on something that is not a plain
// file (a FIFO would hang the caller). The errno on failure.
int apri_in_lettura(const fs::path& file, Fd& fd, struct stat& st) {
  // Never through a link: one could lead the repair, and the rewrite, to a
  // file outside the destination.
  fd = Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  return 0;
}

// Finds where the complete rows of a log end. A row is complete once its line
// end outside quotes has been read; whatever follows the last complete row
// was cut by a crash while it was being written (or edited by hand).
class CercaCoda {
 public:
  void consuma(std::string_view dati) {
    while (!dati.empty()) {
      const std::size_t a_capo = dati.find('\n');
      const std::size_t n = a_capo == std::string_view::npos ? dati.size() : a_capo + 1;
      lettore_.consuma(dati.substr(0, n));
      letti_ += n;
      if (a_capo != std::string_view::npos) {
        if (confini_.dopo_riga) {
          completa_ = letti_;
          a_capo_nella_coda_ = false;
        } else {
          a_capo_nella_coda_ = true;
        }
      }
      ultimo_ = dati[n - 1];
      dati.remove_prefix(n);
    }
  }

  // How the end of the log is mended so that rows written after it stay
  // readable. Call once, after the last byte.
  struct Riparazione {
    bool taglia = false;        // cut the log back to `completa`
    std::string_view aggiungi;  // or append this
  };
  Riparazione riparazione() {
    if (completa_ == letti_) return {};
    if (lettore_.fine()) {
      // Outside quotes: end the row, as its fields may still say something.
      return {false, ultimo_ == '\n' || ultimo_ == '\r' ? "" : "\r\n"};
    }
    // Inside an open quote. A fragment of one line is a row torn by a crash:
    // its action never began, as rows reach the disk before their actions.
    // Lines behind the quote may be rows of their own: close the quote, so
    // that no byte is lost and new rows are not swallowed.
    if (!a_capo_nella_coda_) return {true, ""};
    return {false, "\"\r\n"};
  }
  std::uint64_t completa() const { return completa_; }

 private:
  struct Confini {
    bool dopo_riga = true;
    void testo(std::string_view) { dopo_riga = false; }
    void fine_campo() { dopo_riga = false; }
    bool fine_riga() {
      dopo_riga = true;
      return true;
    }
  };
  Confini confini_;
  csv::Lettore<Confini> lettore_{confini_};
  std::uint64_t letti_ = 0;
  std::uint64_t completa_ = 0;
  bool a_capo_nella_coda_ = false;
  char ultimo_ = '\n';
};

constexpr const char* FILE_RECORD = "undo_records";

// The digest that names a row in the user's record: BLAKE2b of its exact text.
std::string impronta(std::string_view riga) {
  static const bool pronto = sodium_init() >= 0;
  (void)pronto;
  unsigned char h[16];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(riga.data()), riga.size(),
                     nullptr, 0);
  char testo[2 * sizeof h + 1];
  sodium_bin2hex(testo, sizeof testo, h, sizeof h);
  return testo;
}

// Opens the user's folder, made for this user alone when `crea` and missing;
// invalid when it is missing and not to be made. A link, or a folder of
// another user, is refused: whoever could write it could vouch for rows.
Fd apri_cartella_utente(bool crea) {
  const fs::path c = cartella_utente();
  if (crea && ::mkdir(c.c_str(), 0700) != 0 && errno != EEXIST) {
    errore_sistema(errno, "cannot create the folder " + c.string());
  }
  Fd fd(::open(c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (!crea && errno == ENOENT) return fd;
    errore_sistema(errno, "cannot open the folder " + c.string());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) errore_sistema(errno, "cannot open the folder " + c.string());
  if (st.st_uid != piattaforma::utente_effettivo())
    errore_sistema(EPERM, c.string() + " belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0) errore_sistema(EPERM, c.string() + " can be written by anyone");
  return fd;
}

struct Record {
  // 'V': a row written with its file's identity; 'L': a row of a log from
  // before the record, to be trusted by hand; 'D': a destination whose log
  // this user's runs have written, where unrecorded rows are strangers;
  // 'R': the run a row belongs to, a line of its own beside the row's 'V'
  // so that versions that know no runs still read the 'V' as before.
  char tipo = 'L';
  IdentitaMossa id;
  std::string corsa;  // 'R' lines, and a 'V' entry once its run is known
};

// A new name for the run that opens a log: random, as the clock may repeat
// and two hosts may share a destination.
std::string nuova_corsa() {
  static const bool pronto = sodium_init() >= 0;
  (void)pronto;
  unsigned char b[8];
  randombytes_buf(b, sizeof b);
  char testo[2 * sizeof b + 1];
  sodium_bin2hex(testo, sizeof testo, b, sizeof b);
  return testo;
}

// The digest that marks the destination `destinazione` in the record.
std::string impronta_destinazione(const fs::path& destinazione) {
  std::error_code ec;
  fs::path reale = fs::canonical(destinazione, ec);
  if (ec) reale = destinazione;
  return impronta("destination\n" + reale.native());
}

std::string riga_record(const std::string& impronta_riga, const IdentitaMossa* id,
                        char tipo = 'L') {
  if (id == nullptr) return std::string(1, tipo) + " " + impronta_riga + "\n";
  char numeri[200];
  std::snprintf(numeri, sizeof numeri, " %llu %llu %llu %lld %lld %llu %llu\n",
                static_cast<unsigned long long>(id->dispositivo),
                static_cast<unsigned long long>(id->inode),
                static_cast<unsigned long long>(id->dimensione),
                static_cast<long long>(id->secondi), static_cast<long long>(id->nanosecondi),
                static_cast<unsigned long long>(id->dispositivo_cartella),
                static_cast<unsigned long long>(id->inode_cartella));
  return "V " + impronta_riga + numeri;
}

// Reads one line of the record, without its line end; false for anything
// else (a line torn by a crash among them).
bool leggi_riga_record(const std::string& riga, std::string& impronta_riga, Record& r) {
  char h[33];
  unsigned long long dev, ino, dim, pdev, pino;
  long long sec, nsec;
  char fine;
  if (std::sscanf(riga.c_str(), "V %32[0-9a-f] %llu %llu %llu %lld %lld %llu %llu%c", h, &dev, &ino,
                  &dim, &sec, &nsec, &pdev, &pino, &fine) == 8) {
    r.tipo = 'V';
    r.id = {dev, ino, dim, sec, nsec, pdev, pino};
  } else if (std::sscanf(riga.c_str(), "L %32[0-9a-f]%c", h, &fine) == 1) {
    r.tipo = 'L';
  } else if (std::sscanf(riga.c_str(), "D %32[0-9a-f]%c", h, &fine) == 1) {
    r.tipo = 'D';
  } else if (char c[17];
             std::sscanf(riga.c_str(), "R %32[0-9a-f] %16[0-9a-f]%c", h, c, &fine) == 2) {
    r.tipo = 'R';
    r.corsa = c;
  } else {
    return false;
  }
  impronta_riga = h;
  return impronta_riga.size() == 32;
}

// The whole record, or nothing when there is none; `dir` is the user's folder.
std::string leggi_record_da(const Fd& dir) {
  Fd fd(::openat(dir.get(), FILE_RECORD, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    errore_sistema(errno, "cannot read the record of moves in " + cartella_utente().string());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errore_sistema(EINVAL,
                   "the record of moves in " + cartella_utente().string() + " is not a file");
  }
  std::string testo;
  if (const int e = leggi_tutto(fd.get(), testo)) {
    errore_sistema(e, "cannot read the record of moves in " + cartella_utente().string());
  }
  return testo;
}

// Calls `fai` for each complete line of `testo`, with its end.
template <typename Fai>
void ogni_riga(std::string_view testo, Fai&& fai) {
  for (std::size_t inizio = 0; inizio < testo.size();) {
    const std::size_t a_capo = testo.find('\n', inizio);
    if (a_capo == std::string_view::npos) return;
    fai(testo.substr(inizio, a_capo + 1 - inizio));
    inizio = a_capo + 1;
  }
}

// The record's entries for the digests `cercate`; a digest entered both as
// verified and as to be trusted is verified. A run's line only names the run
// of an entry found otherwise: it vouches for nothing.
std::unordered_map<std::string, Record> leggi_record(
    const std::unordered_set<std::string>& cercate) {
  std::unordered_map<std::string, Record> trovati;
  if (cercate.empty()) return trovati;
  const Fd dir = apri_cartella_utente(false);
  if (!dir) return trovati;
  std::unordered_map<std::string, std::string> corse;
  ogni_riga(leggi_record_da(dir), [&](std::string_view riga) {
    std::string h;
    Record r;
    if (!leggi_riga_record(std::string(riga.substr(0, riga.size() - 1)), h, r) ||
        cercate.count(h) == 0)
      return;
    if (r.tipo == 'R') {
      corse[h] = std::move(r.corsa);
      return;
    }
    auto [it, nuovo] = trovati.try_emplace(h, r);
    if (!nuovo && r.tipo == 'V') it->second = r;
  });
  for (auto& [h, corsa] : corse) {
    if (const auto it = trovati.find(h); it != trovati.end() && it->second.tipo == 'V') {
      it->second.corsa = std::move(corsa);
    }
  }
  return trovati;
}

// Appends `righe` to the record and flushes them, under the folder's lock
// (runs on other destinations may append at the same time).
void aggiungi_record(std::string_view righe) {
  const Fd dir = apri_cartella_utente(true);
  const std::string dove = (cartella_utente() / FILE_RECORD).string();
  if (const int e = piattaforma::blocca(dir.get())) {
    errore_sistema(e, "cannot lock " + cartella_utente().string());
  }
  Fd fd(::openat(dir.get(), FILE_RECORD, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (!fd) errore_sistema(errno, "cannot write the record of moves " + dove);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errore_sistema(EINVAL, "the record of moves " + dove + " is not a file");
  }
  std::string testo;
  char ultimo = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &ultimo, 1, st.st_size - 1) == 1 && ultimo != '\n') {
    testo = "\n";  // a line torn by a crash stays a line of its own
  }
  testo += righe;
  int e = scrivi_tutto(fd.get(), testo);
  if (e == 0) e = piattaforma::scarica_dati(fd.get());
  if (e == 0 && st.st_size == 0) e = piattaforma::scarica(dir.get());
  if (e != 0) {
    std::ignore = ::ftruncate(fd.get(), st.st_size);
    errore_sistema(e, "cannot write the record of moves " + dove);
  }
}

// Drops the entries of the digests `tolte` from the record. A record that
// cannot be rewritten keeps them: the rows they vouched for are gone from the
// log, and the files stay where the undo put them.
void togli_record(const std::unordered_set<std::string>& tolte) noexcept {
  if (tolte.empty()) return;
  try {
    const Fd dir = apri_cartella_utente(false);
    if (!dir || piattaforma::blocca(dir.get()) != 0) return;
    std::string resta;
    bool tolto = false;
    ogni_riga(leggi_record_da(dir), [&](std::string_view riga) {
      std::string h;
      Record r;
      if (leggi_riga_record(std::string(riga.substr(0, riga.size() - 1)), h, r) &&
          tolte.count(h) != 0) {
        tolto = true;
      } else {
        resta += riga;
      }
    });
    if (!tolto) return;
    const std::string nuovo = std::string(FILE_RECORD) + ".new";
    Fd fd(::openat(dir.get(), nuovo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (!fd) return;
    if (scrivi_tutto(fd.get(), resta) != 0 || piattaforma::scarica_dati(fd.get()) != 0 ||
        ::renameat(dir.get(), nuovo.c_str(), dir.get(), FILE_RECORD) != 0) {
      std::ignore = ::unlinkat(dir.get(), nuovo.c_str(), 0);
      return;
    }
    std::ignore = piattaforma::scarica(dir.get());
  } catch (...) {
  }
}

// The identity of `file`, which a move is about to take. Throws
// std::system_error when it cannot be read: such a move could never be
// undone. The folder's identity is only a help, and may be missing.
IdentitaMossa identita_mossa(const fs::path& file) {
  IdentitaMossa id;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    errore_sistema(errno, "cannot read what identifies '" + file.string() + "'");
  }
  id.dispositivo = st.st_dev;
  id.inode = st.st_ino;
  id.dimensione = static_cast<std::uint64_t>(st.st_size);
  id.secondi = st.st_mtim.tv_sec;
  id.nanosecondi = st.st_mtim.tv_nsec;
  const fs::path cartella = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (::stat(cartella.c_str(), &st) == 0) {
    id.dispositivo_cartella = st.st_dev;
    id.inode_cartella = st.st_ino;
  }
  return id;
}

// True when `st` is the regular file recorded as `id`: same size and
// modification time. Device and inode are not asked for: a destination copied
// elsewhere, or a move across disks, gives the file new ones. Within two
// seconds, as a copy onto a coarser file system keeps the time.
bool stesso_file(const IdentitaMossa& id, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != id.dimensione) return false;
  const std::int64_t a =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::int64_t b = id.secondi * 1'000'000'000 + id.nanosecondi;
  return (a > b ? a - b : b - a) < 2'000'000'000;
}

// One row of the log as the undo sees it: the row as it will be written back,
// and the fields of an entry that may be put back.
// How far an entry may be trusted.
enum class Fiducia {
  verificata,  // the user's record holds it, with its file's identity
  da_fidare,   // a log from before the record: only when the user says so
  estranea,    // the user's record holds other rows of this log, not this one
};

struct Voce {
  std::string testo;
  std::vector<std::string> campi;  // only for MOVED / DUPLICATE rows of five fields
  bool rimessa = false;
  bool copia = false;  // a COPIED row
  std::string impronta;
  Fiducia fiducia = Fiducia::estranea;
  IdentitaMossa id;   // when verified
  std::string corsa;  // the run that logged it; empty when unknown (an older log or record)
};

struct LetturaVoci {
  std::vector<Voce> voci;
  csv::Riga corrente;
  std::string campo;

  void testo(std::string_view s) { campo += s; }
  void fine_campo() {
    corrente.push_back(std::move(campo));
    campo.clear();
  }
  bool fine_riga() {
    Voce v;
    csv::scrivi_riga(v.testo, std::span<const std::string>(corrente));
    // The first row is the header, whatever it holds.
    if (!voci.empty() && corrente.size() == 5 && azione_annullabile(corrente[1])) {
      v.campi = std::move(corrente);
    } else {
      v.copia = !voci.empty() && corrente.size() >= 2 && corrente[1] == "COPIED";
    }
    voci.push_back(std::move(v));
    corrente.clear();
    return true;
  }
};

std::vector<fs::path> componenti(const fs::path& p) {
  std::vector<fs::path> c;
  for (const auto& parte : p) {
    if (!parte.empty()) c.push_back(parte);
  }
  return c;
}

// True when `figlio` lies strictly below `cartella`; both absolute and
// lexically normal.
bool dentro(const fs::path& figlio, const fs::path& cartella) {
  return dentro_cartella(figlio, cartella);
}

bool uguale_o_dentro(const fs::path& figlio, const fs::path& cartella) {
  return componenti(figlio) == componenti(cartella) || dentro_cartella(figlio, cartella);
}

fs::path normale(const fs::path& p) {
  fs::path n = fs::absolute(p).lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

struct Destinazione {
  fs::path normale;  // absolute, lexically normal, without a trailing separator
  fs::path reale;    // links resolved
  // Entries come in runs from one folder; what was learned about the last
  // folder saves its lookups for the next entry.
  fs::path ultima_cartella;
  bool ultima_dentro = false;
  std::set<fs::path> cartelle_toccate;  // folders that got a file back
};

struct Posti {
  fs::path ora;
  fs::path indietro;
};

// Where the file logged as moved from `da` to `a` is now, and where it goes
// back, when the destination folder was moved together with the folder around
// it. A destination that has not moved changes nothing.
Posti ricolloca(const fs::path& da, const fs::path& a, const Destinazione& dest) {
  if (a.is_absolute() && dentro(normale(a), dest.normale)) return {a, da};
  const fs::path nome = dest.normale.filename();
  const auto parti_a = componenti(a.lexically_normal());
  std::size_t i = 0;
  while (i < parti_a.size() && parti_a[i] != nome) ++i;
  if (nome.empty() || i == parti_a.size()) return {a, da};

  Posti posti{dest.normale, da};
  for (std::size_t j = i + 1; j < parti_a.size(); ++j) posti.ora /= parti_a[j];

  // `da` lay inside the logged destination's parent: the components before i.
  const auto parti_da = componenti(da.lexically_normal());
  bool nel_genitore =
      da.is_absolute() == a.is_absolute() && parti_da.size() > i && parti_da[i] != "..";
  for (std::size_t j = 0; nel_genitore && j < i; ++j) nel_genitore = parti_da[j] == parti_a[j];
  if (nel_genitore) {
    posti.indietro = dest.normale.parent_path();
    for (std::size_t j = i; j < parti_da.size(); ++j) posti.indietro /= parti_da[j];
  }
  return posti;
}

bool file_regolare(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the files `a` and `b` hold the same bytes.
bool stessi_byte(const fs::path& a, const fs::path& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat sa;
  struct stat sb;
  if (!fa || !fb || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  constexpr std::size_t BLOCCO = std::size_t{1} << 18;
  std::vector<unsigned char> buf(2 * BLOCCO);
  return confronta_aperti(fa.get(), fb.get(), static_cast<std::uint64_t>(sa.st_size), buf.data(),
                          BLOCCO) == Confronto::uguali;
}

// A move cut short left the file at both places: the copy at `ora` goes when
// `indietro` holds the same bytes under another name (and, for a verified
// entry, is the recorded file). Never when the two paths lead to one
// directory entry (a link in the way), which would delete the only copy.
bool togli_copia(const fs::path& ora, const fs::path& indietro, const IdentitaMossa* id) {
  if (!file_regolare(ora)) return false;
  struct stat st;
  if (::lstat(indietro.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (id != nullptr && !stesso_file(*id, st)) return false;
  std::error_code ec;
  const fs::path vera_ora = fs::canonical(ora, ec);
  if (ec) return false;
  const fs::path vera_indietro = fs::canonical(indietro, ec);
  if (ec || vera_ora == vera_indietro) return false;
  if (!stessi_byte(ora, indietro)) return false;
  return ::unlink(ora.c_str()) == 0;
}

// Opens the folder a file goes back into: the very folder it left, when the
// entry recorded it and it still stands (the links on its way led there when
// the run took the file); else a folder reached from the root without
// following any link, made where missing. Invalid, with `perche` set, when
// neither can be had.
Fd apri_cartella_indietro(const fs::path& cartella, const IdentitaMossa* id, std::string& perche) {
  struct stat st;
  if (id != nullptr && id->inode_cartella != 0) {
    Fd fd(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == id->dispositivo_cartella &&
        st.st_ino == id->inode_cartella) {
      return fd;
    }
  }
  Fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path fatta = "/";
  for (const fs::path& parte : cartella.relative_path()) {
    const std::string& nome = parte.native();
    if (nome.empty() || nome == ".") continue;
    fatta /= parte;
    const int flag = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd sotto(::openat(fd.get(), nome.c_str(), flag));
    if (!sotto && errno == ENOENT) {
      if (::mkdirat(fd.get(), nome.c_str(), 0777) != 0 && errno != EEXIST) {
        perche = "cannot create the folder " + fatta.string() + ": " + std::strerror(errno);
        return Fd(-1);
      }
      sotto = Fd(::openat(fd.get(), nome.c_str(), flag));
    }
    if (!sotto) {
      const int e = errno;
      if (::fstatat(fd.get(), nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        perche = "a link stands in the way of its old place at " + fatta.string();
      } else {
        perche = "cannot open the folder " + fatta.string() + ": " + std::strerror(e);
      }
      return Fd(-1);
    }
    fd = std::move(sotto);
  }
  return fd;
}

// Puts one entry's file back. Empty when it did, else why the entry fails.
std::string rimetti(const Voce& v, Destinazione& dest, bool fidati) {
  const std::string& da_testo = v.campi[2];
  const std::string& a_testo = v.campi[3];
  // A NUL would cut the path short at the system call, naming another file.
  if (da_testo.empty() || a_testo.empty() || da_testo.find('\0') != std::string::npos ||
      a_testo.find('\0') != std::string::npos) {
    return "the entry does not name both places";
  }
  if (v.fiducia == Fiducia::estranea) {
    return "no run of this user logged it (the entry was written by hand, by another program or "
           "on another account): it is not carried out";
  }
  if (v.fiducia == Fiducia::da_fidare && !fidati) {
    return "it cannot be verified: it was logged before moves were recorded";
  }
  const IdentitaMossa* id = v.fiducia == Fiducia::verificata ? &v.id : nullptr;
  const Posti posti = ricolloca(fs::path(da_testo), fs::path(a_testo), dest);
  // A relative path means something only from the folder the run started in,
  // which no one knows now: never the folder the undo happens to run in.
  if (!posti.ora.is_absolute()) {
    return "the log names its place by a path relative to an unknown folder";
  }
  const fs::path indietro = posti.indietro.lexically_normal();
  if (!posti.indietro.is_absolute() || !indietro.has_filename()) {
    return "the log names its old place by a path relative to an unknown folder";
  }

  // Only files of the tree this undo was given go back; the move works on the
  // normal form, so ".." cannot lead out of it either.
  const fs::path ora = normale(posti.ora);
  if (!dentro(ora, dest.normale) || ora == dest.normale / FILE_REGISTRO) {
    return "it lies outside the destination";
  }
  struct stat st;
  if (::lstat(ora.c_str(), &st) != 0) {
    // Never left (its row was written before the move, which did not happen),
    // or put back by an undo that was cut short: already home, when the file
    // there is provably the one the run logged.
    struct stat sti;
    if (errno == ENOENT && id != nullptr && ::lstat(indietro.c_str(), &sti) == 0 &&
        stesso_file(*id, sti)) {
      return {};
    }
    return "it is no longer in the destination";
  }
  if (S_ISDIR(st.st_mode)) return "a folder stands in its place";
  if (!S_ISREG(st.st_mode)) return "a link or a special file stands in its place";
  if (id != nullptr && !stesso_file(*id, st)) {
    return "the file in its place is not the one the run put there (its size or time differ)";
  }
  if (ora.parent_path() != dest.ultima_cartella) {
    std::error_code ec;
    const fs::path cartella_reale = fs::canonical(ora.parent_path(), ec);
    dest.ultima_cartella = ora.parent_path();
    dest.ultima_dentro = !ec && uguale_o_dentro(cartella_reale, dest.reale);
  }
  if (!dest.ultima_dentro) return "it lies outside the destination";

  std::string perche;
  const Fd cartella = apri_cartella_indietro(indietro.parent_path(), id, perche);
  if (!cartella) return perche;
  // Through the folder held open, so that no link put in its way meanwhile
  // leads the file elsewhere.
  const fs::path bersaglio =
      piattaforma::percorso_aperto(cartella.get(), indietro.filename()).value_or(indietro);
  // What stands at the old place counts only within that folder: a twin
  // reached through a link put in the way must not cost the copy.
  struct stat sti;
  if (::fstatat(cartella.get(), indietro.filename().c_str(), &sti, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    if (togli_copia(ora, bersaglio, id)) return {};
    return "another file stands at its old place " + indietro.string();
  }
  try {
    sposta_file(ora, bersaglio);
  } catch (const ErroreFile& e) {
    return e.what();  // a reason of its own, such as a photo changed meanwhile
  } catch (const std::system_error& e) {
    return e.code().message() + ": '" + indietro.string() + "'";
  }
  dest.cartelle_toccate.insert(indietro.parent_path());
  return {};
}

std::string file_rimessi(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " file was" : " files were");
}

// Replaces the log with `testo` through a file beside it, so that a crash
// leaves either the old log or the new one.
void riscrivi(const fs::path& registro, std::string_view testo, mode_t modo, std::size_t rimessi) {
  try {
    FileTemporaneo nuovo(registro, modo);
    if (::fchmod(nuovo.fd(), modo) != 0 && !permessi_rifiutati(errno)) {
      errore_sistema(errno, "cannot set permissions");
    }
    if (const int e = scrivi_tutto(nuovo.fd(), testo)) errore_sistema(e, "cannot write");
    nuovo.conferma(true);
  } catch (const std::system_error& e) {
    errore_sistema(e.code().value(), file_rimessi(rimessi) +
                                         " put back and stay where they are, but the log " +
                                         registro.string() + " could not be rewritten");
  }
  try {
    sincronizza_cartella(registro.parent_path());
  } catch (const std::system_error&) {
    // The new log is complete under its name; only its durability is unsure.
  }
}

// The partial files of the folder `cartella` when it holds nothing else.
std::vector<fs::path> soli_parziali(const fs::path& cartella) {
  std::vector<fs::path> parziali;
  std::error_code ec;
  for (fs::directory_iterator it(cartella, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code ec_tipo;
    if (!it->path().filename().native().ends_with(SUFFISSO_PARZIALE) ||
        it->symlink_status(ec_tipo).type() != fs::file_type::regular) {
      return {};
    }
    parziali.push_back(it->path());
  }
  if (ec) return {};
  return parziali;
}

// Removes every empty folder below `cartella`, deepest first, without entering
// links; `cartella` itself stays. A folder that holds only partial files left
// by a run that was stopped is emptied of them first when `bloccata` (the
// caller holds the lock of `cartella`), unless another run may be writing them.
void rimuovi_cartelle_vuote(const fs::path& cartella, bool bloccata) {
  std::vector<fs::path> trovate;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           cartella, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec_tipo;
    if (it->symlink_status(ec_tipo).type() == fs::file_type::directory) {
      trovate.push_back(it->path());
    }
  }
  // A walk lists a folder before what it holds, so backwards the contents come
  // first.
  for (auto it = trovate.rbegin(); it != trovate.rend(); ++it) {
    if (::rmdir(it->c_str()) == 0 || !bloccata || (errno != ENOTEMPTY && errno != EEXIST)) {
      continue;
    }
    const std::vector<fs::path> parziali = soli_parziali(*it);
    if (parziali.empty()) continue;
    ripulisci_parziali(cartella, parziali);
    std::ignore = ::rmdir(it->c_str());
  }
}

// The entries of a log as the undo reads them, with how far each may be
// trusted.
struct LogLetto {
  std::vector<Voce> voci;
  struct stat st {};
};

std::string errore_apertura(int e, const fs::path& registro) {
  if (e == ELOOP) return "the move log " + registro.string() + " is a link, which is refused";
  if (e == EINVAL) return "the move log " + registro.string() + " is not a file";
  return "cannot read the move log " + registro.string();
}

// Opens the log of `destinazione` for reading.
Fd apri_log(const fs::path& destinazione, struct stat& st) {
  const fs::path registro = destinazione / FILE_REGISTRO;
  Fd fd(-1);
  if (const int e = apri_in_lettura(registro, fd, st)) {
    if (e == ENOENT || e == ENOTDIR) {
      throw KivoraError("No KIVORA log found in " + destinazione.string());
    }
    errore_sistema(e, errore_apertura(e, registro));
  }
  return fd;
}

// Reads the log open as `fd`, mending a torn last row (on disk too when
// `ripara`), and weighs each entry against the user's record.
LogLetto leggi_log(const fs::path& registro, Fd fd, const struct stat& st, bool ripara) {
  std::string testo;
  if (const int e = leggi_tutto(fd.get(), testo)) {
    errore_sistema(e, "cannot read the move log " + registro.string());
  }
  fd = Fd(-1);
  CercaCoda coda;
  coda.consuma(testo);
  const CercaCoda::Riparazione r = coda.riparazione();
  if (r.taglia || !r.aggiungi.empty()) {
    if (ripara) {
      // Mended on disk too, so that the next run appends readable rows; only
      // the very file that was read, never through a link.
      Fd scrittura(::open(registro.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
      struct stat ss;
      int e = scrittura ? 0 : errno;
      if (e == 0 && (::fstat(scrittura.get(), &ss) != 0 || ss.st_dev != st.st_dev ||
                     ss.st_ino != st.st_ino)) {
        e = EINVAL;
      }
      if (e == 0 && r.taglia &&
          ::ftruncate(scrittura.get(), static_cast<off_t>(coda.completa())) != 0)
        e = errno;
      if (e == 0) e = scrivi_tutto(scrittura.get(), r.aggiungi);
      if (e != 0) errore_sistema(e, "cannot repair the move log " + registro.string());
    }
    if (r.taglia) testo.resize(coda.completa());
    testo += r.aggiungi;
  }
  LetturaVoci lettura;
  csv::Lettore lettore(lettura);
  lettore.consuma(testo);
  if (!lettore.fine()) {
    throw KivoraError("The log " + registro.string() +
                      " cannot be read: a quoted field is never closed.");
  }
  LogLetto log;
  log.voci = std::move(lettura.voci);
  log.st = st;
  if (log.voci.empty()) throw KivoraError("The log is empty.");

  std::unordered_set<std::string> cercate;
  for (Voce& v : log.voci) {
    if (v.campi.empty()) continue;
    v.impronta = impronta(v.testo);
    cercate.insert(v.impronta);
  }
  const std::string segno = impronta_destinazione(registro.parent_path());
  cercate.insert(segno);
  const auto record = leggi_record(cercate);
  // A log the record knows nothing of comes from before it; once this user's
  // runs have written to it, or the record holds any of its rows, the others
  // were not written by this user's runs.
  const Fiducia senza = record.empty() ? Fiducia::da_fidare : Fiducia::estranea;
  for (Voce& v : log.voci) {
    if (v.campi.empty()) continue;
    const auto it = record.find(v.impronta);
    if (it == record.end()) {
      v.fiducia = senza;
    } else if (it->second.tipo == 'V') {
      v.fiducia = Fiducia::verificata;
      v.id = it->second.id;
      v.corsa = it->second.corsa;
    } else {
      v.fiducia = Fiducia::da_fidare;
    }
  }
  return log;
}

// True for an entry an undo may carry out: a stranger's row never is.
bool da_contare(const Voce& v) { return !v.campi.empty() && v.fiducia != Fiducia::estranea; }

// The newest run of a log: the run of its last entry that names one (runs
// append their rows, and one run at a time holds the destination). Entries of
// no known run count as one run before all others; empty when that is the
// only one.
std::string corsa_ultima(const std::vector<Voce>& voci) {
  for (std::size_t i = voci.size(); i-- > 1;) {
    if (da_contare(voci[i]) && !voci[i].corsa.empty()) return voci[i].corsa;
  }
  return {};
}

Destinazione destinazione_di(const fs::path& destinazione) {
  Destinazione dest;
  dest.normale = normale(destinazione);
  dest.reale = fs::canonical(destinazione);
  return dest;
}

}  // namespace

fs::path cartella_utente() {
  std::string casa;
  if (const char* h = std::getenv("HOME"); h != nullptr) casa = h;
  if (casa.empty()) {
    if (const std::optional<fs::path> propria = piattaforma::cartella_casa()) casa = *propria;
  }
  if (casa.empty()) throw KivoraError("No home folder is known: moves cannot be recorded.");
  return fs::path(casa) / ".kivora";
}

Registro::~Registro() { chiudi(); }

void Registro::apri(const fs::path& destinazione) {
  chiudi();
  const fs::path file = destinazione / FILE_REGISTRO;
  // Never through a link (O_EXCL does not follow one either): a log linked
  // to a file elsewhere would have that file cut and written to.
  Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const bool creato = fd.get() >= 0;
  if (!creato && errno == EEXIST) {
    fd = Fd(::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (fd.get() < 0) {
    const int e = errno;
    errore_sistema(e, e == ELOOP ? "the move log " + file.string() +
                                       " is a link, which is refused; nothing was written"
                                 : "cannot open the move log " + file.string());
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    errore_sistema(errno, "cannot open the move log " + file.string());
  if (!S_ISREG(st.st_mode)) errore_sistema(EINVAL, "the move log is not a file: " + file.string());

  std::string inizio;
  std::unordered_set<std::string> vecchie;  // digests of the moves already logged
  fine_ = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size == 0) {
    // Also a log left empty by a failed first run: its first entry must not
    // be taken for the header.
    csv::scrivi_riga(inizio, std::span<const std::string_view>(INTESTAZIONE));
  } else {
    CercaCoda coda;
    LetturaVoci lettura;
    csv::Lettore lettore(lettura);
    std::vector<char> buffer(1 << 18);
    for (std::uint64_t letti = 0; letti < fine_;) {
      const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(letti));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) errore_sistema(errno, "cannot read the move log " + file.string());
      if (n == 0) break;
      const std::string_view parte(buffer.data(), static_cast<std::size_t>(n));
      coda.consuma(parte);
      lettore.consuma(parte);
      letti += static_cast<std::uint64_t>(n);
    }
    const CercaCoda::Riparazione r = coda.riparazione();
    for (const Voce& v : lettura.voci) {
      if (!v.campi.empty()) vecchie.insert(impronta(v.testo));
    }
    if (r.taglia) {
      if (::ftruncate(fd.get(), static_cast<off_t>(coda.completa())) != 0) {
        errore_sistema(errno, "cannot repair the move log " + file.string());
      }
      fine_ = coda.completa();
    }
    inizio = r.aggiungi;
  }
  if (const int e = scrivi_tutto(fd.get(), inizio)) {
    if (creato) {
      std::ignore = ::unlink(file.c_str());
    } else {
      std::ignore = ::ftruncate(fd.get(), static_cast<off_t>(fine_));
    }
    errore_sistema(e, "cannot write to the move log " + file.string());
  }
  fine_ += inizio.size();
  percorso_ = file;
  fd_ = std::move(fd);
  corsa_ = nuova_corsa();

  // The destination is marked as one this user's runs write to: from now on
  // a row the record does not hold is a stranger's. The moves of a log that
  // the record did not know (written before it) are entered first as rows
  // to be trusted by hand. A record that cannot be written fails the first
  // move instead (a copy needs none).
  try {
    const std::string segno = impronta_destinazione(destinazione);
    std::unordered_set<std::string> cercate = vecchie;
    cercate.insert(segno);
    const auto noti = leggi_record(cercate);
    if (noti.count(segno) == 0) {
      std::string righe;
      if (noti.empty()) {
        for (const std::string& h : vecchie) righe += riga_record(h, nullptr);
      }
      aggiungi_record(righe + riga_record(segno, nullptr, 'D'));
    }
  } catch (const std::exception&) {
  }
}

std::string_view testo_azione(Azione azione) {
  switch (azione) {
    case Azione::copiato:
      return "COPIED";
    case Azione::spostato:
      return "MOVED";
    case Azione::doppione:
      return "DUPLICATE";
  }
  return {};
}

void Registro::accoda(Azione azione, const fs::path& da, const fs::path& a,
                      const fs::path& identico_a) {
  if (!fd_) return;
  const std::string quando = ora_locale(orologio());
  std::optional<IdentitaMossa> id;
  if (azione != Azione::copiato) id = identita_mossa(da);
  const std::size_t inizio = in_coda_.size();
  csv::scrivi_riga(in_coda_,
                   {quando, testo_azione(azione), da.native(), a.native(), identico_a.native()});
  if (id) {
    const std::string h = impronta(std::string_view(in_coda_).substr(inizio));
    record_in_coda_ += riga_record(h, &*id);
    record_in_coda_ += "R " + h + " " + corsa_ + "\n";
  }
}

void Registro::scrivi() {
  if (!fd_ || in_coda_.empty()) return;
  std::string righe = std::move(in_coda_);
  in_coda_.clear();
  // The record first: a row that reaches the log without its entry could
  // never be undone, an entry without its row is never looked at.
  if (!record_in_coda_.empty()) {
    const std::string record = std::move(record_in_coda_);
    record_in_coda_.clear();
    aggiungi_record(record);
  }
  int e = scrivi_tutto(fd_.get(), righe);
  if (e == 0) e = piattaforma::scarica_dati(fd_.get());
  if (e != 0) {
    // A torn row would run into the next one, and rows that may not be on the
    // disk must not stand for actions that will not happen: cut the log back
    // to its last complete row.
    while (::ftruncate(fd_.get(), static_cast<off_t>(fine_)) != 0 && errno == EINTR) {
    }
    errore_sistema(e, "cannot write to the move log " + percorso_.string());
  }
  fine_ += righe.size();
}

void Registro::annota(Azione azione, const fs::path& da, const fs::path& a,
                      const fs::path& identico_a) {
  accoda(azione, da, a, identico_a);
  scrivi();
}

void Registro::chiudi() noexcept {
  if (!fd_) return;
  in_coda_.clear();
  record_in_coda_.clear();
  fd_ = Fd();  // every row written was already flushed: a failed close loses nothing
}

bool si_puo_annullare(const fs::path& destinazione) {
  try {
    Fd fd(-1);
    struct stat st;
    if (apri_in_lettura(destinazione / FILE_REGISTRO, fd, st) != 0) return false;
    Cercatore cercatore;
    csv::Lettore lettore(cercatore);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      if (!lettore.consuma(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return true;
      }
    }
    lettore.fine();
    return cercatore.trovato;
  } catch (...) {
    return false;
  }
}

std::vector<fs::path> cartelle_non_verificate(const fs::path& destinazione) {
  struct stat st;
  Fd fd = apri_log(destinazione, st);
  const LogLetto log = leggi_log(destinazione / FILE_REGISTRO, std::move(fd), st, false);
  const Destinazione dest = destinazione_di(destinazione);
  std::set<fs::path> cartelle;
  for (std::size_t i = 1; i < log.voci.size(); ++i) {
    const Voce& v = log.voci[i];
    if (v.campi.empty() || v.fiducia != Fiducia::da_fidare) continue;
    const Posti posti = ricolloca(fs::path(v.campi[2]), fs::path(v.campi[3]), dest);
    cartelle.insert(posti.indietro.lexically_normal().parent_path());
  }
  return {cartelle.begin(), cartelle.end()};
}

PianoAnnulla piano_annulla(const fs::path& destinazione) {
  struct stat st;
  Fd fd = apri_log(destinazione, st);
  const LogLetto log = leggi_log(destinazione / FILE_REGISTRO, std::move(fd), st, false);
  const Destinazione dest = destinazione_di(destinazione);
  const std::string ultima = corsa_ultima(log.voci);
  struct Insiemi {
    std::set<fs::path> cartelle;
    std::set<fs::path> non_verificate;
  };
  Insiemi tutte;
  Insiemi dell_ultima;
  PianoAnnulla piano;
  std::set<std::string> corse;
  bool senza_corsa = false;
  std::set<std::pair<std::string, std::string>> viste;  // a repeated row is one move
  const auto conta = [](PortataAnnulla& p, Insiemi& i, const Voce& v, const fs::path& cartella) {
    ++p.file;
    i.cartelle.insert(cartella);
    if (v.fiducia == Fiducia::da_fidare) i.non_verificate.insert(cartella);
  };
  for (std::size_t i = 1; i < log.voci.size(); ++i) {
    const Voce& v = log.voci[i];
    if (!da_contare(v) || !viste.emplace(v.campi[2], v.campi[3]).second) continue;
    const Posti posti = ricolloca(fs::path(v.campi[2]), fs::path(v.campi[3]), dest);
    const fs::path cartella = posti.indietro.lexically_normal().parent_path();
    conta(piano.tutte, tutte, v, cartella);
    if (v.corsa == ultima) conta(piano.ultima, dell_ultima, v, cartella);
    if (v.corsa.empty()) {
      senza_corsa = true;
    } else {
      corse.insert(v.corsa);
    }
  }
  piano.corse = corse.size() + (senza_corsa ? 1 : 0);
  const auto in_elenco = [](PortataAnnulla& p, const Insiemi& i) {
    p.cartelle.assign(i.cartelle.begin(), i.cartelle.end());
    p.non_verificate.assign(i.non_verificate.begin(), i.non_verificate.end());
  };
  in_elenco(piano.tutte, tutte);
  in_elenco(piano.ultima, dell_ultima);
  return piano;
}

std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione, MancatiAnnulla* mancati,
                                            bool fidati, bool solo_ultima) {
  const fs::path registro = destinazione / FILE_REGISTRO;
  struct stat st;
  Fd fd = apri_log(destinazione, st);
  BloccoDestinazione blocco;
  blocco.prendi(destinazione);
  if (mancati != nullptr && !blocco.nota().empty()) {
    mancati->note.push_back("KIVORA " + blocco.nota() + ".");
  }
  LogLetto log = leggi_log(registro, std::move(fd), st, true);
  auto& voci = log.voci;
  Destinazione dest = destinazione_di(destinazione);
  const std::string ultima = corsa_ultima(voci);

  std::size_t rimessi = 0;
  std::size_t falliti = 0;
  // A row repeated in the log stands for one move: once put back, its
  // repetitions go with it; once failed, they are not counted again.
  std::set<std::pair<std::string, std::string>> rimesse;
  std::set<std::pair<std::string, std::string>> fallite;
  std::unordered_set<std::string> tolte;
  for (std::size_t i = voci.size(); i-- > 1;) {
    Voce& v = voci[i];
    if (v.campi.empty()) {
      if (mancati != nullptr && v.copia) ++mancati->copie;
      continue;
    }
    // The earlier runs' rows stay as they are, counted neither way.
    if (solo_ultima && v.corsa != ultima) continue;
    std::pair<std::string, std::string> chiave{v.campi[2], v.campi[3]};
    if (rimesse.count(chiave) != 0) {
      v.rimessa = true;
      tolte.insert(v.impronta);
      continue;
    }
    std::string perche;
    try {
      perche = rimetti(v, dest, fidati);
    } catch (const fs::filesystem_error& e) {
      perche = e.code().message();
      if (!e.path1().empty()) perche += ": '" + e.path1().string() + "'";
    } catch (const std::exception& e) {
      perche = e.what();
    }
    if (perche.empty()) {
      v.rimessa = true;
      tolte.insert(v.impronta);
      ++rimessi;
      rimesse.insert(std::move(chiave));
    } else if (fallite.insert(std::move(chiave)).second) {
      ++falliti;
      if (mancati != nullptr) mancati->voci.emplace_back(v.campi[3], std::move(perche));
    }
  }

  if (!tolte.empty()) {
    // The files put back are on the disk under their old names before the
    // rows that would move them again are dropped.
    for (const fs::path& cartella : dest.cartelle_toccate) {
      try {
        sincronizza_cartella(cartella);
      } catch (const std::system_error&) {
      }
    }
    std::string testo;
    for (const Voce& v : voci) {
      if (!v.rimessa) testo += v.testo;
    }
    riscrivi(registro, testo, log.st.st_mode & 07777, rimessi);
    // Only once the rows are gone: an entry of the record without its row is
    // never looked at, a row without its entry could not be undone.
    togli_record(tolte);
    // The album list drops the entries whose files went back. A list that
    // cannot be rewritten keeps naming them, which misleads no file's undo.
    try {
      std::ignore = scrivi_album(destinazione, {});
    } catch (const std::system_error&) {
    }
  }
  rimuovi_cartelle_vuote(destinazione, blocco.preso());
  if (mancati != nullptr) {
    mancati->cartelle.assign(dest.cartelle_toccate.begin(), dest.cartelle_toccate.end());
  }
  return {rimessi, falliti};
}

}  // namespace kivora
