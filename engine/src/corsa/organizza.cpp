#include "kivora/organizza.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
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
#include "kivora/raccolta_album.hpp"
#include "kivora/registro.hpp"
#include "kivora/resoconto.hpp"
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

// A preview's report replaces the file at its path: never a log, a lock or a
// photo typed there by mistake.
void convalida_resoconto(const fs::path& file) {
  const std::string nome = file.filename().string();
  std::error_code ec;
  if (nome == FILE_REGISTRO || nome == FILE_BLOCCO ||
      (fs::exists(fs::symlink_status(file, ec)) && e_media(estensione(file)))) {
    throw KivoraError("The list of every file would replace " + file.string() +
                      ": choose another file for it.");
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

// The file in hand, handed from step to step of `Corsa::tratta`.
struct InMano {
  fs::path file;
  std::size_t sorgente = 0;  // the index of the source it was listed under
  std::uint64_t dim = 0;
  // An archive's member, read (in a real run, written out) and held until
  // it is handed over.
  std::optional<MembroPronto> membro{};
  // Its companions, and the names they take beside it once it has its own.
  std::vector<Compagno> compagni{};
  std::vector<fs::path> dove_compagni{};
  // The endings of the other files of its shot (a Live Photo's clip, a RAW's
  // JPEG) whose names must stay free beside its own: set for the first of them.
  std::vector<std::string> fratelli{};
  // `file`'s text in the listing, which outlives the content index that
  // points to it.
  std::string_view elencato{};
  // For the first of a shot, the ending its name keeps after the shot's root
  // (".MP.jpg" of a motion photo's still), so that a number goes before it.
  std::string fine_scatto{};
  // For a file of a shot: the date its shot's names give, and the file time
  // its shot falls back on, taken from the member that has them.
  bool in_scatto = false;
  std::optional<Data> data_nome_scatto{};
  std::optional<std::time_t> ora_scatto{};
};

// The kind a file takes in a shot of several files.
enum class Genere { grezza, foto, video };
Genere genere_di(const std::string& file) {
  const std::string e = estensione(fs::path(file));
  if (contiene(ESTENSIONI_GREZZE, e)) return Genere::grezza;
  if (contiene(ESTENSIONI_FOTO, e)) return Genere::foto;
  return Genere::video;
}

// The file's path without its extension, and that extension as written; an
// empty stem for a name without one.
std::pair<std::string_view, std::string_view> radice_e_fine(std::string_view file) {
  const std::size_t barra = file.rfind('/');
  const std::size_t punto = file.rfind('.');
  if (punto == std::string_view::npos || (barra != std::string_view::npos && punto < barra) ||
      punto == (barra == std::string_view::npos ? 0 : barra + 1)) {
    return {{}, {}};
  }
  return {file.substr(0, punto), file.substr(punto)};
}

// The root a file shares with the other files of its shot, and the ending
// after it: a stem, except that a motion photo's still keeps the ".MP" its
// clip has as extension ("PXL_1.MP.jpg" and "PXL_1.MP" share "PXL_1"), and
// a clip written "PXL_1.MP.mp4" likewise. Empty for a name without a stem.
std::pair<std::string_view, std::string_view> radice_di_scatto(std::string_view file) {
  const auto [radice, fine] = radice_e_fine(file);
  if (radice.empty()) return {{}, {}};
  const std::size_t barra = radice.rfind('/');
  const std::string_view nome = barra == std::string_view::npos ? radice : radice.substr(barra + 1);
  if (nome.size() > 3 && minuscolo(nome.substr(nome.size() - 3)) == ESTENSIONE_CLIP_MOSSA) {
    const std::size_t taglio = radice.size() - 3;
    return {radice.substr(0, taglio), file.substr(taglio)};
  }
  return {radice, fine};
}

// One date and one place for the files of one shot, from the member that has
// them: a photo's own metadata first, then any member's sidecar, then a
// clip's own metadata. Each member keeps its own open test.
std::vector<Metadati> unisci_scatto(const std::vector<Metadati>& letti,
                                    const std::vector<Genere>& generi) {
  std::vector<const Lettura*> ordine;  // candidates, best first
  for (std::size_t k = 0; k < letti.size(); ++k) {
    if (generi[k] != Genere::video && letti[k].propri) ordine.push_back(&*letti[k].propri);
  }
  const std::size_t dopo_foto = ordine.size();
  for (const Metadati& m : letti) {
    if (m.sidecar) ordine.push_back(&*m.sidecar);
  }
  const std::size_t dopo_sidecar = ordine.size();
  for (std::size_t k = 0; k < letti.size(); ++k) {
    if (generi[k] == Genere::video && letti[k].propri) ordine.push_back(&*letti[k].propri);
  }
  std::optional<std::size_t> con_data;
  std::optional<Posizione> gps;
  std::optional<int> scarto;
  for (std::size_t k = 0; k < ordine.size(); ++k) {
    if (!con_data && ordine[k]->data) con_data = k;
    if (!gps) gps = ordine[k]->gps;
    if (!scarto) scarto = ordine[k]->scarto;
  }
  Metadati unito;
  Lettura l = con_data ? *ordine[*con_data] : Lettura{};
  l.gps = gps;
  if (!l.scarto) l.scarto = scarto;
  if (con_data && *con_data >= dopo_foto && *con_data < dopo_sidecar) {
    unito.sidecar = l;
  } else {
    unito.propri = l;
  }
  std::vector<Metadati> r(letti.size(), unito);
  // Each keeps what is its own: its open test, its export's details, and
  // whether its export deleted it.
  for (std::size_t k = 0; k < letti.size(); ++k) {
    r[k].apertura = letti[k].apertura;
    r[k].dimensione = letti[k].dimensione;
    r[k].dettagli = letti[k].dettagli;
    const bool cestinato = letti[k].sidecar && letti[k].sidecar->cestinato;
    if (cestinato && !r[k].sidecar) r[k].sidecar = Lettura{};
    if (r[k].sidecar) r[k].sidecar->cestinato = cestinato;
  }
  return r;
}

// The name a companion `compagno` of `media` takes beside it once the media
// file is named `dove`: `<name>.<ext>.xmp` follows the whole name, the other
// forms the stem, the companion's own ending kept as written. The listing
// paired them as their disk compares names, where case and form may differ
// but the dots never do: the dots before the companion's ending tell its form.
std::string nome_compagno(const fs::path& compagno, const fs::path& media, const fs::path& dove) {
  const std::string c = compagno.filename().string();
  const std::string m = media.filename().string();
  const std::string d = dove.filename().string();
  const std::size_t punto = c.rfind('.');
  const std::string_view base = std::string_view(c).substr(0, punto);
  const auto punti = [](std::string_view n) { return std::count(n.begin(), n.end(), '.'); };
  if (!estensione(fs::path(m)).empty() && punti(base) == punti(m)) return d + c.substr(punto);
  return fs::path(d).stem().string() + c.substr(punto);
}

// One row of the ledger, held while a media file's companions are on their way.
struct Riga {
  Sorte sorte = Sorte::non_raggiunto;
  std::string file;
  std::string dove;
  std::string perche;
  bool resta = false;  // a companion left with its media file
};

// A media file with companions: its row and theirs, written together once
// every companion's step is back, so that its row can tell what became of them.
struct Sospeso {
  std::optional<Riga> media;
  std::vector<Compagno> attesi;
  std::vector<std::optional<Riga>> righe;  // one per companion, in order
  std::vector<std::string> problemi;
};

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
        contenuti_(opzioni.veloce) {
    esito_.simulazione = o_.simulazione;
    esito_.sposta = o_.sposta;
    // A preview places nothing: its files never pass through a batch, and it
    // needs none of the descriptors a batch sets aside.
    if (!o_.compagni) resoconto_.senza_compagni();
    if (vera_) {
      lotto_.emplace(
          registro_, [this](Passo& p) { ritira(p); }, limiti_del_lotto(opzioni));
    }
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
      if (finito()) break;
    }
    // Files already taken in hand get their names before the run ends.
    if (lotto_) lotto_->svuota();
    chiudi_resoconto();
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
    // Indexing a large destination takes a while: the caller may say so.
    const bool indicizza = o_.progress && fs::is_directory(destinazione_, ec);
    if (indicizza) o_.progress("destinazione", 0, 0);
    esito_.conta.imposta("gia_presenti",
                         contenuti_.carica_cartella(destinazione_, vera_ ? &parziali : nullptr));
    if (indicizza) o_.progress("scan", 0, 0);
    // A preview's report goes where it was asked, rows streamed from the first.
    if (!vera_ && o_.resoconto) apri_resoconto(*o_.resoconto);
    media_ = archivi_.elenca(sorgenti_, destinazione_, o_.escludi, !vera_, o_.stop, &resoconto_,
                             o_.con_cestino);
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
    apri_resoconto(destinazione_ / FILE_RESOCONTO);
  }

  void apri_resoconto(const fs::path& file) {
    resoconto_.apri(file);
    esito_.resoconto = file.string();
  }

  // Every listed file the run did not hand back (it stopped, or the disk
  // filled) goes into the ledger too; then the counters of what was left,
  // after all the others, and the report is given its name.
  void chiudi_resoconto() {
    while (!sospesi_.empty()) scrivi_sospeso(sospesi_.begin()->first);
    for (std::size_t k = ritirati_; k < media_.size(); ++k) {
      resoconto_.annota(Sorte::non_raggiunto, media_[k].file);
    }
    resoconto_.compagni_non_raggiunti();
    chiudi_album();
    if (resoconto_.lasciati() > 0) {
      esito_.conta.imposta("lasciati", resoconto_.lasciati());
      for (const Motivo m : MOTIVI) {
        if (resoconto_.lasciati(m) > 0)
          esito_.conta.imposta(contatore_motivo(m), resoconto_.lasciati(m));
      }
    }
    esito_.lasciati_per_tipo = resoconto_.per_tipo();
    if (const std::optional<std::string> errore = resoconto_.conferma()) {
      esito_.note.push_back("The list of every file could not be written: " + *errore + ".");
      esito_.resoconto.clear();
    }
  }

  // The albums of the files placed: a real run rewrites the list in the
  // destination (the earlier entries kept where their files still stand); a
  // preview only counts them. A list that cannot be written is a note.
  void chiudi_album() {
    std::vector<VoceAlbum> voci = album_.voci();
    std::size_t quanti = 0;
    if (!vera_) {
      std::set<std::string> nomi;
      for (const VoceAlbum& v : voci) nomi.insert(v.album);
      quanti = nomi.size();
    } else if (esito_.totale > 0 || !voci.empty()) {
      try {
        quanti = scrivi_album(destinazione_, std::move(voci));
      } catch (const std::exception& e) {
        esito_.note.push_back("The list of albums could not be written: " + messaggio_errore(e) +
                              ".");
      }
    }
    if (quanti > 0) esito_.conta.imposta("album", quanti);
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
    InMano f{m.file, m.sorgente};
    f.elencato = m.file;
    if (!archivi_.e_membro(i - 1)) f.compagni = resoconto_.prendi_compagni(m.file);
    trova_scatto(i - 1, f);
    nello_scatto_.erase(i - 1);  // asked only of files still ahead
    if (const auto r = ripieghi_.find(i - 1); r != ripieghi_.end()) {
      f.in_scatto = true;
      f.data_nome_scatto = r->second.first;
      f.ora_scatto = r->second.second;
      ripieghi_.erase(r);
    }
    // What was read ahead is asked for first: a file its export calls deleted
    // stays where it is, even as a duplicate, which a move would take away,
    // and its sidecars stay with it.
    Metadati letti = letti_di(i - 1);
    if (!o_.con_cestino && cestinato(letti)) {
      for (const Compagno& c : f.compagni) resoconto_.lascia(c.file, Motivo::cestino);
      p.cestino = true;
      consegna(std::move(p));
      if (!finito() && i < esito_.totale) riferisci(i);
      return;
    }
    if (!f.fratelli.empty()) p.conta("scatti");
    std::optional<std::uint64_t> dim;
    // A member of an archive is read (in a real run, written out) now.
    try {
      if (archivi_.e_membro(i - 1)) {
        f.membro.emplace(archivi_.prepara(i - 1, contenuti_, vera_ ? &destinazione_ : nullptr));
        dim = f.membro->dimensione();
      } else if (letti.dimensione) {
        dim = letti.dimensione;  // from the preview's open of it, read ahead
      } else {
        dim = fs::file_size(f.file);
      }
    } catch (const std::exception&) {
      p.fallito(std::current_exception());  // a full disk while a member is written ends the run
    }
    // A waiting twin of this file must be placed and registered before the
    // duplicate test (with `veloce`, any waiting file of the same size may be
    // taken for its twin).
    if (dim && lotto_) {
      if (o_.veloce ? lotto_->dimensione_in_attesa(*dim)
                    : lotto_->gemello_in_attesa(f.file, *dim)) {
        lotto_->svuota();
      } else {
        lotto_->fai_posto(*dim);
      }
      if (lotto_->finito()) return;
    }
    if (dim) {
      f.dim = *dim;
      try {
        prepara(p, f, std::move(letti));
      } catch (const std::exception&) {
        p.fallito(std::current_exception());
      }
    }
    std::vector<Passo> seguito;
    if (!f.compagni.empty()) seguito = accompagna(p, f);
    consegna(std::move(p));
    for (Passo& c : seguito) consegna(std::move(c));
    // Reported once taken in hand, not once its batch is done, so that a
    // Stop pressed on this report ends the run before the next file.
    if (!finito() && i < esito_.totale) riferisci(i);
  }

  // Hands one file's step on: a real run's to the batch, which places it in
  // its turn; a preview's, which has nothing to place, straight to `ritira`.
  void consegna(Passo p) {
    if (lotto_) {
      lotto_->invia(std::move(p));
      return;
    }
    ritira(p);
    if (p.disco_pieno) finito_ = true;
  }

  // True once a full disk has ended the run.
  bool finito() const { return lotto_ ? lotto_->finito() : finito_; }

  static bool cestinato(const Metadati& letti) {
    return (letti.sidecar && letti.sidecar->cestinato) ||
           (letti.dettagli && letti.dettagli->cestinato);
  }

  void prepara(Passo& p, InMano& f, Metadati letti) {
    if (const std::optional<fs::path> uguale =
            contenuti_.identico_a(TestoTenuto{f.elencato}, f.dim)) {
      // A source file that is itself one of the destination's files (a hard
      // link, or its folder reached by another path) is not a duplicate of
      // itself: setting it aside would take it out of its place. It stays.
      if (!f.membro && contenuti_.gia_dentro(f.file)) {
        p.conta("gia_nella_destinazione");
        contenuti_.dimentica(f.file);
        return;
      }
      // A copy the destination held before this run (an earlier run's, most
      // often) is told apart from a duplicate among the sources: the window
      // says "already there" for it.
      if (dentro_cartella(*uguale, destinazione_) &&
          !pianificati_.contiene(piega_.chiave(uguale->native()))) {
        p.conta("doppioni_destinazione");
        p.conta("byte_doppioni_destinazione", f.dim);
      }
      metti_da_parte(p, f, *uguale);
      return;
    }
    const std::string est = estensione(f.file);
    completa_metadati(f, letti);
    const fs::path cartella = cartella_di(p, f, letti);
    std::string nome = f.file.filename().string();
    if (est.empty()) nome += ".MOV";
    // A later file of a shot takes the name its first file took, if free.
    const auto radice = radice_scatto_.find(p.i - 1);
    if (radice != radice_scatto_.end()) {
      nome = radice->second + std::string(radice_di_scatto(f.file.native()).second);
    }
    const fs::path in = destinazione_ / cartella;
    const bool da_copiare = da_copiare_[f.sorgente];
    // Counted before the name is looked for: a file failing there (a file
    // standing where its folder should be) has reached this step all the same.
    if (da_copiare) p.conta("byte_spazio", f.dim);
    const fs::path dove = libero_con_compagni(in, in / nome, f);
    if (radice != radice_scatto_.end()) radice_scatto_.erase(radice);
    if (!f.fratelli.empty()) {
      const std::string resto = radice_del_nome(dove, f);
      for (const std::size_t x : seguono_) radice_scatto_[x] = resto;
      seguono_.clear();
    }
    p.cartella = cartella.string();
    // Reserved at once, placed or not yet, under the key the disk compares
    // names by: no later file of this run may take a name the disk sees as
    // this one, even while this one is still a partial file in the batch.
    pianificati_.riserva(piega_.chiave(dove.native()));
    for (const fs::path& c : f.dove_compagni) pianificati_.riserva(piega_.chiave(c.native()));
    if (!vera_) {
      // A member is checked through its archive, the file the run will read.
      verifica_->file(f.membro ? f.membro->archivio() : f.file, dove, f.dim, o_.sposta, da_copiare,
                      f.membro ? std::nullopt : letti.apertura);
      contenuti_.aggiungi(TestoTenuto{f.elencato}, f.dim);
      p.conta("ok");
      p.conta("byte_ok", f.dim);
      p.posato = true;
      p.dove = dove;  // for the ledger: nothing is placed
      return;
    }
    affida(p, f, dove, o_.sposta ? Azione::spostato : Azione::copiato);
  }

  // A duplicate: counted; in move mode set aside under "_Duplicates".
  void metti_da_parte(Passo& p, InMano& f, const fs::path& uguale) {
    const bool da_copiare = da_copiare_[f.sorgente];
    p.conta("doppioni");
    p.conta("byte_doppioni", f.dim);
    if (o_.sposta && da_copiare) p.conta("byte_spazio", f.dim);
    contenuti_.dimentica(f.file);
    p.identico = uguale;
    if (!o_.sposta) return;
    const fs::path& sorgente = sorgenti_[f.sorgente];
    const fs::path voluto = destinazione_ / CARTELLA_DOPPIONI / nome_cartella(sorgente) /
                            dentro_sorgente(f.file, sorgente);
    const fs::path dove = libero_con_compagni(voluto.parent_path(), voluto, f);
    pianificati_.riserva(piega_.chiave(dove.native()));
    for (const fs::path& c : f.dove_compagni) pianificati_.riserva(piega_.chiave(c.native()));
    if (!vera_) {
      verifica_->file(f.file, dove, f.dim, true, da_copiare);
      p.dove = dove;  // for the ledger: nothing is placed
      return;
    }
    affida(p, f, dove, Azione::doppione);
  }

  // Hands the placement of `f` at `dove` to the batch. A copy (or a move to
  // another disk) writes its data into the partial file now.
  void affida(Passo& p, InMano& f, const fs::path& dove, Azione azione) {
    const bool da_copiare = !o_.sposta || da_copiare_[f.sorgente];
    if (o_.sposta) puo_togliere(f.file);  // before any folder is made for it
    // What the disk would refuse at the end of the copy fails the file now.
    controlla_limiti(limiti_, dove, da_copiare ? f.dim : 0);
    if (crea_cartella(dove.parent_path())) {
      nostri_nomi_.riserva(piega_.chiave(dove.native()));
      for (const fs::path& c : f.dove_compagni) nostri_nomi_.riserva(piega_.chiave(c.native()));
    }
    if (f.membro) {
      p.copia = f.membro->adotta(dove);
    } else if (da_copiare) {
      // A small copy's partial file needs no name until its own: creating and
      // renaming names costs as much as its data. A large one keeps a named
      // partial file, whose space the next run frees after a crash (that of a
      // file without a name waits for the file system's repair on some disks).
      const Scopo scopo = o_.sposta ? Scopo::spostamento : Scopo::copia;
      p.copia = f.dim < COPIA_PICCOLA ? std::make_unique<CopiaInCorso>(FileTemporaneo::SenzaNome{},
                                                                       f.file, dove, scopo)
                                      : std::make_unique<CopiaInCorso>(f.file, dove, scopo);
    }
    p.azione = azione;
    p.dove = dove;
    p.dim = f.dim;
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
                     nostri_nomi_.contiene(piega_.chiave(voluto.native()));
    } else {
      auto [it, nuova] = cartelle_viste_.try_emplace(cartella.native(), true);
      if (nuova) {
        it->second = esiste_qualcosa(cartella);
      }
      guarda_disco = it->second;
    }
    return nome_libero(voluto, pianificati_, lotto_ ? &lotto_->nomi() : nullptr, guarda_disco,
                       piega_);
  }

  // When the file `k` is the first of a shot of several files (same folder,
  // same root, `radice_di_scatto`: a photo with a clip or a RAW with its
  // JPEG), reads them all now and gives each the shot's one date and place;
  // `f.fratelli` gets the endings of the others. The files whose names begin
  // with the root and a dot stand together in the listing, though others
  // may stand among them ("PXL_1.MP(1).jpg" between "PXL_1.MP" and
  // "PXL_1.MP.jpg"): those keep their own reading.
  void trova_scatto(std::size_t k, InMano& f) {
    if (nello_scatto_.count(k) != 0 || archivi_.e_membro(k)) return;
    const std::string_view radice = radice_di_scatto(media_[k].file).first;
    if (radice.empty()) return;
    const std::string inizio = std::string(radice) + '.';
    std::vector<std::size_t> membri = {k};
    std::vector<Genere> generi = {genere_di(media_[k].file)};
    for (std::size_t j = k + 1; j < media_.size() && j - k < 16 && membri.size() < 4 &&
                                !archivi_.e_membro(j) && media_[j].file.starts_with(inizio);
         ++j) {
      if (nello_scatto_.count(j) == 0 && radice_di_scatto(media_[j].file).first == radice) {
        membri.push_back(j);
        generi.push_back(genere_di(media_[j].file));
      }
    }
    const auto conta_di = [&](Genere g) { return std::count(generi.begin(), generi.end(), g); };
    const bool vivo = conta_di(Genere::video) > 0 && conta_di(Genere::video) < long(generi.size());
    const bool grezzo = conta_di(Genere::grezza) > 0 && conta_di(Genere::foto) > 0;
    if (membri.size() < 2 || !(vivo || grezzo)) return;
    // The readings are taken in listing order, those of the files among the
    // shot's kept for their own turn.
    std::vector<Metadati> letti;
    for (std::size_t x = k; x <= membri.back(); ++x) {
      Metadati m = letti_di(x);
      if (std::find(membri.begin(), membri.end(), x) != membri.end()) {
        letti.push_back(std::move(m));
      } else {
        scatto_letti_[x] = std::move(m);
      }
    }
    std::vector<Metadati> uniti = unisci_scatto(letti, generi);
    // Below every member's own metadata and sidecar: the first date a name
    // gives, then one file time, a RAW's before a photo's before a clip's
    // (the camera's own file first), so that no member's name or time pulls
    // it away from the others.
    std::vector<std::size_t> ordine;
    for (const Genere g : {Genere::grezza, Genere::foto, Genere::video}) {
      for (std::size_t m = 0; m < membri.size(); ++m) {
        if (generi[m] == g) ordine.push_back(m);
      }
    }
    std::optional<Data> dal_nome;
    std::optional<std::time_t> ora;
    for (const std::size_t m : ordine) {
      if (!dal_nome) dal_nome = leggi_data_nome(media_[membri[m]].file);
      if (!ora && o_.usa_data_file) {
        try {
          ora = ora_del_file(media_[membri[m]].file);
        } catch (const std::exception&) {
          // This member's own step will fail on it; another's time holds.
        }
      }
    }
    for (std::size_t m = 0; m < membri.size(); ++m) {
      nello_scatto_.insert(membri[m]);
      scatto_letti_[membri[m]] = std::move(uniti[m]);
      ripieghi_[membri[m]] = {dal_nome, ora};
    }
    f.fine_scatto = radice_di_scatto(media_[k].file).second;
    seguono_.assign(membri.begin() + 1, membri.end());
    for (std::size_t m = 1; m < membri.size(); ++m) {
      f.fratelli.emplace_back(radice_di_scatto(media_[membri[m]].file).second);
    }
  }

  // The root of the name `dove` a shot's first file `f` took, which the
  // others' names follow.
  static std::string radice_del_nome(const fs::path& dove, const InMano& f) {
    const std::string d = dove.filename().string();
    if (!f.fine_scatto.empty() && d.size() > f.fine_scatto.size() && d.ends_with(f.fine_scatto)) {
      return d.substr(0, d.size() - f.fine_scatto.size());
    }
    return dove.stem().string();
  }

  // A free name for `voluto` in `cartella` whose companions' names beside it
  // are free too (`f.dove_compagni`): when one of theirs is taken, the media
  // file takes its next name, so that the names stay a set.
  fs::path libero_con_compagni(const fs::path& cartella, const fs::path& voluto, InMano& f) {
    // The first of a shot numbers its root, not its last stem: "PXL_1_1.MP.jpg"
    // beside "PXL_1_1.MP", never "PXL_1.MP_1.jpg".
    const std::string voluto_nome = voluto.filename().string();
    const bool numera_radice = !f.fratelli.empty() && !f.fine_scatto.empty() &&
                               voluto_nome.size() > f.fine_scatto.size() &&
                               voluto_nome.ends_with(f.fine_scatto);
    std::uint64_t numero = 0;
    const auto prossimo = [&]() -> fs::path {
      if (!numera_radice) return libero(cartella, voluto);
      const std::string radice = voluto_nome.substr(0, voluto_nome.size() - f.fine_scatto.size());
      for (;;) {
        const fs::path c = numero == 0
                               ? voluto
                               : cartella / (radice + "_" + std::to_string(numero) + f.fine_scatto);
        ++numero;
        if (libero(cartella, c) == c) return c;
      }
    };
    fs::path dove = prossimo();
    if (f.compagni.empty() && f.fratelli.empty()) return dove;
    std::vector<std::string> provati;  // names held aside while the next is tried
    const auto rilascia = [&] {
      for (const std::string& k : provati) pianificati_.rilascia(k);
    };
    try {
      for (;;) {
        f.dove_compagni.clear();
        std::vector<std::string> presi;
        bool liberi = true;
        for (const Compagno& c : f.compagni) {
          const fs::path suo = cartella / nome_compagno(c.file, f.file, dove);
          const std::string chiave = piega_.chiave(suo.native());
          if (libero(cartella, suo) != suo || pianificati_.contiene(chiave)) {
            liberi = false;
            break;
          }
          // Two companions the disk would take for one name (".xmp", ".XMP").
          pianificati_.riserva(chiave);
          presi.push_back(chiave);
          f.dove_compagni.push_back(suo);
        }
        // The other files of its shot, named after it with their own endings.
        for (std::size_t k = 0; liberi && k < f.fratelli.size(); ++k) {
          const fs::path suo = cartella / (radice_del_nome(dove, f) + f.fratelli[k]);
          if (libero(cartella, suo) != suo) liberi = false;
        }
        for (const std::string& k : presi) pianificati_.rilascia(k);
        if (liberi) break;
        provati.push_back(piega_.chiave(dove.native()));
        pianificati_.riserva(provati.back());
        dove = prossimo();
      }
    } catch (...) {
      rilascia();
      throw;
    }
    rilascia();
    return dove;
  }

  // The steps of `f`'s companions, after its own step `p`: each goes where
  // it went, as it went; those that stay with it get their rows now.
  std::vector<Passo> accompagna(Passo& p, InMano& f) {
    Sospeso& s = sospesi_[p.i];
    s.attesi = f.compagni;
    s.righe.resize(f.compagni.size());
    const auto contato = [&](std::string_view nome) {
      return std::any_of(p.conteggi.begin(), p.conteggi.end(),
                         [&](const auto& c) { return c.first == nome; });
    };
    std::string resta;
    Sorte sorte = Sorte::lasciato;
    const bool posa = !p.disco_pieno && p.errori.empty() && !p.dove.empty() &&
                      f.dove_compagni.size() == f.compagni.size();
    if (p.disco_pieno) {
      sorte = Sorte::non_raggiunto;
    } else if (!p.errori.empty()) {
      resta = ", which stays: it could not be placed";
    } else if (contato("gia_nella_destinazione")) {
      resta = ", which is already in the destination";
    } else if (contato("doppioni") && !o_.sposta) {
      resta = ", a duplicate of '" + p.identico.string() + "': nothing is copied";
    } else if (!posa) {
      resta = ", which stays";
    }
    if (!posa) {
      for (std::size_t k = 0; k < f.compagni.size(); ++k) {
        Riga r{sorte, f.compagni[k].file, {}, {}, sorte == Sorte::lasciato};
        if (r.resta) r.perche = std::string(testo_motivo(Motivo::compagno)) + resta;
        s.righe[k] = std::move(r);
      }
      return {};
    }
    if (vera_) p.media_posato = std::make_shared<bool>(false);
    const bool da_copiare = !o_.sposta || da_copiare_[f.sorgente];
    std::vector<Passo> passi;
    for (std::size_t k = 0; k < f.compagni.size(); ++k) {
      Passo c;
      c.i = p.i;
      c.file = f.compagni[k].file;
      c.compagno = true;
      c.media_posato = p.media_posato;
      const fs::path& dove = f.dove_compagni[k];
      try {
        const std::uint64_t dim = fs::file_size(c.file);
        if (da_copiare_[f.sorgente]) c.conta("byte_spazio", dim);
        c.dove = dove;
        c.dim = dim;
        if (!vera_) {
          verifica_->file(c.file, dove, dim, o_.sposta, da_copiare_[f.sorgente]);
          c.posato = true;
        } else {
          if (o_.sposta) puo_togliere(c.file);
          controlla_limiti(limiti_, dove, da_copiare ? dim : 0);
          if (da_copiare) {
            const Scopo scopo = o_.sposta ? Scopo::spostamento : Scopo::copia;
            c.copia = dim < COPIA_PICCOLA ? std::make_unique<CopiaInCorso>(
                                                FileTemporaneo::SenzaNome{}, c.file, dove, scopo)
                                          : std::make_unique<CopiaInCorso>(c.file, dove, scopo);
          }
          c.azione = o_.sposta ? Azione::spostato : Azione::copiato;
        }
      } catch (const std::exception&) {
        c.fallito(std::current_exception());
      }
      passi.push_back(std::move(c));
    }
    return passi;
  }

  // A companion's step back: counted, and its row held with its media file's.
  void ritira_compagno(Passo& c) {
    Conta& conta = esito_.conta;
    for (const auto& [nome, quanto] : c.conteggi) conta.aggiungi(nome, quanto);
    Sospeso& s = sospesi_[c.i];
    std::size_t k = 0;
    while (k < s.attesi.size() && (s.righe[k] || s.attesi[k].file != c.file)) ++k;
    if (k == s.attesi.size()) return;
    const std::string nome = fs::path(c.file).filename().string();
    Riga r{Sorte::posato, c.file, {}, {}, false};
    if (c.disco_pieno) {
      conta.imposta("disco_pieno", 1);
      esito_.interrotto = true;
      esito_.esaminati = c.i;  // its media file was handled
      r.sorte = Sorte::non_raggiunto;
      r.perche = "the destination's disk is full";
      s.problemi.push_back("its sidecar '" + nome + "' was not placed: the disk is full");
    } else if (!c.errori.empty()) {
      r.sorte = Sorte::fallito;
      r.perche = c.errori.front();
      s.problemi.push_back("its sidecar '" + nome + "' stayed in the source: " + c.errori.front());
      for (std::string& testo : c.errori) annota_errore(c.file, std::move(testo));
    } else if (c.senza_media || !c.posato) {
      r.sorte = Sorte::lasciato;
      r.resta = true;
      r.perche = std::string(testo_motivo(Motivo::compagno)) + ", which was not placed";
    } else {
      if (s.media && s.media->sorte == Sorte::doppione_da_parte) {
        r.sorte = Sorte::doppione_da_parte;  // set aside with it
      } else {
        conta.aggiungi("compagni");
      }
      r.dove = c.dove.native();
      r.perche = testo_motivo(Motivo::compagno);
      if (!s.attesi[k].nota.empty()) r.perche += " (" + s.attesi[k].nota + ")";
    }
    s.righe[k] = std::move(r);
    if (s.media && std::all_of(s.righe.begin(), s.righe.end(), [](const auto& x) { return x; })) {
      scrivi_sospeso(c.i);
    }
  }

  // Writes the rows held for the file `i`, the media file's first; a
  // companion whose step never came back was not reached.
  void scrivi_sospeso(std::size_t i) {
    const auto it = sospesi_.find(i);
    if (it == sospesi_.end()) return;
    Sospeso s = std::move(it->second);
    sospesi_.erase(it);
    if (s.media) {
      Riga& m = *s.media;
      for (const std::string& problema : s.problemi) {
        m.perche += (m.perche.empty() ? "" : "; ") + problema;
      }
      scrivi(m);
    }
    for (std::size_t k = 0; k < s.attesi.size(); ++k) {
      scrivi(s.righe[k] ? *s.righe[k]
                        : Riga{Sorte::non_raggiunto, s.attesi[k].file, {}, {}, false});
    }
  }

  void scrivi(const Riga& r) {
    if (r.resta) {
      resoconto_.resta(r.file, r.perche);
    } else {
      resoconto_.annota(r.sorte, r.file, r.dove, r.perche);
    }
  }

  // True when `cartella` was made by this run.
  bool crea_cartella(const fs::path& cartella) {
    const auto it = cartelle_fatte_.find(cartella.native());
    if (it != cartelle_fatte_.end()) return it->second;
    const bool nuova = fs::create_directories(cartella);
    cartelle_fatte_.emplace(cartella.native(), nuova);
    return nuova;
  }

  // The date and place folders of `f`, relative to the destination, from
  // what was read of it (`letti`), else from its name or time.
  fs::path cartella_di(Passo& p, const InMano& f, const Metadati& letti) {
    std::optional<Data> data;
    std::optional<Posizione> gps;
    Lettura fonte;  // the instant `data` was made from, if any, and the camera's offset
    if (const std::optional<Lettura>& l = letti.sidecar) {
      gps = l->gps;
      if (l->data) {
        data = l->data;
        fonte = *l;
        p.conta("data_json");
      }
    }
    if (const std::optional<Lettura>& l = letti.dettagli; l && l->data && !data) {
      data = l->data;
      fonte = *l;
      p.conta("data_icloud");
    }
    if (const std::optional<Lettura>& l = letti.propri) {
      if (l->data && !data) {
        data = l->data;
        fonte = *l;
        p.conta("data_metadati");
      }
      if (!gps) gps = l->gps;
      if (!fonte.scarto) fonte.scarto = l->scarto;
    }
    if (!data) {
      data = f.in_scatto ? f.data_nome_scatto : leggi_data_nome(f.file);
      if (data) p.conta("data_nome");
    }
    if (!data && o_.usa_data_file) {
      const std::optional<std::time_t> ora = f.membro       ? ora_membro(*f.membro)
                                             : f.ora_scatto ? f.ora_scatto
                                                            : ora_del_file(f.file);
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
      cartella = fs::path(std::to_string(data->anno)) /
                 std::string(MESI.at(static_cast<std::size_t>(data->mese - 1)));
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

  // What was read ahead of the file `k`: its shot's share when it is one of
  // a shot of several files.
  Metadati letti_di(std::size_t k) {
    if (const auto it = scatto_letti_.find(k); it != scatto_letti_.end()) {
      Metadati letti = std::move(it->second);
      scatto_letti_.erase(it);
      return letti;
    }
    return anticipo_->prendi(k);
  }

  // Completes what was read ahead of `f` (the sidecar and, when it gave no
  // date, the file's own metadata) with a member's own, read as it was streamed.
  static void completa_metadati(const InMano& f, Metadati& letti) {
    if (f.membro && !(letti.sidecar && letti.sidecar->data)) letti.propri = f.membro->propri();
  }

  // Applies one file's outcome to the summary, in listing order.
  void ritira(Passo& p) {
    if (p.compagno) {
      ritira_compagno(p);
      return;
    }
    if (p.posato && vera_) {
      contenuti_.aggiungi(p.dove, p.dim, fs::path(p.file));
      p.conta("ok");
      p.conta("byte_ok", p.dim);
    }
    Conta& conta = esito_.conta;
    for (const auto& [nome, quanto] : p.conteggi) conta.aggiungi(nome, quanto);
    annota_sorte(p);
    for (std::string& testo : p.errori) annota_errore(p.file, std::move(testo));
    if (p.disco_pieno) {
      conta.imposta("disco_pieno", 1);
      esito_.interrotto = true;
      esito_.esaminati = p.i - 1;
      return;
    }
    if (p.posato) ++esito_.per_cartella[p.cartella];
  }

  // The file's outcome in the ledger, as the counters it reached tell.
  void annota_sorte(const Passo& p) {
    ritirati_ = p.i;
    const auto contato = [&](std::string_view nome) {
      return std::any_of(p.conteggi.begin(), p.conteggi.end(),
                         [&](const auto& c) { return c.first == nome; });
    };
    Riga r{Sorte::posato, p.file, {}, {}, false};
    if (p.disco_pieno) {
      r = {Sorte::non_raggiunto, p.file, {}, "the destination's disk is full", false};
    } else if (!p.errori.empty()) {
      r = {Sorte::fallito, p.file, {}, p.errori.front(), false};
    } else if (p.cestino) {
      resoconto_.lascia(p.file, Motivo::cestino);
      return;
    } else if (contato("gia_nella_destinazione")) {
      r.sorte = Sorte::gia_nella_destinazione;
      album_.annota(p.file, p.file);
    } else if (contato("doppioni")) {
      // Its album lists the file it duplicates, which stays in its place.
      album_.annota(p.file, p.identico);
      if (o_.sposta) {
        r = {Sorte::doppione_da_parte, p.file, p.dove.native(), {}, false};
      } else {
        r = {Sorte::doppione_saltato, p.file, p.identico.native(), {}, false};
      }
    } else {
      r.dove = p.dove.native();
      album_.annota(p.file, p.dove);
    }
    const auto it = sospesi_.find(p.i);
    if (it == sospesi_.end()) {
      scrivi(r);
      return;
    }
    it->second.media = std::move(r);
    const auto& righe = it->second.righe;
    if (std::all_of(righe.begin(), righe.end(), [](const auto& x) { return x.has_value(); })) {
      scrivi_sospeso(p.i);
    }
  }

  void annota_errore(const std::string& file, std::string testo) {
    esito_.conta.aggiungi("errori");
    if (esito_.errori.size() < MASSIMO_ERRORI) esito_.errori.emplace_back(file, std::move(testo));
  }

  void riferisci(std::size_t i) {
    // Bytes of the files taken in hand, placed or waiting in the batch.
    if (o_.byte_fatti != nullptr) {
      o_.byte_fatti->store(esito_.conta["byte_ok"] + (lotto_ ? lotto_->byte_da_posare() : 0));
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
  NomiPianificati pianificati_;          // every name given, by `piega_`'s key
  Piegatura piega_;                      // how the destination's disk compares names
  LimitiDisco limiti_;                   // what one name and one file may be there
  std::vector<fs::path> sonde_rimaste_;  // probe files whose removal failed
  std::unordered_map<std::string, bool> cartelle_fatte_;  // folder -> made by this run
  NomiPianificati nostri_nomi_;                           // names given in those, by `piega_`'s key
  std::unordered_map<std::string, bool> cartelle_viste_;  // preview: folder -> it exists
  SorgentiArchivio archivi_;  // before the finder, which reads its folders
  IndiceJson sidecar_;
  Contenuti contenuti_;
  BloccoDestinazione blocco_;
  Registro registro_;  // closed by its destructor however the run ends
  // A real run's batch, after the log: anything left waiting is dropped
  // before it closes.
  std::optional<Lotto> lotto_;
  std::vector<Media> media_;
  std::optional<LetturaAnticipata> anticipo_;  // after what its workers read
  std::optional<Verifica> verifica_;           // a preview's checks
  std::vector<bool> da_copiare_;               // by source: its files are copied (not renamed)
  bool finito_ = false;                        // a preview's: a full disk ended it
  Orologio::time_point inizio_{};
  Orologio::time_point ultimo_rapporto_{};
  bool riferito_ = false;

  // The ledger of every file; its partial report goes if the run throws.
  // Rows are kept for a report: a real run's, or a preview's that asks.
  Resoconto resoconto_{vera_ || o_.resoconto.has_value()};
  RaccoltaAlbum album_{destinazione_};
  std::size_t ritirati_ = 0;                // files handed back so far, in listing order
  std::map<std::size_t, Sospeso> sospesi_;  // media files whose companions are on their way
  // Shots of several files, by listing index: the files found in one, what
  // was read of each (made one; and of a file among a shot's, read early),
  // and the root the first one's name took.
  std::unordered_set<std::size_t> nello_scatto_;
  std::unordered_map<std::size_t, Metadati> scatto_letti_;
  std::unordered_map<std::size_t, std::string> radice_scatto_;
  // The later files of the last shot found, by listing index.
  std::vector<std::size_t> seguono_;
  // Each shot file's fallback date from a name, and file time.
  std::unordered_map<std::size_t, std::pair<std::optional<Data>, std::optional<std::time_t>>>
      ripieghi_;
};

}  // namespace

Esito organizza(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                const Opzioni& opzioni) {
  convalida(sorgenti, destinazione, opzioni.sposta);
  if (opzioni.simulazione && opzioni.resoconto) convalida_resoconto(*opzioni.resoconto);
  Corsa corsa(sorgenti, destinazione, opzioni);
  return corsa.esegui();
}

}  // namespace kivora
