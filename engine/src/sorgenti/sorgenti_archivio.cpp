#include "kivora/sorgenti_archivio.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "kivora/contenuti.hpp"
#include "kivora/piattaforma.hpp"
#include "kivora/propri.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

namespace {

// How much of a member a preview keeps to read its metadata: its beginning
// and its end, which between them hold every block the readers look at (a
// movie's "moov" is read only up to this size, wherever it stands).
constexpr std::uint64_t TESTA = std::uint64_t{64} << 20;
constexpr std::uint64_t CODA = std::uint64_t{64} << 20;

// The reason the folder walk would leave a file at `relativo` inside the
// archive's folder `radice`, whose first bytes `testa()` gives; nothing when
// it would list it.
template <typename Testa>
std::optional<Motivo> regola_membro(const fs::path& radice, const fs::path& relativo,
                                    const std::set<std::string>& escludi, bool con_cestino,
                                    Testa&& testa) {
  std::optional<Motivo> motivo;
  // The archive's folder and the one holding it stand above its members, as
  // a folder's own name and its parent's do above a source's files.
  std::string nonno = radice.parent_path().filename().native();
  std::string padre = radice.filename().native();
  for (const fs::path& parte : relativo.parent_path()) {
    motivo = regola_cartella(motivo, parte.native(), escludi, {padre, nonno}, con_cestino);
    nonno = std::move(padre);
    padre = parte.native();
  }
  return regola_file(motivo, relativo.filename().native(), testa);
}

// True when the resolved `a` is `b` or one of its ancestors.
bool dentro_o_uguale(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    if (j == b.end() || *i != *j) return false;
  }
  return true;
}

// A member's beginning and end in memory, at their offsets in a file of its
// size whose middle is a hole, so that the readers, which take a path, read
// it as they read a file on disk.
class CopiaInMemoria {
 public:
  explicit CopiaInMemoria(std::uint64_t dim) : dim_(dim) {
    fd_ = piattaforma::file_in_memoria("kivora-membro");
    if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(dim)) != 0) fallisci();
  }

  void scrivi(const char* dati, std::size_t n) {
    const std::uint64_t inizio = pos_, fine = pos_ + n;
    pos_ = fine;
    const std::uint64_t da_coda = dim_ > CODA ? dim_ - CODA : 0;
    for (const auto& [a, b] : {std::pair(inizio, std::min(fine, TESTA)),
                               std::pair(std::max(inizio, std::max(da_coda, TESTA)), fine)}) {
      for (std::uint64_t k = a; k < b;) {
        const ssize_t w = ::pwrite(fd_.get(), dati + (k - inizio), static_cast<std::size_t>(b - k),
                                   static_cast<off_t>(k));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fallisci();
        k += static_cast<std::uint64_t>(w);
      }
    }
  }

  // Nothing opens at an empty path: without a path to it, its metadata is
  // not read.
  fs::path percorso() const { return piattaforma::percorso_aperto(fd_.get()).value_or(fs::path()); }

 private:
  // Memory, not the destination's disk: never to be taken for a full disk.
  [[noreturn]] static void fallisci() {
    throw ErroreFile(ENOMEM, "not enough memory to read the archive member");
  }

  Fd fd_;
  std::uint64_t dim_;
  std::uint64_t pos_ = 0;
};

}  // namespace

bool e_sorgente_archivio(const fs::path& p) {
  std::error_code ec;
  return tipo_archivio(p) != TipoArchivio::nessuno && fs::is_regular_file(p, ec);
}

fs::path cartella_archivio(const fs::path& archivio) {
  return archivio.parent_path() / nome_archivio(archivio);
}

