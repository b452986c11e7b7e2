#include "kivora/organizza.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivora/anticipo.hpp"
#include "kivora/blocco.hpp"
#include "kivora/contenuti.hpp"
#include "kivora/data_nome.hpp"
#include "kivora/exif.hpp"
#include "kivora/fuso.hpp"
#include "kivora/lotto.hpp"
#include "kivora/luoghi.hpp"
#include "kivora/nomi_disco.hpp"
#include "kivora/piattaforma.hpp"
#include "kivora/registro.hpp"
#include "kivora/scoperta.hpp"
#include "kivora/sidecar.hpp"
#include "kivora/sorgenti_archivio.hpp"
#include "kivora/trasferimento.hpp"
#include "kivora/verifica.hpp"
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

// Copies below this size are made into a partial file without a name.
constexpr std::uint64_t COPIA_PICCOLA = std::uint64_t{1} << 20;

// True when the resolved folder `antenato` is a strict ancestor of `p`, by
// path or, when `identita` is that of `antenato`, by identity: a folder above
// the resolved `p` that is `antenato` under another name (a bind mount of it,
// a second mount of its disk) makes it an ancestor too.
bool contiene_cartella(const fs::path& antenato, const fs::path& p,
                       const std::optional<Identita>& identita = std::nullopt) {
  if (dentro_cartella(p, antenato)) return true;
  if (!identita) return false;
  for (fs::path sopra = p.parent_path(); !sopra.empty(); sopra = sopra.parent_path()) {
    if (identita_di(sopra) == identita) return true;
    if (sopra == sopra.root_path()) break;
  }
  return false;
}

