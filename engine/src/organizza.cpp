#include "kivora/organizza.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>
#include <unordered_set>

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
  auto indice_sorgente = [&, ultimo = std::size_t{0}](const fs::path& sorgente) mutable {
    // The listing keeps each source's files together, so the last answer is
    // nearly always right.
    if (ultimo < sorgenti.size() && sorgenti[ultimo] == sorgente) return ultimo;
    for (std::size_t s = 0; s < sorgenti.size(); ++s) {
      if (sorgenti[s] == sorgente) return ultimo = s;
    }
    return ultimo = 0;
  };

  auto annota_errore = [&](const fs::path& file, std::string testo) {
    conta.aggiungi("errori");
    if (esito.errori.size() < MASSIMO_ERRORI)
      esito.errori.emplace_back(file.string(), std::move(testo));
  };

  // Places `file` at `dove` and logs it. A file that cannot be logged is moved
  // back, so that nothing stands moved without a row to undo it; a complete
  // copy may stay, as the source is still in place.
  auto posa = [&](const fs::path& file, const fs::path& dove, std::string_view azione,
                  const fs::path& identico) {
    if (opzioni.sposta) {
      sposta_file(file, dove);
    } else {
      copia_file(file, dove);
    }
    try {
      registro.annota(azione, file, dove, identico);
    } catch (const std::system_error& e) {
      if (!opzioni.sposta) throw;
      try {
        sposta_file(dove, file);
      } catch (const std::exception& indietro) {
        std::string testo = "moved to '" + dove.string() + "' but not logged (" + e.what() +
                            "), and it could not be moved back: " + messaggio(indietro);
        if (!e_disco_pieno(e)) throw ErroreFile(e.code().value(), std::move(testo));
        // The run ends as for a full disk, but this file must not go unmentioned.
        annota_errore(file, std::move(testo));
      }
      throw;
    }
  };

  bool riferito = false;
  Orologio::time_point ultimo_rapporto{};
  std::size_t i = 0;
  for (const Media& m : media) {
    ++i;
    if (opzioni.stop != nullptr && opzioni.stop->load()) {
      esito.interrotto = true;
      break;
    }
    esito.esaminati = i;
    const fs::path& file = m.file;
    const std::size_t s = indice_sorgente(m.sorgente);
    try {
      const std::uint64_t dim = fs::file_size(file);

      if (const std::optional<fs::path> uguale = contenuti.identico_a(file, dim)) {
        conta.aggiungi("doppioni");
        conta.aggiungi("byte_doppioni", dim);
        if (opzioni.sposta && da_copiare[s]) conta.aggiungi("byte_spazio", dim);
        contenuti.dimentica(file);
        if (opzioni.sposta) {
          const fs::path dove =
              nome_libero(destinazione / CARTELLA_DOPPIONI / nome_cartella(m.sorgente) /
                              dentro_sorgente(file, m.sorgente),
                          pianificati);
          if (opzioni.simulazione) {
            pianificati.insert(minuscolo(dove.string()));
          } else {
            fs::create_directories(dove.parent_path());
            posa(file, dove, "DUPLICATE", *uguale);
          }
        }
      } else {
        const std::string est = estensione(file);
        std::optional<Data> data;
        std::optional<Posizione> gps;

        if (const std::optional<fs::path> json = sidecar.trova(file)) {
          const Lettura l = leggi_json(*json);
          gps = l.gps;
          if (l.data) {
            data = l.data;
            conta.aggiungi("data_json");
          }
        }
        if (!data) {
          const Lettura l =
              contiene(ESTENSIONI_QUICKTIME, est) ? leggi_video(file) : leggi_exif(file);
          if (l.data) {
            data = l.data;
            conta.aggiungi("data_metadati");
          }
          if (!gps) gps = l.gps;
        }
        if (!data) {
          data = leggi_data_nome(file);
          if (data) conta.aggiungi("data_nome");
        }
        if (!data && opzioni.usa_data_file) {
          data = data_del_file(file);
          if (data) conta.aggiungi("data_file");
        }

        fs::path cartella;
        if (data) {
          cartella = fs::path(std::to_string(data->anno)) / std::string(MESI[data->mese - 1]);
        } else {
          conta.aggiungi("senza_data");
          cartella = std::string(CARTELLA_SENZA_DATA);
        }
        if (opzioni.luoghi != nullptr) {
          std::optional<std::string> luogo = opzioni.luoghi->nome(gps);
          if (luogo) {
            conta.aggiungi("con_luogo");
          } else {
            conta.aggiungi("senza_luogo");
            luogo = std::string(CARTELLA_SENZA_LUOGO);
          }
          cartella =
              opzioni.ordine == "luogo-data" ? fs::path(*luogo) / cartella : cartella / *luogo;
        }

        std::string nome = file.filename().string();
        if (est.empty()) nome += ".MOV";
        const fs::path dove = nome_libero(destinazione / cartella / nome, pianificati);
        if (da_copiare[s]) conta.aggiungi("byte_spazio", dim);

        if (opzioni.simulazione) {
          pianificati.insert(minuscolo(dove.string()));
          contenuti.aggiungi(file, dim);
        } else {
          fs::create_directories(dove.parent_path());
          posa(file, dove, opzioni.sposta ? "MOVED" : "COPIED", {});
          contenuti.aggiungi(dove, dim, file);
        }

        conta.aggiungi("ok");
        conta.aggiungi("byte_ok", dim);
        ++esito.per_cartella[cartella.string()];
      }
    } catch (const std::system_error& e) {
      if (e_disco_pieno(e)) {
        conta.imposta("disco_pieno", 1);
        esito.interrotto = true;
        esito.esaminati = i - 1;
        break;
      }
      annota_errore(file, messaggio(e));
    } catch (const std::exception& e) {
      annota_errore(file, messaggio(e));
    }

    if (opzioni.progress) {
      const auto adesso = Orologio::now();
      if (!riferito || adesso - ultimo_rapporto > std::chrono::milliseconds(100) ||
          i == esito.totale) {
        opzioni.progress("work", i, esito.totale);
        ultimo_rapporto = adesso;
        riferito = true;
      }
    }
  }

  registro.chiudi();
  esito.secondi = std::chrono::duration<double>(Orologio::now() - inizio).count();
  return esito;
}

}  // namespace kivora