void convalida_archivi(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                       bool sposta) {
  std::vector<std::pair<fs::path, std::string>> cartelle;  // resolved folder, archive's name
  for (const fs::path& s : sorgenti) {
    if (tipo_archivio(s) == TipoArchivio::nessuno) continue;
    std::error_code ec;
    const fs::file_status st = fs::status(s, ec);
    if (fs::is_directory(st)) continue;  // a folder that is only named like an archive
    if (!fs::exists(st)) throw KivoraError("Archive not found: " + s.string());
    if (!fs::is_regular_file(st)) throw KivoraError("Not an archive: " + s.string());
    if (sposta) {
      throw KivoraError("Files cannot be moved out of an archive (" + s.filename().string() +
                        "): copy them instead.");
    }
    cartelle.emplace_back(percorso_risolto(cartella_archivio(s)), s.filename().string());
  }
  if (cartelle.empty()) return;

  const fs::path dest = percorso_risolto(destinazione);
  for (const auto& [cartella, nome] : cartelle) {
    if (cartella == dest || dentro_o_uguale(cartella, dest)) {
      throw KivoraError("The destination must be a different folder from the ones to organize.");
    }
    if (dentro_o_uguale(dest, cartella)) {
      throw KivoraError("The destination cannot contain a folder to organize (" +
                        nome_cartella(cartella) + "): choose a destination next to it instead.");
    }
  }
  // An archive's files are told apart from the disk's by their path alone:
  // no other source may list a file under an archive's folder. A folder around
  // one may, as long as nothing stands where its folder would.
  for (std::size_t i = 0; i < cartelle.size(); ++i) {
    const auto& [cartella, nome] = cartelle[i];
    bool coperta = false;
    for (std::size_t j = 0; j < cartelle.size(); ++j) {
      if (j != i && (dentro_o_uguale(cartelle[j].first, cartella) ||
                     dentro_o_uguale(cartella, cartelle[j].first)))
        coperta = true;
    }
    for (const fs::path& s : sorgenti) {
      if (e_sorgente_archivio(s)) continue;
      const fs::path altra = percorso_risolto(s);
      std::error_code ec;
      if (dentro_o_uguale(cartella, altra) ||
          (dentro_o_uguale(altra, cartella) && fs::exists(cartella, ec)))
        coperta = true;
    }
    if (coperta) {
      throw KivoraError("The archive " + nome +
                        " stands for a folder that another source also covers: give only one "
                        "of them.");
    }
  }
}

Lettura MembroPronto::propri() const {
  if (estratto_) return leggi_propri(estratto_->percorso(), estensione_);
  return propri_.value_or(Lettura{});
}

std::unique_ptr<CopiaInCorso> MembroPronto::adotta(const fs::path& dove) {
  if (!estratto_) throw ErroreFile(EINVAL, "the archive member was not extracted");
  FileTemporaneo file = estratto_->cedi_file();
  estratto_.reset();
  return std::make_unique<CopiaInCorso>(CopiaInCorso::Adotta{}, std::move(file), dove);
}

struct SorgentiArchivio::Voce {
  std::string nome;  // as stored, for messages and to recognise it again
  std::string file;  // as listed
  std::uint64_t dimensione = 0;
  std::optional<timespec> modificato;
  std::string problema;
  std::size_t ordinale = 0;  // its place in the archive
  bool serve_propri = true;
};

struct SorgentiArchivio::Archivio_ {
  struct Atteso {
    std::optional<MembroPronto> pronto;
    std::exception_ptr errore;
  };

  fs::path percorso;
  std::vector<Voce> membri;  // listed members, in listing order
  std::unordered_map<std::size_t, std::uint32_t> per_ordinale;
  // The second pass.
  std::unique_ptr<Archivio> lettura;
  std::size_t prossimo = 0;  // place of the next header
  std::exception_ptr rotto;  // the archive cannot be read on
  std::unordered_map<std::uint32_t, Atteso> pronti;
};

SorgentiArchivio::SorgentiArchivio() = default;
SorgentiArchivio::~SorgentiArchivio() = default;

bool SorgentiArchivio::e_membro(std::size_t i) const {
  return i < voci_.size() && voci_[i].first != UINT32_MAX;
}

