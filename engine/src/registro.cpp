#include "kivora/registro.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "kivora/blocco.hpp"
#include "kivora/csv.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

namespace {

constexpr std::array<std::string_view, 5> INTESTAZIONE = {"when", "action", "from", "to",
                                                          "identical_to"};

[[noreturn]] void errore_sistema(int codice, const std::string& cosa) {
  throw std::system_error(codice, std::generic_category(), cosa);
}

// Writes all of `dati`; the errno of the failure, or 0.
int scrivi_tutto(int fd, std::string_view dati) {
  while (!dati.empty()) {
    const ssize_t n = ::write(fd, dati.data(), dati.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    dati.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string ora_locale(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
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
  fd = Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

// Reads the whole of `fd` from its start. The errno on failure.
int leggi_tutto(int fd, std::string& testo) {
  testo.clear();
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(testo.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    testo.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// One row of the log as the undo sees it: the row as it will be written back,
// and the fields of an entry that may be put back.
struct Voce {
  std::string testo;
  std::vector<std::string> campi;  // only for MOVED / DUPLICATE rows of five fields
  bool rimessa = false;
  bool copia = false;  // a COPIED row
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
  const auto f = componenti(figlio);
  const auto c = componenti(cartella);
  if (f.size() <= c.size()) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (f[i] != c[i]) return false;
  }
  return true;
}

bool uguale_o_dentro(const fs::path& figlio, const fs::path& cartella) {
  return componenti(figlio) == componenti(cartella) || dentro(figlio, cartella);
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
  fs::path ultima_creata;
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
  if (dentro(normale(a), dest.normale)) return {a, da};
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

bool esiste_qualcosa(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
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
  std::vector<char> da(BLOCCO);
  std::vector<char> db(BLOCCO);
  for (off_t pos = 0; pos < sa.st_size;) {
    const ssize_t na = ::pread(fa.get(), da.data(), BLOCCO, pos);
    if (na < 0 && errno == EINTR) continue;
    if (na <= 0) return false;
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n =
          ::pread(fb.get(), db.data() + nb, static_cast<std::size_t>(na - nb), pos + nb);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      nb += n;
    }
    if (std::memcmp(da.data(), db.data(), static_cast<std::size_t>(na)) != 0) return false;
    pos += na;
  }
  return true;
}

// A move cut short left the file at both places: the copy at `ora` goes when
// `indietro` holds the same bytes under another name. Never when the two
// paths lead to one directory entry (a link in the way), which would delete
// the only copy.
bool togli_copia(const fs::path& ora, const fs::path& indietro) {
  if (!file_regolare(ora)) return false;
  struct stat st;
  if (::stat(indietro.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  const fs::path vera_ora = fs::canonical(ora, ec);
  if (ec) return false;
  const fs::path vera_indietro = fs::canonical(indietro, ec);
  if (ec || vera_ora == vera_indietro) return false;
  if (!stessi_byte(ora, indietro)) return false;
  return ::unlink(ora.c_str()) == 0;
}

// Puts one entry's file back. Empty when it did, else why the entry fails.
std::string rimetti(const std::vector<std::string>& campi, Destinazione& dest) {
  const std::string& da_testo = campi[2];
  const std::string& a_testo = campi[3];
  // A NUL would cut the path short at the system call, naming another file.
  if (da_testo.empty() || a_testo.empty() || da_testo.find('\0') != std::string::npos ||
      a_testo.find('\0') != std::string::npos) {
    return "the entry does not name both places";
  }
  const Posti posti = ricolloca(fs::path(da_testo), fs::path(a_testo), dest);
  const fs::path& indietro = posti.indietro;

  // Only files of the tree this undo was given go back; the move works on the
  // normal form, so ".." cannot lead out of it either.
  const fs::path ora = normale(posti.ora);
  if (!dentro(ora, dest.normale) || ora == dest.normale / FILE_REGISTRO) {
    return "it lies outside the destination";
  }
  struct stat st;
  if (::lstat(ora.c_str(), &st) != 0) {
    // Never left (its row was written before the move, which did not happen),
    // or put back by an undo that was cut short: already home.
    if (errno == ENOENT && file_regolare(indietro)) return {};
    return "it is no longer in the destination";
  }
  if (S_ISDIR(st.st_mode)) return "a folder stands in its place";
  if (ora.parent_path() != dest.ultima_cartella) {
    std::error_code ec;
    const fs::path cartella_reale = fs::canonical(ora.parent_path(), ec);
    dest.ultima_cartella = ora.parent_path();
    dest.ultima_dentro = !ec && uguale_o_dentro(cartella_reale, dest.reale);
  }
  if (!dest.ultima_dentro) return "it lies outside the destination";

  if (esiste_qualcosa(indietro)) {
    if (togli_copia(ora, indietro)) return {};
    return "another file stands at its old place " + indietro.string();
  }
  if (indietro.has_parent_path() && indietro.parent_path() != dest.ultima_creata) {
    fs::create_directories(indietro.parent_path());
    dest.ultima_creata = indietro.parent_path();
  }
  sposta_file(ora, indietro);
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
    if (::fchmod(nuovo.fd(), modo) != 0) errore_sistema(errno, "cannot set permissions");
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

// Removes every empty folder below `cartella`, deepest first, without entering
// links; `cartella` itself stays.
void rimuovi_cartelle_vuote(const fs::path& cartella) {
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
  for (auto it = trovate.rbegin(); it != trovate.rend(); ++it) std::ignore = ::rmdir(it->c_str());
}

}  // namespace

Registro::~Registro() { chiudi(); }

void Registro::apri(const fs::path& destinazione) {
  chiudi();
  const fs::path file = destinazione / FILE_REGISTRO;
  Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  const bool creato = fd.get() >= 0;
  if (!creato && errno == EEXIST) fd = Fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) errore_sistema(errno, "cannot open the move log " + file.string());

  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    errore_sistema(errno, "cannot open the move log " + file.string());
  if (!S_ISREG(st.st_mode)) errore_sistema(EINVAL, "the move log is not a file: " + file.string());

  std::string inizio;
  fine_ = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size == 0) {
    // Also a log left empty by a failed first run: its first entry must not
    // be taken for the header.
    csv::scrivi_riga(inizio, std::span<const std::string_view>(INTESTAZIONE));
  } else {
    CercaCoda coda;
    std::vector<char> buffer(1 << 18);
    for (std::uint64_t letti = 0; letti < fine_;) {
      const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(letti));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) errore_sistema(errno, "cannot read the move log " + file.string());
      if (n == 0) break;
      coda.consuma(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      letti += static_cast<std::uint64_t>(n);
    }
    const CercaCoda::Riparazione r = coda.riparazione();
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
  fd_ = fd.rilascia();
}

void Registro::accoda(std::string_view azione, const fs::path& da, const fs::path& a,
                      const fs::path& identico_a) {
  if (fd_ < 0) return;
  const std::string quando = ora_locale(orologio());
  csv::scrivi_riga(in_coda_, {quando, azione, da.native(), a.native(), identico_a.native()});
}

void Registro::scrivi() {
  if (fd_ < 0 || in_coda_.empty()) return;
  std::string righe = std::move(in_coda_);
  in_coda_.clear();
  int e = scrivi_tutto(fd_, righe);
  if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
  if (e != 0) {
    // A torn row would run into the next one, and rows that may not be on the
    // disk must not stand for actions that will not happen: cut the log back
    // to its last complete row.
    while (::ftruncate(fd_, static_cast<off_t>(fine_)) != 0 && errno == EINTR) {
    }
    errore_sistema(e, "cannot write to the move log " + percorso_.string());
  }
  fine_ += righe.size();
}

void Registro::annota(std::string_view azione, const fs::path& da, const fs::path& a,
                      const fs::path& identico_a) {
  accoda(azione, da, a, identico_a);
  scrivi();
}

void Registro::chiudi() noexcept {
  if (fd_ < 0) return;
  in_coda_.clear();
  std::ignore = ::close(fd_);  // every row written was already flushed
  fd_ = -1;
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

std::pair<std::size_t, std::size_t> annulla(const fs::path& destinazione, MancatiAnnulla* mancati) {
  const fs::path registro = destinazione / FILE_REGISTRO;

  Fd fd(-1);
  struct stat st;
  if (const int e = apri_in_lettura(registro, fd, st)) {
    if (e == ENOENT || e == ENOTDIR) {
      throw KivoraError("No KIVORA log found in " + destinazione.string());
    }
    errore_sistema(e, "cannot read the move log " + registro.string());
  }
  BloccoDestinazione blocco;
  blocco.prendi(destinazione);

  std::string testo;
  if (const int e = leggi_tutto(fd.get(), testo)) {
    errore_sistema(e, "cannot read the move log " + registro.string());
  }
  fd = Fd(-1);
  CercaCoda coda;
  coda.consuma(testo);
  const CercaCoda::Riparazione r = coda.riparazione();
  if (r.taglia || !r.aggiungi.empty()) {
    // Mended on disk too, so that the next run appends readable rows.
    Fd scrittura(::open(registro.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    int e = scrittura ? 0 : errno;
    if (e == 0 && r.taglia &&
        ::ftruncate(scrittura.get(), static_cast<off_t>(coda.completa())) != 0)
      e = errno;
    if (e == 0) e = scrivi_tutto(scrittura.get(), r.aggiungi);
    if (e != 0) errore_sistema(e, "cannot repair the move log " + registro.string());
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
  testo = std::string();
  auto& voci = lettura.voci;
  if (voci.empty()) throw KivoraError("The log is empty.");

  Destinazione dest;
  dest.normale = normale(destinazione);
  dest.reale = fs::canonical(destinazione);

  std::size_t rimessi = 0;
  std::size_t falliti = 0;
  for (std::size_t i = voci.size(); i-- > 1;) {
    Voce& v = voci[i];
    if (v.campi.empty()) {
      if (mancati != nullptr && v.copia) ++mancati->copie;
      continue;
    }
    std::string perche;
    try {
      perche = rimetti(v.campi, dest);
    } catch (const fs::filesystem_error& e) {
      perche = e.code().message();
      if (!e.path1().empty()) perche += ": '" + e.path1().string() + "'";
    } catch (const std::exception& e) {
      perche = e.what();
    }
    if (perche.empty()) {
      v.rimessa = true;
      ++rimessi;
    } else {
      ++falliti;
      if (mancati != nullptr) mancati->voci.emplace_back(v.campi[3], std::move(perche));
    }
  }

  if (rimessi > 0) {
    // The files put back are on the disk under their old names before the
    // rows that would move them again are dropped.
    for (const fs::path& cartella : dest.cartelle_toccate) {
      try {
        sincronizza_cartella(cartella);
      } catch (const std::system_error&) {
      }
    }
    for (const Voce& v : voci) {
      if (!v.rimessa) testo += v.testo;
    }
    riscrivi(registro, testo, st.st_mode & 07777, rimessi);
  }
  rimuovi_cartelle_vuote(destinazione);
  return {rimessi, falliti};
}

}  // namespace kivora
