#include "kivora/riga_di_comando.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "kivora/album.hpp"
#include "kivora/luoghi.hpp"
#include "kivora/organizza.hpp"
#include "kivora/piattaforma.hpp"
#include "kivora/registro.hpp"
#include "kivora/resoconto.hpp"
#include "kivora/scoperta.hpp"
#include "kivora/verifica.hpp"
#include "kivora/versione.hpp"

namespace kivora {

namespace {

// Ctrl-C, logout and kill act like the window's Stop: the run ends before its
// next file, with its summary, and the exit status tells which signal came.
std::atomic<bool> fermati{false};
volatile sig_atomic_t segnale_ricevuto = 0;

extern "C" void ricevi_segnale(int segnale) {
  // A second Ctrl-C while the run winds down changes nothing: the file under
  // way still finishes or loses its partial file.
  if (segnale_ricevuto == 0) segnale_ricevuto = segnale;
  fermati.store(true);
}

// Catches the requests to stop from outside for its lifetime.
class SegnaliComeStop {
 public:
  SegnaliComeStop() {
    fermati.store(false);
    segnale_ricevuto = 0;
    arresto_.emplace(ricevi_segnale);
  }

 private:
  std::optional<piattaforma::ArrestoDaFuori> arresto_;
};

using Orologio = std::chrono::steady_clock;

// Exit status of --strict when something went wrong that a script must notice.
constexpr int USCITA_SEVERA = 3;
// Failures listed one by one in the summary; the rest are counted.
constexpr std::size_t FALLIMENTI_ELENCATI = 20;

struct Richiesta {
  std::vector<std::string> sorgenti;
  std::string destinazione;
  bool sposta = false;
  bool anteprima = false;
  std::string ordine = "data-luogo";
  std::string dettaglio = "citta";
  bool senza_luogo = false;
  bool senza_compagni = false;
  bool usa_data_file = false;
  bool ora_del_computer = false;
  bool annulla = false;
  bool fidati = false;
  bool solo_ultima = false;
  bool silenzioso = false;
  bool riassunto = false;
  bool severo = false;
  std::optional<std::size_t> file_per_lotto;
  std::string resoconto;
  bool con_cestino = false;
};

// The English values of --order and --detail, and the engine's own.
std::string valore_del_motore(const std::string& v) {
  if (v == "date-place") return "data-luogo";
  if (v == "place-date") return "luogo-data";
  if (v == "city") return "citta";
  if (v == "country") return "paese";
  if (v == "area") return "area";
  return v;
}

constexpr const char* FINE_AIUTO = R"(
While a run works, standard error shows its progress on one line when it is a
terminal (files done of the total, bytes, rate, time left); --quiet turns it
off. After every run, preview and undo, a summary in plain words follows there:
what was organized, the duplicates, the files without date or place, the files
left where they are (not photos or videos, hidden, in packages) by kind, every
failure with its reason, and whether the disk filled. It is shown when standard
error is a terminal (unless --quiet) and always with --summary. Standard output
holds the files per folder and the summary as JSON, whatever is shown. A real
run lists every file of the sources and what became of it in
_kivora_report.csv in --dest; a preview does so with --report FILE.

A preview checks what the real run will need without reading any file: each
file can be opened, in a move each file can leave its folder, the destination
can be written to and its disk has room. A file that would fail is listed in
"errori"; the other problems are written on standard error as warnings.

Undo puts back the files moved into --dest (copies are never undone) and lists
on standard error each one it could not put back, with the reason. It carries
out only the moves that this user's own runs recorded (in ~/.kivora); an entry
written by hand or by another program is listed and kept. A log written by an
earlier version cannot be verified: undo lists the folders it would put files
back into and changes nothing; --trust-log puts them back. Each run's moves are
known apart (moves logged before runs were recorded count as one earlier run):
--last-run puts back only the newest run's, and --undo --preview prints how
many files from how many runs an undo would put back, and into which folders,
changing nothing.

Exit status:
  0  the run, preview or undo ended (failed files are counted in the summary)
  1  the request could not run (a missing folder, no cities list, no log...)
  2  the command line is wrong
  3  with --strict only: a file failed, the disk filled, a preview foresaw a
     problem, or an undo left files behind
)";

void prepara(CLI::App& app, Richiesta& r) {
  app.add_option("--source", r.sorgenti,
                 "the folders (or .zip, .tgz, .tar archives) to organize, in this order")
      ->expected(1, CLI::detail::expected_max_vector_size);
  app.add_option("--dest", r.destinazione, "the destination folder")->required();
  app.add_flag("--move", r.sposta, "move the files instead of copying them");
  app.add_flag("--preview", r.anteprima, "only count what would be done, and check it can be");
  app.add_option("--order", r.ordine,
                 "place folder below the date (date-place) or above it (place-date); "
                 "data-luogo and luogo-data work too")
      ->check(CLI::IsMember({"date-place", "place-date", "data-luogo", "luogo-data"}))
      ->capture_default_str();
  app.add_option("--detail", r.dettaglio,
                 "place folders by city, by country, or by area (a suburb takes the name of "
                 "the city beside it); citta and paese work too")
      ->check(CLI::IsMember({"city", "country", "area", "citta", "paese"}))
      ->capture_default_str();
  app.add_flag("--no-place", r.senza_luogo, "no place folders");
  app.add_flag("--no-companions", r.senza_compagni,
               "leave sidecar files (.xmp, .aae, .thm) in the sources instead of carrying them "
               "beside their photos");
  app.add_flag("--use-file-date", r.usa_data_file,
               "date a file without any other date by its modification time");
  app.add_option("--report", r.resoconto,
                 "with --preview: write every file of the sources and what would become of it "
                 "(or why it stays) to this CSV file; a real run always writes it as " +
                     std::string(FILE_RESOCONTO) + " in --dest");
  app.add_flag("--include-trash", r.con_cestino,
               "organize what an export says was deleted (a Takeout trash folder or a "
               "\"trashed\" sidecar, iCloud's Recently Deleted or a deleted row) instead of "
               "leaving it in the source");
  app.add_flag("--computer-time", r.ora_del_computer,
               "date a sidecar's, a movie's or a file's instant by this computer's clock "
               "instead of the clock of the place the file was taken");
  app.add_flag("--undo", r.annulla, "put back the files moved into --dest");
  app.add_flag("--last-run", r.solo_ultima,
               "with --undo: put back only the files of the newest run, leaving earlier runs' "
               "moves in place");
  app.add_flag("--trust-log", r.fidati,
               "with --undo: also put back the entries of a log that cannot be verified (one "
               "written by an earlier version), after checking the folders it names");
  app.add_flag("--quiet", r.silenzioso,
               "no progress line, and no summary on standard error unless --summary");
  app.add_flag("--summary", r.riassunto,
               "write the summary in plain words on standard error even when it is not a "
               "terminal");
  app.add_flag("--strict", r.severo,
               "exit with status 3 when a file failed, the disk filled, a preview foresaw a "
               "problem or an undo left files behind");
  // For the tests and fault sweeps, whose small trees would otherwise fit in
  // one batch: no use to anyone else, so left out of --help.
  app.add_option("--file-per-lotto", r.file_per_lotto)->check(CLI::PositiveNumber)->group("");
  app.set_version_flag("--version", fmt::format("kivora-engine {}", VERSIONE),
                       "print the version and exit");
  app.footer(FINE_AIUTO);
}

int errore_di_uso(const CLI::App& app, std::string_view messaggio, std::ostream& err) {
  err << app.help() << messaggio << '\n';
  return 2;
}

// The summary as indented JSON: one item per line, ASCII only, and an invalid
// byte in a file name written as U+FFFD instead of failing.
std::string riepilogo(const Esito& e) {
  nlohmann::ordered_json j;
  j["totale"] = e.totale;
  j["esaminati"] = e.esaminati;
  j["interrotto"] = e.interrotto;
  j["simulazione"] = e.simulazione;
  j["sposta"] = e.sposta;
  j["conta"] = nlohmann::ordered_json::object();
  for (const auto& [nome, valore] : e.conta.voci()) j["conta"][nome] = valore;
  j["errori"] = nlohmann::ordered_json::array();
  for (const auto& [file, testo] : e.errori) j["errori"].push_back({file, testo});
  j["secondi"] = std::round(e.secondi * 1000) / 1000;
  j["lasciati_per_tipo"] = nlohmann::ordered_json::object();
  for (const auto& [tipo, quanti] : e.lasciati_per_tipo) j["lasciati_per_tipo"][tipo] = quanti;
  j["resoconto"] = e.resoconto;
  return j.dump(1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// `n` with commas between groups of three digits.
std::string numero(std::uint64_t n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
    s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

std::string file_(std::uint64_t n) { return numero(n) + (n == 1 ? " file" : " files"); }

std::string durata(double secondi) {
  const auto s = static_cast<std::uint64_t>(std::llround(std::max(secondi, 0.0)));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The progress line on a terminal: one line redrawn in place, at most ten
// times a second. A preview shows it only once it has taken a few seconds.
class Avanzamento {
 public:
  Avanzamento(std::ostream& err, bool anteprima, bool sposta)
      : err_(err), anteprima_(anteprima), sposta_(sposta) {}

  void operator()(std::string_view fase, std::size_t fatti, std::size_t totale) {
    const auto adesso = Orologio::now();
    if (fase == "scan") {
      inizio_ = adesso;
      if (!anteprima_) disegna("Looking for photos and videos...");
      return;
    }
    if (fase != "work") {
      if (!anteprima_) disegna("Looking at what the destination already holds...");
      return;
    }
    if (anteprima_ && adesso - inizio_ < std::chrono::seconds(2)) return;
    if (!primo_) primo_ = {adesso, fatti > 0 ? fatti - 1 : 0, byte.load()};
    if (disegnato_ && fatti != totale && adesso - ultimo_ < std::chrono::milliseconds(100)) return;

    const double trascorsi = std::chrono::duration<double>(adesso - primo_->quando).count();
    const std::uint64_t b = byte.load();
    std::string riga = fmt::format("{} of {}", numero(fatti), file_(totale));
    riga += fmt::format(", {} {}", byte_leggibili(b),
                        anteprima_ ? "to copy" : (sposta_ ? "moved" : "copied"));
    const std::size_t nuovi = fatti - primo_->fatti;
    if (trascorsi >= 0.5 && nuovi > 0) {
      if (!anteprima_) {
        riga += fmt::format(", {}/s", byte_leggibili(static_cast<std::uint64_t>(
                                          static_cast<double>(b - primo_->byte) / trascorsi)));
      }
      const double al_secondo = static_cast<double>(nuovi) / trascorsi;
      riga +=
          fmt::format(", about {} left", durata(static_cast<double>(totale - fatti) / al_secondo));
    }
    disegna(riga);
  }

  // Clears the line, so that what follows starts on a clean one.
  void chiudi() {
    if (!disegnato_) return;
    err_ << "\r\x1b[K" << std::flush;
    disegnato_ = false;
  }

  std::atomic<std::uint64_t> byte{0};

 private:
  void disegna(const std::string& riga) {
    err_ << '\r' << riga << "\x1b[K" << std::flush;
    disegnato_ = true;
    ultimo_ = Orologio::now();
  }

  struct Punto {
    Orologio::time_point quando;
    std::size_t fatti;
    std::uint64_t byte;
  };
  std::ostream& err_;
  bool anteprima_;
  bool sposta_;
  bool disegnato_ = false;
  Orologio::time_point inizio_ = Orologio::now();
  Orologio::time_point ultimo_{};
  std::optional<Punto> primo_;
};

// Kinds of left files named one by one in the summary; the rest are counted.
constexpr std::size_t TIPI_ELENCATI = 8;

// The files left in the sources, by kind and by reason, in one or two lines.
void racconta_lasciati(const Esito& e, std::ostream& err) {
  const Conta& c = e.conta;
  const std::uint64_t n = c["lasciati"];
  if (n == 0) return;
  std::vector<std::pair<std::string, std::uint64_t>> tipi(e.lasciati_per_tipo.begin(),
                                                          e.lasciati_per_tipo.end());
  std::stable_sort(tipi.begin(), tipi.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string elenco;
  for (std::size_t i = 0; i < tipi.size() && i < TIPI_ELENCATI; ++i) {
    const auto& [tipo, quanti] = tipi[i];
    if (!elenco.empty()) elenco += ", ";
    elenco += numero(quanti) + " " +
              (tipo.empty()         ? std::string("without extension")
               : tipo == ALTRI_TIPI ? std::string("of other kinds")
                                    : tipo);
  }
  if (tipi.size() > TIPI_ELENCATI) {
    elenco += fmt::format(" and {} more kinds", numero(tipi.size() - TIPI_ELENCATI));
  }
  err << fmt::format("{} {} left where {}: {}.\n", file_(n), n == 1 ? "was" : "were",
                     n == 1 ? "it is" : "they are", elenco);
  std::string perche;
  for (const Motivo m : MOTIVI) {
    if (const auto k = c[contatore_motivo(m)]; k > 0) {
      perche += fmt::format("{}{}: {}", perche.empty() ? "" : "; ", testo_motivo(m), numero(k));
    }
  }
  err << "  " << perche << ".\n";
}

// The run in plain words for the person at the terminal.
void racconta(const Esito& e, const std::string& destinazione, std::ostream& err) {
  const Conta& c = e.conta;
  const bool prova = e.simulazione;
  const char* verbo = e.sposta ? "moved" : "copied";
  if (e.totale == 0) {
    err << "No photos or videos were found in the source folders; nothing was done.\n";
    racconta_lasciati(e, err);
    for (const std::string& a : e.note) err << "Note: " << a << '\n';
    return;
  }
  if (prova) {
    err << fmt::format("Preview: {} would be {} into {}. Nothing was changed.\n", file_(c["ok"]),
                       verbo, destinazione);
  } else {
    const auto ok = c["ok"];
    err << fmt::format("{} {} into {}.\n",
                       ok == 0   ? "No file was"
                       : ok == 1 ? "One file was"
                                 : file_(ok) + " were",
                       verbo, destinazione);
  }
  if (const auto n = c["scatti"]; n > 0) {
    err << fmt::format(
        "  {} {} of several files (a Live Photo, RAW and JPEG) kept in one folder.\n", numero(n),
        n == 1 ? "shot" : "shots");
  }
  if (const auto n = c["compagni"]; n > 0) {
    err << fmt::format("  with {} {} kept beside them.\n", numero(n),
                       n == 1 ? "sidecar" : "sidecars");
  }
  if (const auto d = c["doppioni"]; d > 0) {
    if (e.sposta) {
      err << fmt::format(
          "{} exact {} {} set aside in {}/{}.\n", numero(d), d == 1 ? "duplicate" : "duplicates",
          prova ? "would be" : (d == 1 ? "was" : "were"), destinazione, CARTELLA_DOPPIONI);
    } else {
      err << fmt::format("{} exact {} of files already placed {} skipped; {} where {}.\n",
                         numero(d), d == 1 ? "duplicate" : "duplicates",
                         prova ? "would be" : (d == 1 ? "was" : "were"),
                         d == 1 ? "it stays" : "they stay", d == 1 ? "it is" : "they are");
    }
  }
  if (const auto n = c["senza_data"]; n > 0) {
    err << fmt::format("{} {} no date (\"{}\").\n", file_(n), n == 1 ? "has" : "have",
                       CARTELLA_SENZA_DATA);
  }
  if (const auto n = c["senza_luogo"]; n > 0) {
    err << fmt::format("{} {} no place (\"{}\").\n", file_(n), n == 1 ? "has" : "have",
                       CARTELLA_SENZA_LUOGO);
  }
  if (const auto n = c["album"]; n > 0) {
    err << fmt::format("{} {} {} listed in {}/{}, without a second copy of any photo.\n", numero(n),
                       n == 1 ? "album" : "albums", prova ? "would be" : (n == 1 ? "is" : "are"),
                       destinazione, FILE_ALBUM);
  }
  racconta_lasciati(e, err);
  for (const Avviso& a : e.avvisi) err << "Warning: " << a.testo << '\n';
  for (const std::string& a : e.note) err << "Note: " << a << '\n';
  if (const auto n = c["errori"]; n > 0) {
    err << fmt::format("Warning: {} {}:\n", file_(n), prova ? "would fail" : "failed");
    const std::size_t elencati = std::min(e.errori.size(), FALLIMENTI_ELENCATI);
    for (std::size_t i = 0; i < elencati; ++i) {
      err << "  " << e.errori[i].first << ": " << e.errori[i].second << '\n';
    }
    if (n > elencati) err << fmt::format("  and {} more\n", numero(n - elencati));
  }
  if (e.interrotto) {
    const std::uint64_t mancano = e.totale - e.esaminati;
    const std::string quanti = fmt::format("{} of {} {} not handled", numero(mancano),
                                           file_(e.totale), mancano == 1 ? "was" : "were");
    if (c["disco_pieno"] > 0) {
      err << "Stopped: the destination's disk is full. " << quanti
          << "; free up some space and run the same command again to continue.\n";
    } else {
      err << "Stopped before the end: " << quanti << "; run the same command again to continue.\n";
    }
  }
  if (!e.resoconto.empty())
    err << "The list of every file and its outcome: " << e.resoconto << '\n';
}

// `p` made absolute from the folder the command runs in, links not resolved,
// so that the log names the same files from any folder.
fs::path assoluto(const std::string& p) {
  const fs::path percorso(p);
  if (percorso.is_absolute()) return percorso;
  // The working folder has no links in it, so ".." after it is exact.
  return (fs::current_path() / percorso).lexically_normal();
}

std::string corse_(std::uint64_t n) { return numero(n) + (n == 1 ? " run" : " runs"); }

// What an undo would put back, on standard output; nothing changes.
int undo_in_anteprima(const Richiesta& r, std::ostream& out, std::ostream& err) {
  const PianoAnnulla piano = piano_annulla(assoluto(r.destinazione));
  const PortataAnnulla& p = r.solo_ultima ? piano.ultima : piano.tutte;
  if (r.solo_ultima && piano.corse > 1) {
    out << fmt::format("would put back: {}, the newest of {}\n", file_(p.file),
                       corse_(piano.corse));
  } else {
    out << fmt::format("would put back: {} from {}\n", file_(p.file), corse_(piano.corse));
  }
  out << "into:\n";
  for (const fs::path& c : p.cartelle) out << "  " << c.string() << '\n';
  if (!p.non_verificate.empty() && !r.fidati) {
    err << fmt::format(
        "Note: {} of these folders {} named only by entries written before moves were recorded; "
        "the undo puts files back there only with --trust-log.\n",
        numero(p.non_verificate.size()), p.non_verificate.size() == 1 ? "is" : "are");
  }
  err << "Nothing was changed.\n";
  return 0;
}

int undo(const Richiesta& r, bool racconta_tutto, std::ostream& out, std::ostream& err) {
  if (r.anteprima) return undo_in_anteprima(r, out, err);
  // The undo does not stop half way; a signal waits until it is done.
  SegnaliComeStop segnali;
  const fs::path destinazione = assoluto(r.destinazione);
  if (!r.fidati) {
    const std::vector<fs::path> cartelle = r.solo_ultima
                                               ? piano_annulla(destinazione).ultima.non_verificate
                                               : cartelle_non_verificate(destinazione);
    if (!cartelle.empty()) {
      err << fmt::format(
          "Error: the log in {} cannot be verified: it was written by an earlier version of "
          "KIVORA, or by hand. Undo would put files back into {}:\n",
          r.destinazione, cartelle.size() == 1 ? "this folder" : "these folders");
      for (const fs::path& c : cartelle) err << "  " << c.string() << '\n';
      err << "Nothing was changed. If these are your folders, run the undo again with "
             "--trust-log.\n";
      return 1;
    }
  }
  MancatiAnnulla mancati;
  const auto [rimessi, falliti] = annulla(destinazione, &mancati, r.fidati, r.solo_ultima);
  out << fmt::format("put back / failed: ({}, {})\n", rimessi, falliti);
  out.flush();
  for (const std::string& a : mancati.note) err << "Note: " << a << '\n';
  if (racconta_tutto && (rimessi > 0 || falliti > 0)) {
    err << fmt::format("{} put back in the source folders.\n", rimessi == 0 ? "No file was"
                                                               : rimessi == 1
                                                                   ? "One file was"
                                                                   : file_(rimessi) + " were");
    if (!mancati.cartelle.empty()) {
      err << "Put back into:\n";
      for (const fs::path& c : mancati.cartelle) err << "  " << c.string() << '\n';
    }
  }
  if (falliti > 0) {
    err << fmt::format(
        "Warning: {} could not be put back; {} in the log, and the next undo tries again:\n",
        file_(falliti), falliti == 1 ? "its entry stays" : "their entries stay");
    for (const auto& [percorso, perche] : mancati.voci)
      err << "  " << percorso << ": " << perche << '\n';
  }
  if (rimessi == 0 && falliti == 0) {
    if (mancati.copie > 0) {
      err << fmt::format(
          "The log in {} holds only copies ({}), which Undo does not reverse: their originals "
          "never moved. Nothing was put back.\n",
          r.destinazione, numero(mancati.copie));
    } else {
      err << fmt::format("The log in {} holds no moves to undo. Nothing was put back.\n",
                         r.destinazione);
    }
  }
  return r.severo && falliti > 0 ? USCITA_SEVERA : 0;
}

}  // namespace

int riga_di_comando(const std::vector<std::string>& argomenti, std::ostream& out, std::ostream& err,
                    Terminale terminale) {
  CLI::App app("KIVORA engine", "kivora-engine");
  Richiesta r;
  prepara(app, r);
  try {
    // CLI11 takes a vector of arguments last first.
    std::vector<std::string> al_contrario(argomenti.rbegin(), argomenti.rend());
    app.parse(al_contrario);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    return errore_di_uso(app, e.what(), err);
  }
  if (!r.annulla && r.sorgenti.empty()) return errore_di_uso(app, "--source is required", err);
  if (r.solo_ultima && !r.annulla) return errore_di_uso(app, "--last-run goes with --undo", err);
  if (!r.resoconto.empty() && !r.anteprima) {
    return errore_di_uso(app,
                         "--report goes with --preview: a real run writes its report as " +
                             std::string(FILE_RESOCONTO) + " in --dest",
                         err);
  }
  const bool sul_terminale = terminale.errori && !r.silenzioso;
  const bool racconta_tutto = r.riassunto || sul_terminale;

  try {
    if (r.annulla) return undo(r, racconta_tutto, out, err);
    std::optional<Luoghi> luoghi;
    if (!r.senza_luogo) {
      luoghi.emplace(file_luoghi(), valore_del_motore(r.dettaglio));
    } else if (!r.ora_del_computer) {
      // Without place folders the cities still give the time zones, where
      // their list is there: a run that needs no place is not refused for it.
      std::error_code ec;
      const fs::path elenco = cartella_dati() / FILE_LUOGHI;
      if (fs::exists(elenco, ec)) {
        // Loaded at the first file with a position: most runs without place
        // folders never need it. A damaged list costs such a run its zones,
        // not the run itself.
        luoghi.emplace(elenco, "citta", [&err](const std::exception& e) {
          err << "kivora-engine: " << e.what() << "; dates by this computer's clock\n";
        });
      }
    }

    Avanzamento avanzamento(err, r.anteprima, r.sposta);
    Opzioni opzioni{.sposta = r.sposta,
                    .simulazione = r.anteprima,
                    .luoghi = r.senza_luogo || !luoghi ? nullptr : &*luoghi,
                    .ordine = valore_del_motore(r.ordine),
                    .usa_data_file = r.usa_data_file,
                    .fusi = r.ora_del_computer || !luoghi ? nullptr : &*luoghi};
    if (sul_terminale) {
      opzioni.progress = std::ref(avanzamento);
      opzioni.byte_fatti = &avanzamento.byte;
    }
    opzioni.file_per_lotto = r.file_per_lotto;
    opzioni.con_cestino = r.con_cestino;
    opzioni.compagni = !r.senza_compagni;
    if (!r.resoconto.empty()) opzioni.resoconto = assoluto(r.resoconto);
    std::vector<fs::path> sorgenti;
    for (const std::string& s : r.sorgenti) sorgenti.push_back(assoluto(s));
    opzioni.stop = &fermati;
    SegnaliComeStop segnali;
    Esito esito;
    try {
      esito = organizza(sorgenti, assoluto(r.destinazione), opzioni);
    } catch (...) {
      avanzamento.chiudi();
      throw;
    }
    avanzamento.chiudi();

    for (const auto& [cartella, quanti] : esito.per_cartella) {
      out << fmt::format("{:>6}  {}\n", quanti, cartella);
    }
    out << riepilogo(esito) << '\n';
    out.flush();

    if (racconta_tutto) {
      racconta(esito, r.destinazione, err);
    } else {
      // A preview's warnings are what a real run would stop on: never silent.
      for (const Avviso& a : esito.avvisi) err << "Warning: " << a.testo << '\n';
      for (const std::string& a : esito.note) err << "Note: " << a << '\n';
    }
    err.flush();
    const bool guai =
        esito.conta["errori"] > 0 || esito.conta["disco_pieno"] > 0 || !esito.avvisi.empty();
    if (segnale_ricevuto != 0) return piattaforma::uscita_per_arresto(segnale_ricevuto);
    return r.severo && guai ? USCITA_SEVERA : 0;
  } catch (const KivoraError& e) {
    err << "Error: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    // Not the user's to act on (the destination could not be created, the
    // log could not be opened), but still reported rather than aborting.
    err << "Error: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace kivora