std::vector<Media> SorgentiArchivio::elenca(const std::vector<fs::path>& sorgenti,
                                            const fs::path& destinazione,
                                            const std::set<std::string>& escludi, bool anteprima,
                                            const std::atomic<bool>* stop, Lasciati* lasciati,
                                            bool con_cestino) {
  std::vector<Media> cartelle_media =
      elenca_media(sorgenti, destinazione, escludi, lasciati, con_cestino);
  std::vector<std::size_t> da_archivio(sorgenti.size(), SIZE_MAX);
  for (std::size_t s = 0; s < sorgenti.size(); ++s) {
    if (!e_sorgente_archivio(sorgenti[s])) continue;
    da_archivio[s] = archivi_.size();
    auto a = std::make_unique<Archivio_>();
    a->percorso = sorgenti[s];
    archivi_.push_back(std::move(a));
  }
  if (archivi_.empty()) {
    voci_.clear();
    return cartelle_media;
  }

  // First pass: every member's header, every sidecar's content.
  for (auto& a : archivi_) {
    const fs::path radice = cartella_archivio(a->percorso);
    cartelle_.accanto[radice.parent_path().native()].push_back(radice.filename().native());
    cartelle_.cartelle[radice.native()];
    cartelle_.prefissi.push_back(radice.native() + "/");
    cartelle_.prefissi.push_back(a->percorso.native() + "/");
    const auto aggiungi_cartella = [&](fs::path cartella) {
      while (cartella.native().size() > radice.native().size()) {
        fs::path sopra = cartella.parent_path();
        auto [it, nuova] = cartelle_.cartelle.try_emplace(cartella.native());
        if (!nuova) return;
        cartelle_.cartelle[sopra.native()].sottocartelle.push_back(cartella.filename().native());
        cartella = std::move(sopra);
      }
    };
    std::map<std::string, Voce>
        per_chiave;  // a name stored twice: the later one, as extracting does
    std::vector<Voce> problemi;
    // Members left, told once the archive is read: by key, in the folder
    // walk's order (a name stored twice once, as extracting keeps one file),
    // then those whose names cannot be made into paths, as stored.
    std::map<std::string, Motivo> da_lasciare;
    std::vector<std::pair<std::string, Motivo>> illeggibili;
    std::size_t ordinale = 0;
    try {
      Archivio lettura(a->percorso);
      while (const std::optional<Membro> m = lettura.prossimo()) {
        // A part of tens of gigabytes takes minutes to read through.
        if (stop != nullptr && stop->load()) break;
        const std::size_t qui = ordinale++;
        if (!m->problema.empty()) {
          // Listed when the folder walk would have listed it, so that it is
          // reported; its name is never made into a path.
          const std::string ultimo = m->nome.substr(m->nome.rfind('/') + 1);
          if (m->tipo == TipoMembro::cartella) continue;
          if (e_media(estensione(fs::path(ultimo)))) {
            Voce v;
            v.nome = m->nome;
            v.file = a->percorso.native() + "/" + m->nome;
            v.problema = m->problema;
            v.ordinale = qui;
            problemi.push_back(std::move(v));
          } else if (lasciati != nullptr && m->tipo == TipoMembro::file) {
            illeggibili.emplace_back(a->percorso.native() + "/" + m->nome, ultimo.starts_with('.')
                                                                               ? Motivo::nascosto
                                                                               : Motivo::non_media);
          }
          continue;
        }
        if (m->tipo == TipoMembro::cartella) {
          aggiungi_cartella(radice / m->relativo);
          continue;
        }
        if (m->tipo != TipoMembro::file) continue;
        const fs::path cartella =
            m->relativo.has_parent_path() ? radice / m->relativo.parent_path() : radice;
        aggiungi_cartella(cartella);
        const std::string nome = m->relativo.filename().string();
        // A movie without an extension is told by the same bytes as on disk.
        const std::optional<Motivo> motivo = regola_membro(
            radice, m->relativo, escludi, con_cestino, [&] { return lettura.leggi_inizio(12); });
        if (minuscolo(nome).ends_with(".json") && !nome.starts_with("._")) {
          cartelle_.cartelle[cartella.native()].json.push_back(nome);
          Lettura l;
          if (m->dimensione <= DIMENSIONE_MASSIMA_JSON) {
            if (const auto testo = lettura.leggi_piccolo(DIMENSIONE_MASSIMA_JSON))
              l = leggi_json_testo(*testo);
          }
          cartelle_.letture[(cartella / nome).native()] = l;
        }
        if (motivo) {
          if (lasciati != nullptr) {
            std::string chiave;
            for (const fs::path& parte : m->relativo) aggiungi_alla_chiave(chiave, parte.native());
            per_chiave.erase(chiave);
            da_lasciare.insert_or_assign(std::move(chiave), *motivo);
          }
          continue;
        }
        std::string chiave;
        for (const fs::path& parte : m->relativo) aggiungi_alla_chiave(chiave, parte.native());
        Voce v;
        v.nome = m->nome;
        v.file = radice.native() + "/" + m->relativo.native();
        v.dimensione = m->dimensione;
        v.modificato = m->modificato;
        v.ordinale = qui;
        da_lasciare.erase(chiave);
        per_chiave.insert_or_assign(std::move(chiave), std::move(v));
      }
    } catch (const std::system_error& e) {
      // The members before the damage stand.
      errori_.emplace_back(a->percorso.native(), e.what());
    }
    for (const auto& [chiave, motivo] : da_lasciare) {
      lasciati->lascia(radice.native() + "/" + percorso_della_chiave(chiave), motivo);
    }
    for (const auto& [file, motivo] : illeggibili) lasciati->lascia(file, motivo);
    a->membri.reserve(per_chiave.size() + problemi.size());
    for (auto& [chiave, v] : per_chiave) a->membri.push_back(std::move(v));
    for (Voce& v : problemi) a->membri.push_back(std::move(v));
    for (std::size_t m = 0; m < a->membri.size(); ++m) {
      const Voce& v = a->membri[m];
      if (!v.problema.empty()) continue;
      a->per_ordinale.emplace(v.ordinale, static_cast<std::uint32_t>(m));
      ++dimensioni_[v.dimensione];
    }
  }

  // The listing, sources in their order.
  std::vector<Media> r;
  voci_.clear();
  std::size_t k = 0;
  for (std::size_t s = 0; s < sorgenti.size(); ++s) {
    if (da_archivio[s] == SIZE_MAX) {
      for (; k < cartelle_media.size() && cartelle_media[k].sorgente == s; ++k) {
        struct stat st;
        if (::stat(cartelle_media[k].file.c_str(), &st) == 0)
          ++dimensioni_[static_cast<std::uint64_t>(st.st_size)];
        r.push_back(std::move(cartelle_media[k]));
        voci_.emplace_back(UINT32_MAX, UINT32_MAX);
      }
      continue;
    }
    const auto n = static_cast<std::uint32_t>(da_archivio[s]);
    const Archivio_& a = *archivi_[n];
    for (std::uint32_t m = 0; m < a.membri.size(); ++m) {
      r.push_back({a.membri[m].file, s});
      voci_.emplace_back(n, m);
    }
  }

  if (anteprima) {
    // A preview reads a member's own metadata only when no sidecar dates it,
    // which the sidecars read in the first pass already tell.
    IndiceJson sidecar;
    sidecar.usa_archivi(&cartelle_);
    for (auto& a : archivi_) {
      for (Voce& v : a->membri) {
        if (!v.problema.empty()) continue;
        const std::optional<fs::path> json = sidecar.trova(v.file);
        v.serve_propri = !(json && sidecar.leggi(*json).data);
      }
    }
  }
  return r;
}

