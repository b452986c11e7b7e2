#include "kivora/organizza.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kivora/contenuti.hpp"
#include "kivora/exif.hpp"
#include "kivora/luoghi.hpp"
#include "kivora/registro.hpp"
#include "kivora/scoperta.hpp"
#include "kivora/sidecar.hpp"
#include "kivora/trasferimento.hpp"
#include "kivora/video.hpp"

namespace kivora {

void Conta::aggiungi(std::string_view nome, std::uint64_t quanto) {
  for (auto& [k, v] : voci_) {
    if (k == nome) {
      v += quanto;
      return;
    }
  }
  voci_.emplace_back(std::string(nome), quanto);
}

void Conta::imposta(std::string_view nome, std::uint64_t valore) {
  for (auto& [k, v] : voci_) {
    if (k == nome) {
      v = valore;
      return;
    }
  }
  voci_.emplace_back(std::string(nome), valore);
}

std::uint64_t Conta::operator[](std::string_view nome) const {
  for (const auto& [k, v] : voci_) {
    if (k == nome) return v;
  }
  return 0;
}

bool Conta::ha(std::string_view nome) const {
  return std::any_of(voci_.begin(), voci_.end(), [&](const auto& v) { return v.first == nome; });
}

namespace {

using Orologio = std::chrono::steady_clock;

bool e_disco_pieno(const std::system_error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c == std::errc::no_space_on_device ||
         c == std::error_condition(EDQUOT, std::generic_category());
}

// The text listed in `errori` for a failure: the system's description, with
// the path that failed when the library names one.
std::string messaggio(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string m = f->code().message();
    if (!f->path1().empty()) m += ": '" + f->path1().string() + "'";
    return m;
  }
  return e.what();
}

// True when the resolved folder `antenato` is a strict ancestor of `p`.
bool contiene_cartella(const fs::path& antenato, const fs::path& p) {
  auto a = antenato.begin();
  auto b = p.begin();
  for (; a != antenato.end(); ++a, ++b) {
    if (b == p.end() || *a != *b) return false;
  }
  return b != p.end();
}

void convalida(const std::vector<fs::path>& sorgenti, const fs::path& destinazione) {
  const fs::path destinazione_risolta = percorso_risolto(destinazione);
  for (const fs::path& sorgente : sorgenti) {
    std::error_code ec;
    if (!fs::is_directory(sorgente, ec)) {
      throw KivoraError("Folder not found: " + sorgente.string());
    }
    const fs::path risolta = percorso_risolto(sorgente);
    if (risolta == destinazione_risolta) {
      throw KivoraError("The destination must be a different folder from the ones to organize.");
    }
    if (contiene_cartella(destinazione_risolta, risolta)) {
      throw KivoraError("The destination cannot contain a folder to organize (" +
                        nome_cartella(sorgente) + "): choose a destination next to it instead.");
    }
  }
}

// Half-written copies can only be left by a run that was killed, as only one
// run works on a destination at a time; they are removed before the new run
// indexes the destination.
void togli_parziali(const fs::path& destinazione) {
  std::error_code ec;
  if (!fs::is_directory(destinazione, ec)) return;
  for (auto it = fs::recursive_directory_iterator(
           destinazione, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const std::string nome = p.filename().string();
    if (nome.size() > SUFFISSO_PARZIALE.size() &&
        nome.compare(nome.size() - SUFFISSO_PARZIALE.size(), std::string::npos,
                     SUFFISSO_PARZIALE) == 0) {
      std::error_code ignora;
      fs::remove(p, ignora);
    }
  }
}

// The path of `file` inside the source folder `sorgente` under which it was
// listed: the listing joined the two, so the source's text is its prefix.
fs::path dentro_sorgente(const fs::path& file, const fs::path& sorgente) {
  const std::string& f = file.native();
  const std::string& s = sorgente.native();
  std::size_t inizio = f.compare(0, s.size(), s) == 0 ? s.size() : 0;
  while (inizio < f.size() && f[inizio] == '/') ++inizio;
  return f.substr(inizio);
}

std::optional<Data> data_del_file(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read '" + file.string() + "'");
  }
  return data_locale(st.st_mtime);
}

// One file's outcome, held until it is applied to the summary in file order:
// the counters it reached, in the order reached, and its failures.
struct Passo {
  std::size_t i = 0;
  std::string file;
  std::vector<std::pair<std::string_view, std::uint64_t>> conteggi;
  std::vector<std::string> errori;
  bool disco_pieno = false;
  bool posato = false;   // placed (or planned): counts in `per_cartella`
  std::string cartella;  // relative to the destination
  // A copy whose data the disk is still writing.
  std::uint64_t dim = 0;
  std::unique_ptr<CopiaInCorso> copia;
  std::future<void> su_disco;  // declared after `copia`, so waited for before it goes