void convalida(const std::vector<fs::path>& sorgenti, const fs::path& destinazione, bool sposta) {
  convalida_archivi(sorgenti, destinazione, sposta);
  const fs::path destinazione_risolta = percorso_risolto(destinazione);
  // Paths alone miss a folder reached by two of them; a destination that does
  // not exist yet has no identity, and is then compared by path only.
  const std::optional<Identita> identita = identita_di(destinazione_risolta);
  // A folder of the destination shown elsewhere by a bind mount has no
  // destination above it on its path: its place on the disk tells.
  const std::optional<PostoNelDisco> posto =
      identita ? posto_nel_disco(destinazione_risolta) : std::nullopt;
  for (const fs::path& sorgente : sorgenti) {
    if (e_sorgente_archivio(sorgente)) continue;
    std::error_code ec;
    if (!fs::is_directory(sorgente, ec)) {
      throw KivoraError("Folder not found: " + sorgente.string());
    }
    const fs::path risolta = percorso_risolto(sorgente);
    if (risolta == destinazione_risolta || (identita && identita_di(risolta) == identita)) {
      throw KivoraError("The destination must be a different folder from the ones to organize.");
    }
    std::optional<PostoNelDisco> suo;
    if (contiene_cartella(destinazione_risolta, risolta, identita) ||
        (posto && (suo = posto_nel_disco(risolta)) && suo->disco == posto->disco &&
         contiene_cartella(posto->percorso, suo->percorso))) {
      throw KivoraError("The destination cannot contain a folder to organize (" +
                        nome_cartella(sorgente) + "): choose a destination next to it instead.");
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

std::time_t ora_del_file(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read '" + file.string() + "'");
  }
  return st.st_mtime;
}

// An archive member's time, as extracting it would have kept it.
std::optional<std::time_t> ora_membro(const MembroPronto& m) {
  if (!m.modificato()) return std::nullopt;
  return m.modificato()->tv_sec;
}

}  // namespace

namespace {

Lotto::Limiti limiti_del_lotto(const Opzioni& o) {
  Lotto::Limiti l;
  if (o.file_per_lotto) l.file = std::max<std::size_t>(1, *o.file_per_lotto);
  return l;
}

// One run: its arguments, its working state and its steps.
class Corsa {
 public:
  Corsa(const std::vector<fs::path>& sorgenti, const fs::path& destinazione, const Opzioni& opzioni)
      : sorgenti_(sorgenti),
        destinazione_(destinazione),
        o_(opzioni),
        vera_(!opzioni.simulazione),
        contenuti_(opzioni.veloce),
        lotto_(
            registro_, [this](Passo& p) { ritira(p); }, limiti_del_lotto(opzioni)) {
    esito_.simulazione = o_.simulazione;
    esito_.sposta = o_.sposta;
  }

  Esito esegui() {
    inizio_ = Orologio::now();
    if (o_.progress) o_.progress("scan", 0, 0);
    prepara_destinazione();
    decidi_da_copiare();
    std::size_t i = 0;
    for (const Media& m : media_) {
      ++i;
      if (o_.stop != nullptr && o_.stop->load()) {
        esito_.interrotto = true;
        break;
      }
      esito_.esaminati = i;
      tratta(i, m);
      if (lotto_.finito()) break;
    }
    lotto_.svuota();  // files already taken in hand get their names before the run ends
    // A probe file the disk would not remove at the start: tried once more.
    for (const fs::path& f : sonde_rimaste_) std::ignore = ::unlink(f.c_str());
    // The last file is reported once it stands, with every byte counted.
    if (!esito_.interrotto && esito_.totale > 0) riferisci(esito_.totale);
    registro_.chiudi();
    if (verifica_) {
      esito_.avvisi = verifica_->avvisi();
      for (std::string& n : verifica_->note()) esito_.note.push_back(std::move(n));
      esito_.spazio_ignoto = verifica_->spazio_ignoto();
    }
    esito_.secondi = std::chrono::duration<double>(Orologio::now() - inizio_).count();
    return std::move(esito_);
  }

 private:
  // Set-up: the lock, what the destination holds, the listing, and for a real
  // run with media the destination folder, its leftovers and the log.
  void prepara_destinazione() {
    std::error_code ec;
    // A second run is refused before it removes or writes anything; a run
    // with nothing to place writes no lock file either.
    if (vera_ && fs::is_directory(destinazione_, ec)) blocco_.prendi(destinazione_, false);
    std::vector<fs::path> parziali;
    esito_.conta.imposta("gia_presenti",
                         contenuti_.carica_cartella(destinazione_, vera_ ? &parziali : nullptr));
    media_ = archivi_.elenca(sorgenti_, destinazione_, o_.escludi, !vera_, o_.stop);
    esito_.totale = media_.size();
    for (const auto& [archivio, testo] : archivi_.errori()) annota_errore(archivio, testo);
    sidecar_.usa_archivi(&archivi_.cartelle());
    // Sidecars and metadata are read ahead, in listing order, on other threads;
    // in a preview, the readers also test that each file to copy opens.
    std::vector<bool> da_aprire;
    if (!vera_) {
      decidi_da_copiare();
      da_aprire = da_copiare_;
    }
    anticipo_.emplace(media_, sidecar_, o_.lettori.value_or(lettori_predefiniti()),
                      std::move(da_aprire));
    // A preview checks the rights and the room the real run will need.
    if (!vera_ && esito_.totale > 0) {
      verifica_.emplace(destinazione_);
      // Names planned as the disk will compare them, so that the preview's
      // names are the run's: looked at without writing, as all of a preview
      // (where the destination is still to be made, on the disk that will
      // hold it).
      piega_ = guarda_piegatura(esistente(destinazione_));
    }
    if (!vera_ || esito_.totale == 0) return;
    fs::create_directories(destinazione_);
    blocco_.prendi(destinazione_);
    if (!blocco_.nota().empty()) esito_.note.push_back("KIVORA " + blocco_.nota() + ".");
    // Under the lock, half-written copies can only be left by a run that was
    // killed, or be written by a run on a folder inside or above this one.
    // Without a lock (a disk that cannot lock), another run may be writing
    // them: they stay, as the listing already leaves them out.
    if (blocco_.preso()) ripulisci_parziali(destinazione_, parziali);
    piega_ = sonda_piegatura(destinazione_, &sonde_rimaste_);
    limiti_ = limiti_disco(destinazione_);
    registro_.apri(destinazione_);
  }

  void decidi_da_copiare() {
    if (da_copiare_.size() == sorgenti_.size()) return;  // a preview decides before its readers
    da_copiare_.assign(sorgenti_.size(), true);
    if (!o_.sposta) return;
    for (std::size_t s = 0; s < sorgenti_.size(); ++s) {
      da_copiare_[s] = !stesso_disco(sorgenti_[s], destinazione_);
    }
  }

  // Steps 2 to 16 of one file; the batch carries out its placement.
  void tratta(std::size_t i, const Media& m) {
    Passo p;
    p.i = i;
    p.file = m.file;
    const fs::path file = m.file;
    std::optional<std::uint64_t> dim;
    // A member of an archive is read (in a real run, written out) now.
    struct Lascia {
      std::optional<MembroPronto>& m;
      ~Lascia() { m.reset(); }
    } lascia{membro_};
    try {
      if (archivi_.e_membro(i - 1)) {
        membro_.emplace(archivi_.prepara(i - 1, contenuti_, vera_ ? &destinazione_ : nullptr));
        dim = membro_->dimensione();
      } else {
        dim = fs::file_size(file);
      }
    } catch (const std::exception&) {
      p.fallito(std::current_exception());  // a full disk while a member is written ends the run
    }
    // A waiting twin of this file must be placed and registered before the
    // duplicate test (with `veloce`, any waiting file of the same size may be
    // taken for its twin).
    if (dim) {
      if (o_.veloce ? lotto_.dimensione_in_attesa(*dim) : lotto_.gemello_in_attesa(file, *dim)) {
        lotto_.svuota();
      } else {
        lotto_.fai_posto(*dim);
      }
      if (lotto_.finito()) return;
    }
    if (dim) {
      try {
        prepara(p, file, m.sorgente, *dim);
      } catch (const std::exception&) {
        p.fallito(std::current_exception());
      }
    }
    lotto_.invia(std::move(p));
    // Reported once taken in hand, not once its batch is done, so that a
    // Stop pressed on this report ends the run before the next file.
    if (!lotto_.finito() && i < esito_.totale) riferisci(i);
  }

  void prepara(Passo& p, const fs::path& file, std::size_t s, std::uint64_t dim) {
    if (const std::optional<fs::path> uguale = contenuti_.identico_a(file, dim)) {
      // A source file that is itself one of the destination's files (a hard
      // link, or its folder reached by another path) is not a duplicate of
      // itself: setting it aside would take it out of its place. It stays.
      if (!membro_ && contenuti_.gia_dentro(file)) {
        p.conta("gia_nella_destinazione");
        contenuti_.dimentica(file);
        return;
      }
      metti_da_parte(p, file, s, dim, *uguale);
      return;
    }
    const std::string est = estensione(file);
    const fs::path cartella = cartella_di(p, file, est);
    std::string nome = file.filename().string();
    if (est.empty()) nome += ".MOV";
    const fs::path in = destinazione_ / cartella;
    const fs::path dove = libero(in, in / nome);
    if (da_copiare_[s]) p.conta("byte_spazio", dim);
    p.cartella = cartella.string();
    // Reserved at once, placed or not yet, under the key the disk compares
    // names by: no later file of this run may take a name the disk sees as
    // this one, even while this one is still a partial file in the batch.
    pianificati_.insert(piega_.chiave(dove.native()));
    if (!vera_) {
      // A member is checked through its archive, the file the run will read.
      verifica_->file(membro_ ? membro_->archivio() : file, dove, dim, o_.sposta, da_copiare_[s],
                      membro_ ? std::nullopt : apertura_);
      contenuti_.aggiungi(file, dim);
      p.conta("ok");
      p.conta("byte_ok", dim);
      p.posato = true;
      return;
    }
    affida(p, file, dove, o_.sposta ? "MOVED" : "COPIED", s, dim);
  }

  // A duplicate: counted; in move mode set aside under "_Duplicates".
  void metti_da_parte(Passo& p, const fs::path& file, std::size_t s, std::uint64_t dim,
                      const fs::path& uguale) {
    p.conta("doppioni");
    p.conta("byte_doppioni", dim);
    if (o_.sposta && da_copiare_[s]) p.conta("byte_spazio", dim);
    contenuti_.dimentica(file);
    if (!o_.sposta) return;
    const fs::path& sorgente = sorgenti_[s];
    const fs::path voluto = destinazione_ / CARTELLA_DOPPIONI / nome_cartella(sorgente) /
                            dentro_sorgente(file, sorgente);
    const fs::path dove = libero(voluto.parent_path(), voluto);
    pianificati_.insert(piega_.chiave(dove.native()));
    if (!vera_) {
      verifica_->file(file, dove, dim, true, da_copiare_[s]);
      return;
    }
    p.identico = uguale;
    affida(p, file, dove, "DUPLICATE", s, dim);
  }

  // Hands the placement of `file` at `dove` to the batch. A copy (or a move to
  // another disk) writes its data into the partial file now.
  void affida(Passo& p, const fs::path& file, const fs::path& dove, std::string_view azione,
              std::size_t s, std::uint64_t dim) {
    if (o_.sposta) puo_togliere(file);  // before any folder is made for it
    // What the disk would refuse at the end of the copy fails the file now.
    controlla_limiti(limiti_, dove, !o_.sposta || da_copiare_[s] ? dim : 0);
    if (crea_cartella(dove.parent_path())) nostri_nomi_.insert(piega_.chiave(dove.native()));
    if (membro_) {
      p.copia = membro_->adotta(dove);
    } else if (!o_.sposta || da_copiare_[s]) {
      // A small copy's partial file needs no name until its own: creating and
      // renaming names costs as much as its data. A large one keeps a named
      // partial file, whose space the next run frees after a crash (that of a
      // file without a name waits for the file system's repair on some disks).
      const Scopo scopo = o_.sposta ? Scopo::spostamento : Scopo::copia;
      p.copia = dim < COPIA_PICCOLA
                    ? std::make_unique<CopiaInCorso>(FileTemporaneo::SenzaNome{}, file, dove, scopo)
                    : std::make_unique<CopiaInCorso>(file, dove, scopo);
    }
    p.azione = azione;
    p.dove = dove;
    p.dim = dim;
  }

  // A free name for `voluto`, in `cartella`. A preview creates nothing, so a
  // folder missing at its first name test stays missing, and the names in it
  // need no look at the disk. In a real run, a folder the run made holds only
  // the names it gave there (kept in lower case, as a disk may ignore case):
  // the disk is asked only about a name like one of them. Names are compared
  // as the destination's disk compares them (`piega_`). Should another
  // program write there meanwhile, the final rename or link, which never
  // replaces a file, fails that one file instead.
  fs::path libero(const fs::path& cartella, const fs::path& voluto) {
    bool guarda_disco = true;
    if (vera_) {
      const auto it = cartelle_fatte_.find(cartella.native());
      guarda_disco = it == cartelle_fatte_.end() || !it->second ||
                     nostri_nomi_.count(piega_.chiave(voluto.native())) != 0;
    } else {
      auto [it, nuova] = cartelle_viste_.try_emplace(cartella.native(), true);
      if (nuova) {
        it->second = esiste_qualcosa(cartella);
      }
      guarda_disco = it->second;
    }
    return nome_libero(voluto, pianificati_, &lotto_.nomi(), guarda_disco, piega_);
  }

  // True when `cartella` was made by this run.
  bool crea_cartella(const fs::path& cartella) {
    const auto it = cartelle_fatte_.find(cartella.native());
    if (it != cartelle_fatte_.end()) return it->second;
    const bool nuova = fs::create_directories(cartella);
    cartelle_fatte_.emplace(cartella.native(), nuova);
    return nuova;
  }

  // The date and place folders of `file`, relative to the destination.
  fs::path cartella_di(Passo& p, const fs::path& file, const std::string& est) {
    std::optional<Data> data;
    std::optional<Posizione> gps;
    Lettura fonte;  // the instant `data` was made from, if any, and the camera's offset
    leggi_metadati(p, file, est, data, gps, fonte);
    if (!data) {
      data = leggi_data_nome(file);
      if (data) p.conta("data_nome");
    }
    if (!data && o_.usa_data_file) {
      const std::optional<std::time_t> ora = membro_ ? ora_membro(*membro_) : ora_del_file(file);
      if (ora) data = data_locale(*ora);
      if (data) {
        fonte.istante = *ora;
        p.conta("data_file");
      }
    }
    // An instant is shown as the clock of the place the file was taken read.
    if (data && fonte.istante && o_.fusi != nullptr) {
      if (std::optional<Data> d = data_del_luogo(*fonte.istante, gps, fonte.scarto, *o_.fusi)) {
        data = d;
      }
    }
    fs::path cartella;
    if (data) {
      cartella = fs::path(std::to_string(data->anno)) / std::string(MESI[data->mese - 1]);
    } else {
      p.conta("senza_data");
      cartella = std::string(CARTELLA_SENZA_DATA);
    }
    if (o_.luoghi == nullptr) return cartella;
    std::optional<std::string> luogo = o_.luoghi->nome(gps);
    if (luogo) {
      p.conta("con_luogo");
    } else {
      p.conta("senza_luogo");
      luogo = std::string(CARTELLA_SENZA_LUOGO);
    }
    return o_.ordine == "luogo-data" ? fs::path(*luogo) / cartella : cartella / *luogo;
  }

  // The sidecar first; the file's own metadata only when it gave no date.
  void leggi_metadati(Passo& p, const fs::path& /*file*/, const std::string& /*est*/,
                      std::optional<Data>& data, std::optional<Posizione>& gps, Lettura& fonte) {
    Metadati letti = anticipo_->prendi(p.i - 1);
    apertura_ = letti.apertura;
    if (membro_ && !(letti.sidecar && letti.sidecar->data)) letti.propri = membro_->propri();
    if (const std::optional<Lettura>& l = letti.sidecar) {
      gps = l->gps;
      if (l->data) {
        data = l->data;
        fonte = *l;
        p.conta("data_json");
      }
    }
    if (const std::optional<Lettura>& l = letti.propri) {
      if (l->data) {
        data = l->data;
        fonte = *l;
        p.conta("data_metadati");
      }
      if (!gps) gps = l->gps;
      if (!fonte.scarto) fonte.scarto = l->scarto;
    }
  }

  // Applies one file's outcome to the summary, in listing order.
  void ritira(Passo& p) {
    if (p.posato && vera_) {
      contenuti_.aggiungi(p.dove, p.dim, fs::path(p.file));
      p.conta("ok");
      p.conta("byte_ok", p.dim);
    }
    Conta& conta = esito_.conta;
    for (const auto& [nome, quanto] : p.conteggi) conta.aggiungi(nome, quanto);
    for (std::string& testo : p.errori) annota_errore(p.file, std::move(testo));
    if (p.disco_pieno) {
      conta.imposta("disco_pieno", 1);
      esito_.interrotto = true;
      esito_.esaminati = p.i - 1;
      return;
    }
    if (p.posato) ++esito_.per_cartella[p.cartella];
  }

  void annota_errore(const std::string& file, std::string testo) {
    esito_.conta.aggiungi("errori");
    if (esito_.errori.size() < MASSIMO_ERRORI) esito_.errori.emplace_back(file, std::move(testo));
  }

  void riferisci(std::size_t i) {
    // Bytes of the files taken in hand, placed or waiting in the batch.
    if (o_.byte_fatti != nullptr) {
      o_.byte_fatti->store(esito_.conta["byte_ok"] + lotto_.byte_da_posare());
    }
    if (!o_.progress) return;
    const auto adesso = Orologio::now();
    if (!riferito_ || adesso - ultimo_rapporto_ > std::chrono::milliseconds(100) ||
        i == esito_.totale) {
      o_.progress("work", i, esito_.totale);
      ultimo_rapporto_ = adesso;
      riferito_ = true;
    }
  }

  const std::vector<fs::path>& sorgenti_;
  const fs::path& destinazione_;
  const Opzioni& o_;
  const bool vera_;
  Esito esito_;
  std::unordered_set<std::string> pianificati_;  // every name given, by `piega_`'s key
  Piegatura piega_;                              // how the destination's disk compares names
  LimitiDisco limiti_;                           // what one name and one file may be there
  std::vector<fs::path> sonde_rimaste_;          // probe files whose removal failed
  std::unordered_map<std::string, bool> cartelle_fatte_;  // folder -> made by this run
  std::unordered_set<std::string> nostri_nomi_;           // names given in those, by `piega_`'s key
  std::unordered_map<std::string, bool> cartelle_viste_;  // preview: folder -> it exists
  SorgentiArchivio archivi_;  // before the finder, which reads its folders
  IndiceJson sidecar_;
  Contenuti contenuti_;
  BloccoDestinazione blocco_;
  Registro registro_;  // closed by its destructor however the run ends
  Lotto lotto_;        // after the log: anything left waiting is dropped before it closes
  std::vector<Media> media_;
  std::optional<LetturaAnticipata> anticipo_;  // after what its workers read
  std::optional<Verifica> verifica_;           // a preview's checks
  std::vector<bool> da_copiare_;
  std::optional<MembroPronto> membro_;  // the archive member in hand
  std::optional<int> apertura_;         // preview: the readers' open test of the file in hand
  Orologio::time_point inizio_{};
  Orologio::time_point ultimo_rapporto_{};
  bool riferito_ = false;
};

}  // namespace

Esito organizza(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                const Opzioni& opzioni) {
  convalida(sorgenti, destinazione, opzioni.sposta);
  Corsa corsa(sorgenti, destinazione, opzioni);
  return corsa.esegui();
}

}  // namespace kivora