MembroPronto SorgentiArchivio::prepara(std::size_t i, Contenuti& contenuti,
                                       const fs::path* parziali) {
  const auto [n, m] = voci_.at(i);
  Archivio_& a = *archivi_.at(n);
  const Voce& v = a.membri.at(m);
  if (!v.problema.empty()) throw ErroreFile(EINVAL, v.problema);
  if (const auto it = a.pronti.find(m); it != a.pronti.end()) {
    Archivio_::Atteso atteso = std::move(it->second);
    a.pronti.erase(it);
    if (atteso.errore) std::rethrow_exception(atteso.errore);
    return std::move(*atteso.pronto);
  }
  // A preview that needs nothing of the data leaves the archive where it is:
  // most members of an export are dated by their sidecars and match no size.
  if (parziali == nullptr && !v.serve_propri && !impronte_(v, contenuti)) {
    return pronto_(a, nullptr, m, contenuti, nullptr);
  }
  if (a.rotto) std::rethrow_exception(a.rotto);
  // A failure to read on is the archive's: this member and every later one
  // fail with it. A failure inside a member's data is that member's.
  const auto rotto = [&](std::exception_ptr e) {
    a.rotto = e;
    std::rethrow_exception(e);
  };
  try {
    if (!a.lettura) a.lettura = std::make_unique<Archivio>(a.percorso);
  } catch (const std::system_error&) {
    rotto(std::current_exception());
  }
  while (a.prossimo <= v.ordinale) {
    std::optional<Membro> membro;
    try {
      membro = a.lettura->prossimo();
    } catch (const std::system_error&) {
      rotto(std::current_exception());
    }
    if (!membro) {
      rotto(std::make_exception_ptr(ErroreFile(
          EIO, "the archive '" + a.percorso.string() + "' ended before its member " + v.nome)));
    }
    const std::size_t qui = a.prossimo++;
    const auto j = a.per_ordinale.find(qui);
    if (j == a.per_ordinale.end()) continue;
    if (membro->nome != a.membri[j->second].nome) {
      rotto(std::make_exception_ptr(
          ErroreFile(EIO, "the archive '" + a.percorso.string() + "' changed while it was read")));
    }
    if (j->second == m) return pronto_(a, &*membro, m, contenuti, parziali);
    if (j->second < m) continue;  // asked for already
    // Stored before the member asked for, listed after it: made ready now,
    // as the archive will not pass this way again.
    Archivio_::Atteso atteso;
    try {
      atteso.pronto.emplace(pronto_(a, &*membro, j->second, contenuti, parziali));
    } catch (const std::system_error&) {
      atteso.errore = std::current_exception();
    }
    a.pronti.emplace(j->second, std::move(atteso));
  }
  throw ErroreFile(EIO, "cannot read the archive member " + v.nome);
}