  void conta(std::string_view nome, std::uint64_t quanto = 1) {
    conteggi.emplace_back(nome, quanto);
  }

  // Called inside a handler: a full disk ends the run, any other failure is
  // this file's alone.
  void fallito() {
    try {
      throw;
    } catch (const std::system_error& e) {
      if (e_disco_pieno(e)) {
        disco_pieno = true;
      } else {
        errori.push_back(messaggio(e));
      }
    } catch (const std::exception& e) {
      errori.push_back(messaggio(e));
    }
  }
};

// Flushes `copia` on a helper thread; when no thread can be had, here.
std::future<void> scrivi_in_disparte(CopiaInCorso& copia) {
  try {
    return std::async(std::launch::async, [&copia] { copia.scrivi_su_disco(); });
  } catch (const std::system_error&) {
    std::promise<void> fatto;
    try {
      copia.scrivi_su_disco();
      fatto.set_value();
    } catch (...) {
      fatto.set_exception(std::current_exception());
    }
    return fatto.get_future();
  }
}

int anno_corrente() {
  const std::time_t ora = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&ora, &tm) == nullptr) return 1970;
  return tm.tm_year + 1900;
}

bool cifra(char c) { return c >= '0' && c <= '9'; }
bool separatore(char c) { return c == '-' || c == '_' || c == '.'; }

}  // namespace

std::optional<Data> leggi_data_nome(const fs::path& file) {
  std::string nome = file.filename().string();
  const auto punto = nome.rfind('.');
  if (punto != std::string::npos && punto != 0) nome.resize(punto);

  const int ultimo_anno = anno_corrente() + 1;
  const std::size_t n = nome.size();
  std::size_t i = 0;
  while (i + 8 <= n) {
    // A candidate: 19xx or 20xx not preceded by a digit, an optional
    // separator, two digits, an optional separator, two digits.
    const bool secolo =
        (nome[i] == '1' && nome[i + 1] == '9') || (nome[i] == '2' && nome[i + 1] == '0');
    const bool inizio =
        secolo && (i == 0 || !cifra(nome[i - 1])) && cifra(nome[i + 2]) && cifra(nome[i + 3]);
    if (!inizio) {
      ++i;
      continue;
    }
    std::size_t j = i + 4;
    if (j < n && separatore(nome[j])) ++j;
    if (!(j + 2 <= n && cifra(nome[j]) && cifra(nome[j + 1]))) {
      ++i;
      continue;
    }
    const std::size_t mese_a = j;
    j += 2;
    if (j < n && separatore(nome[j])) ++j;
    if (!(j + 2 <= n && cifra(nome[j]) && cifra(nome[j + 1]))) {
      ++i;
      continue;
    }
    const std::size_t giorno_a = j;
    j += 2;
    auto numero = [&](std::size_t a, std::size_t lunghezza) {
      return std::stoi(nome.substr(a, lunghezza));
    };
    const Data d{numero(i, 4), numero(mese_a, 2), numero(giorno_a, 2), 0, 0, 0};
    if (d.anno >= 1990 && d.anno <= ultimo_anno && data_valida(d)) return d;
    i = j;  // candidates never overlap
  }
  return std::nullopt;
}

