#include "kivora/riga_di_comando.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "kivora/luoghi.hpp"
#include "kivora/organizza.hpp"
#include "kivora/registro.hpp"
#include "kivora/versione.hpp"

namespace kivora {

namespace {

// Ctrl-C, logout and kill act like the window's Stop: the run ends before its
// next file, with its summary, and the exit status tells which signal came.
std::atomic<bool> fermati{false};
// Zero means no signal came; otherwise it is the number that the exit status is built from. A
// handler may write only lock-free atomics and this type, so keep it as it is.
volatile sig_atomic_t segnale_ricevuto = 0;

// Runs in signal context: it may only set flags. Printing, allocating or locking here could
// deadlock with the code it interrupted. The first signal is kept, so SIGINT followed by SIGTERM
// still ends with status 130.
extern "C" void ricevi_segnale(int segnale) {
  // A second Ctrl-C while the run winds down changes nothing: the file under
  // way still finishes or loses its partial file.
  if (segnale_ricevuto == 0) segnale_ricevuto = segnale;
  fermati.store(true);
}

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime.
class SegnaliComeStop {
 public:
  SegnaliComeStop() {
    // Both flags are cleared before the handlers go in. Done afterwards, the reset could erase a
    // signal that had just arrived. Clearing also matters when an earlier call in the same process
    // was stopped.
    fermati.store(false);
    segnale_ricevuto = 0;
    struct sigaction sa {};
    sa.sa_handler = ricevi_segnale;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR,
    // so a signal does not turn the file under way into a read or write error.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SEGNALI.size(); ++i) sigaction(SEGNALI[i], &sa, &prima_[i]);
  }
  // Puts back the dispositions found at construction, so the caller's own handling returns on
  // every way out of the scope, exceptions included.
  ~SegnaliComeStop() {
    for (std::size_t i = 0; i < SEGNALI.size(); ++i) sigaction(SEGNALI[i], &prima_[i], nullptr);
  }
  // A copy would restore the old handlers a second time, possibly while another object still
  // relies on its own.
  SegnaliComeStop(const SegnaliComeStop&) = delete;
  SegnaliComeStop& operator=(const SegnaliComeStop&) = delete;

 private:
  static constexpr std::array<int, 3> SEGNALI = {SIGINT, SIGTERM, SIGHUP};
  // Entry i holds the disposition that SEGNALI[i] had before; the two arrays must keep the same
  // length and order.
  std::array<struct sigaction, 3> prima_{};
};

struct Richiesta {
  std::vector<std::string> sorgenti;
  std::string destinazione;
  bool sposta = false;
  bool anteprima = false;
  std::string ordine = "data-luogo";
  std::string dettaglio = "citta";
  bool senza_luogo = false;
  bool usa_data_file = false;
  bool annulla = false;
};

void prepara(CLI::App& app, Richiesta& r) {
  app.add_option("--source", r.sorgenti, "the folders to organize, in this order")
      ->expected(1, CLI::detail::expected_max_vector_size);
  app.add_option("--dest", r.destinazione, "the destination folder")->required();
  app.add_flag("--move", r.sposta, "move the files instead of copying them");
  app.add_flag("--preview", r.anteprima, "only count what would be done");
  app.add_option("--order", r.ordine,
                 "place folder below (data-luogo) or above (luogo-data) the date")
      ->check(CLI::IsMember({"data-luogo", "luogo-data"}))
      ->capture_default_str();
  app.add_option("--detail", r.dettaglio, "place folders by city (citta) or country (paese)")
      ->check(CLI::IsMember({"citta", "paese"}))
      ->capture_default_str();
  app.add_flag("--no-place", r.senza_luogo, "no place folders");
  app.add_flag("--use-file-date", r.usa_data_file,
               "date a file without any other date by its modification time");
  app.add_flag("--undo", r.annulla, "put back the files moved into --dest");
  app.set_version_flag("--version", fmt::format("kivora-engine {}", VERSIONE),
                       "print the version and exit");
}

// Prints the whole help first, so that the message ends up as the last thing on the screen.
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
  // Set to an object explicitly, as errori is set to an array below: with no entries the output is
  // {} and [] rather than null, and a reader can rely on the types.
  j["conta"] = nlohmann::ordered_json::object();
  for (const auto& [nome, valore] : e.conta.voci()) j["conta"][nome] = valore;
  j["errori"] = nlohmann::ordered_json::array();
  // A list of two strings becomes a two-element array, so each failure is written as [file,
  // reason].
  for (const auto& [file, testo] : e.errori) j["errori"].push_back({file, testo});
  // Rounds to milliseconds: 1.23456 becomes 1235 / 1000, that is 1.235.
  j["secondi"] = std::round(e.secondi * 1000) / 1000;
  return j.dump(1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int riga_di_comando(const std::vector<std::string>& argomenti, std::ostream& out,
                    std::ostream& err) {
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

  try {
    if (r.annulla) {
      // The undo does not stop half way; a signal waits until it is done.
      SegnaliComeStop segnali;
      const auto [rimessi, falliti] = annulla(r.destinazione);
      out << fmt::format("put back / failed: ({}, {})\n", rimessi, falliti);
      return 0;
    }
    std::optional<Luoghi> luoghi;
    if (!r.senza_luogo) luoghi.emplace(file_luoghi(), r.dettaglio);

    const std::vector<fs::path> sorgenti(r.sorgenti.begin(), r.sorgenti.end());
    SegnaliComeStop segnali;
    const Esito esito = organizza(sorgenti, r.destinazione,
                                  {.sposta = r.sposta,
                                   .simulazione = r.anteprima,
                                   .luoghi = luoghi ? &*luoghi : nullptr,
                                   .ordine = r.ordine,
                                   .usa_data_file = r.usa_data_file,
                                   .stop = &fermati});
    for (const auto& [cartella, quanti] : esito.per_cartella) {
      out << fmt::format("{:>6}  {}\n", quanti, cartella);
    }
    out << riepilogo(esito) << '\n';
    out.flush();
    return segnale_ricevuto != 0 ? 128 + segnale_ricevuto : 0;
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