bool SorgentiArchivio::impronte_(const Voce& v, const Contenuti& contenuti) const {
  // A member no other file matches in size is never compared: no digest.
  const auto stessa = dimensioni_.find(v.dimensione);
  return v.dimensione > 0 && ((stessa != dimensioni_.end() && stessa->second > 1) ||
                              contenuti.ha_dimensione(v.dimensione));
}

MembroPronto SorgentiArchivio::pronto_(Archivio_& a, const Membro* membro, std::uint32_t m,
                                       Contenuti& contenuti, const fs::path* parziali) {
  const Voce& v = a.membri[m];
  MembroPronto r;
  r.archivio_ = a.percorso;
  r.dimensione_ = v.dimensione;
  r.modificato_ = v.modificato;
  r.estensione_ = estensione(fs::path(v.file));
  const bool impronte = impronte_(v, contenuti);
  if (parziali != nullptr) {
    // Named as a partial file, so that nothing else lists it and a leftover
    // is cleaned up as one.
    const fs::path provvisorio = *parziali / (".kivora-" + std::to_string(++parziali_fatti_));
    MembroEstratto e = a.lettura->estrai_in(*membro, provvisorio, impronte);
    e.chiudi();
    if (impronte) contenuti.conosci(v.file, v.dimensione, e.rapida(), e.completa());
    r.estratto_.emplace(std::move(e));
    return r;
  }
  if (membro == nullptr || (!impronte && !v.serve_propri)) return r;
  std::optional<CopiaInMemoria> copia;
  if (v.serve_propri) copia.emplace(v.dimensione);
  const Archivio::Impronte letto = a.lettura->scorri(
      *membro,
      copia ? std::function<void(const char*, std::size_t)>(
                  [&](const char* dati, std::size_t k) { copia->scrivi(dati, k); })
            : nullptr,
      impronte);
  if (impronte) contenuti.conosci(v.file, v.dimensione, letto.rapida, letto.completa);
  if (copia) r.propri_ = leggi_propri(copia->percorso(), r.estensione_);
  return r;
}

}  // namespace kivora