Esito organizza(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                const Opzioni& opzioni) {
  convalida(sorgenti, destinazione);

  const auto inizio = Orologio::now();
  Esito esito;
  esito.simulazione = opzioni.simulazione;
  esito.sposta = opzioni.sposta;
  Conta& conta = esito.conta;
  std::unordered_set<std::string> pianificati;
  IndiceJson sidecar;
  Contenuti contenuti(opzioni.veloce);
  Registro registro;  // closed by its destructor however the run ends

  if (opzioni.progress) opzioni.progress("scan", 0, 0);
  if (!opzioni.simulazione) togli_parziali(destinazione);
  conta.imposta("gia_presenti", contenuti.carica_cartella(destinazione));

  const std::vector<Media> media = elenca_media(sorgenti, destinazione, opzioni.escludi);
  esito.totale = media.size();
  if (!opzioni.simulazione && esito.totale > 0) {
    fs::create_directories(destinazione);
    registro.apri(destinazione);
  }

  std::vector<bool> da_copiare(sorgenti.size(), true);
  if (opzioni.sposta) {
    for (std::size_t s = 0; s < sorgenti.size(); ++s) {
      da_copiare[s] = !stesso_disco(sorgenti[s], destinazione);
    }
  }

  auto annota_errore = [&](const std::string& file, std::string testo) {
    conta.aggiungi("errori");
    if (esito.errori.size() < MASSIMO_ERRORI) esito.errori.emplace_back(file, std::move(testo));
  };

  // Places `file` at `dove` and logs it. A file that cannot be logged is moved
  // back, so that nothing stands moved without a row to undo it.
  auto sposta_e_annota = [&](Passo& p, const fs::path& file, const fs::path& dove,
                             std::string_view azione, const fs::path& identico) {
    sposta_file(file, dove);
    try {
      registro.annota(azione, file, dove, identico);
    } catch (const std::system_error& e) {
      try {
        sposta_file(dove, file);
      } catch (const std::exception& indietro) {
        std::string testo = "moved to '" + dove.string() + "' but not logged (" + e.what() +
                            "), and it could not be moved back: " + messaggio(indietro);
        if (!e_disco_pieno(e)) throw ErroreFile(e.code().value(), std::move(testo));
        // The run ends as for a full disk, but this file must not go unmentioned.
        p.errori.push_back(std::move(testo));
      }
      throw;
    }
  };

  // Copies are pipelined: while the disk writes the last few copies, the run
  // prepares the next ones, and each gets its final name, its log row and its
  // counts in file order once its data is on the disk. Files wait in
  // `finestra` until then; anything else (a preview, a move, a skipped or
  // failed file) passes through it at once unless a copy is ahead of it.
  constexpr std::size_t FINESTRA = 8;
  const bool in_fila = !opzioni.simulazione && !opzioni.sposta;
  std::deque<Passo> finestra;
  std::unordered_set<std::string> in_volo;             // final names of pending copies
  std::unordered_multiset<std::uint64_t> dim_in_volo;  // and their sizes
  bool pieno = false;                                  // the disk is full: the run ends
  bool riferito = false;
  Orologio::time_point ultimo_rapporto{};

  // Finishes the oldest file in `finestra` and applies its outcome.
  auto ritira = [&] {
    Passo p = std::move(finestra.front());
    finestra.pop_front();
    if (p.copia) {
      const fs::path dove = p.copia->dove();
      in_volo.erase(dove.native());
      dim_in_volo.erase(dim_in_volo.find(p.dim));
      try {
        p.su_disco.get();
        p.copia->conferma();
        p.copia.reset();
        registro.annota("COPIED", p.file, dove);  // a copy that cannot be logged stays
        contenuti.aggiungi(dove, p.dim, fs::path(p.file));
        p.conta("ok");
        p.conta("byte_ok", p.dim);
        p.posato = true;
      } catch (const std::exception&) {
        p.fallito();
      }
    }
    for (const auto& [nome, quanto] : p.conteggi) conta.aggiungi(nome, quanto);
    if (p.disco_pieno) {
      for (std::string& testo : p.errori) annota_errore(p.file, std::move(testo));
      conta.imposta("disco_pieno", 1);
      esito.interrotto = true;
      esito.esaminati = p.i - 1;
      pieno = true;
      finestra.clear();  // later files were never placed; their partial files go
      return;
    }
    if (p.posato) ++esito.per_cartella[p.cartella];
    for (std::string& testo : p.errori) annota_errore(p.file, std::move(testo));
    if (opzioni.progress) {
      const auto adesso = Orologio::now();
      if (!riferito || adesso - ultimo_rapporto > std::chrono::milliseconds(100) ||
          p.i == esito.totale) {
        opzioni.progress("work", p.i, esito.totale);
        ultimo_rapporto = adesso;
        riferito = true;
      }
    }
  };
  auto svuota = [&] {
    while (!finestra.empty() && !pieno) ritira();
  };
  // Retires what needs no waiting, and waits for the oldest copy only when
  // the window is full.
  auto avanza = [&] {
    while (!finestra.empty() && !pieno) {
      Passo& testa = finestra.front();
      const bool pronto = !testa.copia || testa.su_disco.wait_for(std::chrono::seconds(0)) ==
                                              std::future_status::ready;
      if (!pronto && finestra.size() <= FINESTRA) return;
      ritira();
    }
  };

  // Steps 4 to 16 of one file; a failure of the file is kept in `p`.
  auto prepara = [&](Passo& p, const fs::path& file, std::size_t s, std::uint64_t dim) {
    const fs::path& sorgente = sorgenti[s];
    try {
      if (const std::optional<fs::path> uguale = contenuti.identico_a(file, dim)) {
        p.conta("doppioni");
        p.conta("byte_doppioni", dim);
        if (opzioni.sposta && da_copiare[s]) p.conta("byte_spazio", dim);
        contenuti.dimentica(file);
        if (opzioni.sposta) {
          const fs::path dove =
              nome_libero(destinazione / CARTELLA_DOPPIONI / nome_cartella(sorgente) /
                              dentro_sorgente(file, sorgente),
                          pianificati);
          if (opzioni.simulazione) {
            pianificati.insert(minuscolo(dove.string()));
          } else {
            fs::create_directories(dove.parent_path());
            sposta_e_annota(p, file, dove, "DUPLICATE", *uguale);
          }
        }
        return;
      }

      const std::string est = estensione(file);
      std::optional<Data> data;
      std::optional<Posizione> gps;
      if (const std::optional<fs::path> json = sidecar.trova(file)) {
        const Lettura l = leggi_json(*json);
        gps = l.gps;
        if (l.data) {
          data = l.data;
          p.conta("data_json");
        }
      }
      if (!data) {
        const Lettura l =
            contiene(ESTENSIONI_QUICKTIME, est) ? leggi_video(file) : leggi_exif(file);
        if (l.data) {
          data = l.data;
          p.conta("data_metadati");
        }
        if (!gps) gps = l.gps;
      }
      if (!data) {
        data = leggi_data_nome(file);
        if (data) p.conta("data_nome");
      }
      if (!data && opzioni.usa_data_file) {
        data = data_del_file(file);
        if (data) p.conta("data_file");
      }

      fs::path cartella;
      if (data) {
        cartella = fs::path(std::to_string(data->anno)) / std::string(MESI[data->mese - 1]);
      } else {
        p.conta("senza_data");
        cartella = std::string(CARTELLA_SENZA_DATA);
      }
      if (opzioni.luoghi != nullptr) {
        std::optional<std::string> luogo = opzioni.luoghi->nome(gps);
        if (luogo) {
          p.conta("con_luogo");
        } else {
          p.conta("senza_luogo");
          luogo = std::string(CARTELLA_SENZA_LUOGO);
        }
        cartella = opzioni.ordine == "luogo-data" ? fs::path(*luogo) / cartella : cartella / *luogo;
      }
      p.cartella = cartella.string();

      std::string nome = file.filename().string();
      if (est.empty()) nome += ".MOV";
      const fs::path dove = nome_libero(destinazione / cartella / nome, pianificati, &in_volo);
      if (da_copiare[s]) p.conta("byte_spazio", dim);

      if (opzioni.simulazione) {
        pianificati.insert(minuscolo(dove.string()));
        contenuti.aggiungi(file, dim);
      } else if (in_fila) {
        fs::create_directories(dove.parent_path());
        p.copia = std::make_unique<CopiaInCorso>(file, dove);
        p.su_disco = scrivi_in_disparte(*p.copia);
        p.dim = dim;
        in_volo.insert(dove.native());
        dim_in_volo.insert(dim);
        return;  // placed, logged and counted when its data is on the disk
      } else {
        fs::create_directories(dove.parent_path());
        sposta_e_annota(p, file, dove, "MOVED", {});
        contenuti.aggiungi(dove, dim, file);
      }
      p.conta("ok");
      p.conta("byte_ok", dim);
      p.posato = true;
    } catch (const std::exception&) {
      p.fallito();
    }
  };

  std::size_t i = 0;
  for (const Media& m : media) {
    ++i;
    if (opzioni.stop != nullptr && opzioni.stop->load()) {
      svuota();
      esito.interrotto = true;
      break;
    }
    esito.esaminati = i;
    Passo p;
    p.i = i;
    p.file = m.file;
    const fs::path file = m.file;
    std::optional<std::uint64_t> dim;
    try {
      dim = fs::file_size(file);
    } catch (const std::exception& e) {
      p.errori.push_back(messaggio(e));
    }
    if (dim && dim_in_volo.count(*dim) != 0) {
      // A pending copy of the same size may hold this file's twin: it must be
      // placed and registered before the duplicate test.
      svuota();
      if (pieno) break;
    }
    if (dim) prepara(p, file, m.sorgente, *dim);
    const bool disco_pieno = p.disco_pieno;
    finestra.push_back(std::move(p));
    if (disco_pieno) {
      svuota();  // the files before it still get their names
    } else {
      avanza();
    }
    if (pieno) break;
  }
  svuota();

  registro.chiudi();
  esito.secondi = std::chrono::duration<double>(Orologio::now() - inizio).count();
  return esito;
}

}  // namespace kivora
