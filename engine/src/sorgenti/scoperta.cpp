#include "kivora/scoperta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

#include "kivora/fd.hpp"

namespace kivora {

namespace {

enum class Tipo { file, cartella, altro };

// What a directory entry is, without following a link to a folder: a link to
// a folder counts as neither file nor folder; a link to a file, or a broken
// link, counts as a file, so that its failure is reported by the run.
Tipo tipo_di(int cartella, const dirent& voce) {
  unsigned char t = voce.d_type;
  struct stat st;
  if (t == DT_UNKNOWN) {
    if (fstatat(cartella, voce.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Tipo::altro;
    if (S_ISDIR(st.st_mode)) return Tipo::cartella;
    if (S_ISREG(st.st_mode)) return Tipo::file;
    if (!S_ISLNK(st.st_mode)) return Tipo::altro;
    t = DT_LNK;
  }
  if (t == DT_DIR) return Tipo::cartella;
  if (t == DT_REG) return Tipo::file;
  if (t != DT_LNK) return Tipo::altro;  // pipes, sockets, devices: reading them could block
  if (fstatat(cartella, voce.d_name, &st, 0) != 0) return Tipo::file;
  if (S_ISREG(st.st_mode)) return Tipo::file;
  return Tipo::altro;
}

int apri_file(int cartella, const char* nome);
std::string testa_di(int fd);

// Folders open at once along the path being walked, beyond the source itself.
// Deeper folders are closed and opened again from the source when the walk
// comes back to them, so a tree of any depth needs only these descriptors.
constexpr std::size_t APERTE_AL_MASSIMO = 48;

// One folder on the path from the source to the folder being walked.
struct Livello {
  std::string chiave;  // relative key; "" for the source itself
  std::string nome;    // its name in the folder above
  Identita identita;
  std::optional<Motivo> motivo;  // why its files are left, if they are
  int fd = -1;                   // -1 once closed to keep descriptors few
  // Subfolders still to visit, with the reason their files are left.
  std::vector<std::pair<std::string, std::optional<Motivo>>> sotto;
};

Identita identita_fd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The walk of one source. Every folder is opened by its name inside the
// folder above it, so no path is ever handed to the system whole: a tree
// deeper than the system's longest path is walked like any other.
class Cammino {
 public:
  Cammino(const fs::path& radice, const fs::path& radice_risolta,
          const std::optional<Identita>& destinazione, const fs::path& destinazione_risolta,
          const std::set<std::string>& escludi, Lasciati* lasciati, bool con_cestino)
      : radice_(radice),
        radice_risolta_(radice_risolta),
        destinazione_(destinazione),
        destinazione_risolta_(destinazione_risolta),
        escludi_(escludi),
        lasciati_(lasciati),
        con_cestino_(con_cestino),
        nome_radice_(radice_risolta.filename().native()),
        sopra_radice_(radice_risolta.parent_path().filename().native()) {
    prefisso_ = radice.native();
    if (!prefisso_.empty() && prefisso_.back() != '/') prefisso_ += '/';
  }

  ~Cammino() {
    for (Livello& l : livelli_) chiudi(l);
  }
  Cammino(const Cammino&) = delete;
  Cammino& operator=(const Cammino&) = delete;

  std::vector<std::string> trova() {
    // The source itself may be given as a link to a folder; below it, links
    // are never entered.
    const int fd = ::open(radice_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};  // unreadable or vanished
    // A source that is itself an export's trash folder is left whole.
    const fs::path& r = radice_risolta_;
    const std::optional<Motivo> della_radice =
        !con_cestino_ &&
                e_cestino(nome_radice_,
                          {sopra_radice_, r.parent_path().parent_path().filename().native()})
            ? std::optional<Motivo>(Motivo::cestino)
            : std::nullopt;
    livelli_.push_back({"", "", identita_fd(fd), della_radice, fd, {}});
    leggi(livelli_.back());
    while (!livelli_.empty()) {
      Livello& qui = livelli_.back();
      if (qui.sotto.empty()) {
        chiudi(qui);
        livelli_.pop_back();
        if (prima_aperta_ > livelli_.size()) prima_aperta_ = livelli_.size();
        continue;
      }
      auto [nome, motivo] = std::move(qui.sotto.back());
      qui.sotto.pop_back();
      if (qui.fd < 0 && !riapri()) continue;
      entra(std::move(nome), motivo);
    }
    std::sort(trovati_.begin(), trovati_.end());
    // Told in the listing's order too, so that two walks of one tree agree.
    std::sort(lasciati_trovati_.begin(), lasciati_trovati_.end());
    for (Lasciato& l : lasciati_trovati_) {
      const std::string file = prefisso_ + percorso_della_chiave(std::move(l.chiave));
      if (l.padrone) {
        lasciati_->accompagna(file, prefisso_ + percorso_della_chiave(std::move(l.padrone->media)),
                              l.padrone->nota);
      } else {
        lasciati_->lascia(file, l.motivo);
      }
    }
    lasciati_trovati_ = {};
    return std::move(trovati_);
  }

 private:
  static void chiudi(Livello& l) {
    if (l.fd >= 0) std::ignore = ::close(l.fd);
    l.fd = -1;
  }

  // Runs `apri`, which opens a descriptor (-1 and errno when it cannot). A
  // lack of descriptors or memory is not a property of the folder: rather
  // than leave a part of the tree out unseen, the walk first lets go of the
  // folders it keeps open (all but the source, the last level and `tieni`)
  // and tries again, and then gives up with the system's error.
  template <typename Apri>
  int con_posto(Apri apri, int tieni, const std::string& chiave) {
    int fd = apri();
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      for (std::size_t k = 1; k + 1 < livelli_.size(); ++k) {
        if (livelli_[k].fd != tieni) chiudi(livelli_[k]);
      }
      prima_aperta_ = std::max<std::size_t>(1, livelli_.size() - 1);
      fd = apri();
    }
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot list the folder '" + percorso(chiave) + "'");
    }
    return fd;
  }

  // Opens the folder `nome` inside `dentro`, never through a link.
  int apri_in(int dentro, const std::string& nome, const std::string& chiave) {
    return con_posto(
        [&] {
          return ::openat(dentro, nome.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        },
        dentro, chiave);
  }

  std::string percorso(const std::string& chiave) const {
    return chiave.empty() ? radice_.string() : (radice_ / percorso_relativo(chiave)).string();
  }

  // Visits the subfolder `nome` of the last level, which is open.
  void entra(std::string nome, std::optional<Motivo> motivo) {
    const Livello& su = livelli_.back();
    std::string chiave = su.chiave.empty() ? nome : su.chiave + SEPARATORE_CHIAVE + nome;
    const int fd = apri_in(su.fd, nome, chiave);
    if (fd < 0) return;  // unreadable, vanished or replaced by a link
    const Identita id = identita_fd(fd);
    // The destination is left out by what it is, whichever path reaches it
    // (a bind mount of it inside a source too); by its resolved path only
    // when it cannot be looked at.
    const bool e_destinazione =
        destinazione_
            ? id == *destinazione_
            : fs::path(radice_risolta_ / percorso_relativo(chiave)) == destinazione_risolta_;
    if (e_destinazione) {
      std::ignore = ::close(fd);
      return;
    }
    livelli_.push_back({std::move(chiave), std::move(nome), id, motivo, fd, {}});
    if (livelli_.size() - prima_aperta_ > APERTE_AL_MASSIMO) {
      chiudi(livelli_[prima_aperta_]);
      ++prima_aperta_;
    }
    leggi(livelli_.back());
  }

  static std::string percorso_relativo(const std::string& chiave) {
    return percorso_della_chiave(chiave);
  }

  // Opens the last level again, name by name from the source, keeping the
  // deepest levels open on the way. A folder on the way that is no longer the
  // one walked before (renamed, replaced) ends what is left of that level.
  bool riapri() {
    const std::size_t ultimo = livelli_.size() - 1;
    const std::size_t da_tenere = ultimo >= APERTE_AL_MASSIMO ? ultimo - APERTE_AL_MASSIMO + 1 : 1;
    int su = livelli_[0].fd;
    int di_passaggio = -1;
    for (std::size_t k = 1; k <= ultimo; ++k) {
      Livello& l = livelli_[k];
      const int fd = l.fd >= 0 ? l.fd : apri_in(su, l.nome, l.chiave);
      if (di_passaggio >= 0) std::ignore = ::close(di_passaggio);
      di_passaggio = -1;
      if (fd < 0 || (l.fd < 0 && identita_fd(fd) != l.identita)) {
        if (fd >= 0) std::ignore = ::close(fd);
        for (std::size_t j = da_tenere; j < k; ++j) chiudi(livelli_[j]);
        livelli_[ultimo].sotto.clear();
        return false;
      }
      if (k >= da_tenere || l.fd >= 0) {
        l.fd = fd;
      } else {
        di_passaggio = fd;
      }
      su = fd;
    }
    prima_aperta_ = da_tenere;
    return true;
  }

  // Notes the media of the open folder `l` and the subfolders to visit.
  void leggi(Livello& l) {
    const int copia = con_posto([&] { return ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0); }, l.fd, l.chiave);
    if (copia < 0) return;
    DIR* cartella = fdopendir(copia);
    if (cartella == nullptr) {
      std::ignore = ::close(copia);
      return;
    }
    const std::string prefisso = l.chiave.empty() ? l.chiave : l.chiave + SEPARATORE_CHIAVE;
    // The names above this folder's subfolders, the source's own included.
    const std::size_t qui = livelli_.size() - 1;
    const auto nome_di = [&](std::size_t k) -> std::string_view {
      return k == 0 ? std::string_view(nome_radice_) : std::string_view(livelli_[k].nome);
    };
    const Sopra dove{nome_di(qui), qui == 0 ? std::string_view(sopra_radice_) : nome_di(qui - 1)};
    // This folder's media names, and its left files that may be companions
    // of them (by index into `lasciati_trovati_`).
    std::vector<std::string> media_qui;
    std::vector<std::size_t> forse_compagni;
    while (const dirent* voce = readdir(cartella)) {
      const std::string_view nome = voce->d_name;
      if (nome.empty() || nome == "." || nome == "..") continue;
      // Without anyone to tell, what is left out need not be looked at.
      if (lasciati_ == nullptr && (l.motivo || nome[0] == '.')) continue;
      const Tipo tipo = tipo_di(l.fd, *voce);
      if (tipo == Tipo::cartella) {
        const std::optional<Motivo> motivo =
            regola_cartella(l.motivo, nome, escludi_, dove, con_cestino_);
        if (motivo && lasciati_ == nullptr) continue;
        l.sotto.emplace_back(std::string(nome), motivo);
      } else if (tipo == Tipo::file) {
        const std::optional<Motivo> motivo = regola_file(l.motivo, nome, [&] {
          return testa_di(con_posto([&] { return apri_file(l.fd, voce->d_name); }, l.fd, l.chiave));
        });
        if (!motivo) {
          trovati_.push_back(prefisso + std::string(nome));
          if (lasciati_ != nullptr) media_qui.emplace_back(nome);
        } else if (lasciati_ != nullptr) {
          if (*motivo == Motivo::non_media &&
              contiene(ESTENSIONI_COMPAGNI, estensione(fs::path(nome)))) {
            forse_compagni.push_back(lasciati_trovati_.size());
          }
          lasciati_trovati_.push_back({prefisso + std::string(nome), *motivo, {}});
        }
      }
    }
    closedir(cartella);
    if (media_qui.empty() || forse_compagni.empty()) return;
    std::sort(media_qui.begin(), media_qui.end());
    const MediaCartella media(std::move(media_qui), piegatura(l));
    for (const std::size_t k : forse_compagni) {
      Lasciato& c = lasciati_trovati_[k];
      const std::string_view nome = std::string_view(c.chiave).substr(prefisso.size());
      if (std::optional<Padrone> di = padrone_di(nome, media)) {
        c.padrone = std::move(*di);
        c.padrone->media.insert(0, prefisso);
      }
    }
  }

  // How the disk holding the folder `l` compares names: looked at once per
  // disk (the first folder of it with companions), writing nothing, as a
  // source may be read-only.
  const Piegatura& piegatura(const Livello& l) {
    auto [it, nuova] = piegature_.try_emplace(l.identita.dispositivo);
    if (nuova) it->second = guarda_piegatura(percorso(l.chiave));
    return it->second;
  }

  const fs::path& radice_;
  const fs::path& radice_risolta_;
  const std::optional<Identita>& destinazione_;
  const fs::path& destinazione_risolta_;
  const std::set<std::string>& escludi_;
  Lasciati* lasciati_;
  bool con_cestino_;
  std::string nome_radice_;   // the source's own name, resolved
  std::string sopra_radice_;  // the name of the folder above it
  std::string prefisso_;      // the source as passed, ending in "/"
  std::vector<Livello> livelli_;
  std::size_t prima_aperta_ = 1;  // levels 1 .. prima_aperta_ - 1 are closed
  std::vector<std::string> trovati_;
  // A file left, by its key, with why, or the media file it goes with.
  struct Lasciato {
    std::string chiave;
    Motivo motivo;
    std::optional<Padrone> padrone;
    bool operator<(const Lasciato& altro) const { return chiave < altro.chiave; }
  };
  std::vector<Lasciato> lasciati_trovati_;
  std::map<std::uint64_t, Piegatura> piegature_;  // by device
};

int apri_file(int cartella, const char* nome) {
  return ::openat(cartella, nome, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// The first 12 bytes of the open file `fd` (fewer when it is shorter or
// cannot be read); closes `fd`.
std::string testa_di(int aperto) {
  const Fd fd(aperto);  // read-only: closing it loses nothing
  if (!fd) return {};
  char testa[12];
  std::size_t letti = 0;
  while (letti < sizeof testa) {
    const ssize_t n = read(fd.get(), testa + letti, sizeof testa - letti);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    letti += static_cast<std::size_t>(n);
  }
  return std::string(testa, letti);
}

bool e_pacchetto(std::string_view minuscolo_nome) {
  return std::any_of(PACCHETTI_DA_SALTARE.begin(), PACCHETTI_DA_SALTARE.end(),
                     [&](std::string_view s) { return minuscolo_nome.ends_with(s); });
}

}  // namespace

MediaCartella::MediaCartella(std::vector<std::string> n, const Piegatura& p)
    : nomi(std::move(n)), piega(p) {
  chiavi.reserve(nomi.size());
  chiavi_radice.reserve(nomi.size());
  for (const std::string& m : nomi) {
    chiavi.push_back(piega.chiave(m));
    chiavi_radice.push_back(piega.chiave(fs::path(m).stem().native()));
  }
}

std::optional<Padrone> padrone_di(std::string_view nome, const MediaCartella& media) {
  const std::string est = estensione(fs::path(nome));
  if (!contiene(ESTENSIONI_COMPAGNI, est)) return std::nullopt;
  const std::string base = media.piega.chiave(nome.substr(0, nome.size() - est.size()));
  // `<name>.<ext>.xmp` belongs to that one file and no other.
  if (est == ".xmp") {
    for (std::size_t k = 0; k < media.nomi.size(); ++k) {
      if (media.chiavi[k] == base && !estensione(fs::path(media.nomi[k])).empty()) {
        return Padrone{media.nomi[k], {}};
      }
    }
  }
  // `<stem>.xmp`, `.aae`, `.thm`: every media file of that stem may claim it.
  const auto rango = [](const std::string& m) {
    const std::string e = estensione(fs::path(m));
    if (contiene(ESTENSIONI_GREZZE, e)) return 0;
    if (contiene(ESTENSIONI_FOTO, e)) return 1;
    return 2;
  };
  std::vector<const std::string*> pretendenti;
  for (std::size_t k = 0; k < media.nomi.size(); ++k) {
    if (media.chiavi_radice[k] == base) pretendenti.push_back(&media.nomi[k]);
  }
  if (pretendenti.empty()) return std::nullopt;
  // Stable: of two of one rank, the first by name.
  std::stable_sort(
      pretendenti.begin(), pretendenti.end(),
      [&](const std::string* a, const std::string* b) { return rango(*a) < rango(*b); });
  Padrone p{*pretendenti.front(), {}};
  if (pretendenti.size() > 1) {
    p.nota = "also named like";
    for (std::size_t k = 1; k < pretendenti.size(); ++k) {
      p.nota += (k > 1 ? ", '" : " '") + *pretendenti[k] + "'";
    }
    p.nota += rango(p.media) == 0 ? ": it goes with the RAW" : ": it goes with the photo";
  }
  return p;
}

std::optional<Padrone> padrone_di(std::string_view nome, const std::vector<std::string>& media) {
  return padrone_di(nome, MediaCartella(media, Piegatura(false, false)));
}

std::string_view testo_motivo(Motivo m) {
  switch (m) {
    case Motivo::non_media:
      return "not a photo or video";
    case Motivo::nascosto:
      return "hidden";
    case Motivo::pacchetto:
      return "in a package";
    case Motivo::escluso:
      return "in an excluded folder";
    case Motivo::parziale:
      return "a half-written copy";
    case Motivo::cestino:
      return "in the trash";
    case Motivo::compagno:
      return "a sidecar kept with its photo";
  }
  return "left";
}

std::string_view contatore_motivo(Motivo m) {
  switch (m) {
    case Motivo::non_media:
      return "lasciati_non_media";
    case Motivo::nascosto:
      return "lasciati_nascosti";
    case Motivo::pacchetto:
      return "lasciati_pacchetti";
    case Motivo::escluso:
      return "lasciati_esclusi";
    case Motivo::parziale:
      return "lasciati_parziali";
    case Motivo::cestino:
      return "lasciati_cestino";
    case Motivo::compagno:
      return "lasciati_compagni";
  }
  return "lasciati";
}

std::optional<Motivo> regola_cartella(std::optional<Motivo> sopra, std::string_view nome,
                                      const std::set<std::string>& escludi) {
  if (sopra) return sopra;
  if (nome.starts_with('.')) return Motivo::nascosto;
  const std::string basso = minuscolo(nome);
  if (e_pacchetto(basso)) return Motivo::pacchetto;
  if (escludi.count(basso) != 0) return Motivo::escluso;
  return std::nullopt;
}

bool e_takeout(std::string_view nome) {
  if (!nome.starts_with("Takeout")) return false;
  nome.remove_prefix(7);
  if (nome.empty()) return true;
  if (nome.size() < 2 || nome[0] != ' ') return false;
  return std::all_of(nome.begin() + 1, nome.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool e_parte_icloud(std::string_view nome) {
  // "iCloud Photos Part N of M", both numbers plain digits.
  constexpr std::string_view INIZIO = "iCloud Photos Part ";
  if (!nome.starts_with(INIZIO)) return false;
  nome.remove_prefix(INIZIO.size());
  const auto cifre = [&nome] {
    std::size_t n = 0;
    while (n < nome.size() && nome[n] >= '0' && nome[n] <= '9') ++n;
    nome.remove_prefix(n);
    return n > 0;
  };
  if (!cifre() || !nome.starts_with(" of ")) return false;
  nome.remove_prefix(4);
  return cifre() && nome.empty();
}

bool e_cestino(std::string_view nome, Sopra sopra) {
  if (nome == CESTINO_ICLOUD) {
    return e_parte_icloud(sopra.padre) || (sopra.padre == "Photos" && e_parte_icloud(sopra.nonno));
  }
  const auto in = [](const auto& tabella, std::string_view n) {
    return std::find(tabella.begin(), tabella.end(), n) != tabella.end();
  };
  return in(CESTINI_TAKEOUT, nome) && in(CARTELLE_FOTO_TAKEOUT, sopra.padre) &&
         e_takeout(sopra.nonno);
}

std::optional<Motivo> regola_cartella(std::optional<Motivo> sopra, std::string_view nome,
                                      const std::set<std::string>& escludi, Sopra dove,
                                      bool con_cestino) {
  std::optional<Motivo> motivo = regola_cartella(sopra, nome, escludi);
  if (!motivo && !con_cestino && e_cestino(nome, dove)) motivo = Motivo::cestino;
  return motivo;
}

bool e_ftyp(std::string_view testa) { return testa.size() >= 8 && testa.substr(4, 4) == "ftyp"; }

void aggiungi_alla_chiave(std::string& chiave, std::string_view nome) {
  if (!chiave.empty()) chiave += SEPARATORE_CHIAVE;
  chiave += nome;
}

std::string percorso_della_chiave(std::string chiave) {
  std::replace(chiave.begin(), chiave.end(), SEPARATORE_CHIAVE, '/');
  return chiave;
}

std::vector<Media> elenca_media(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                                const std::set<std::string>& escludi, Lasciati* lasciati,
                                bool con_cestino) {
  const fs::path destinazione_risolta = percorso_risolto(destinazione);
  const std::optional<Identita> identita = identita_di(destinazione_risolta);
  std::vector<Media> risultato;
  for (std::size_t s = 0; s < sorgenti.size(); ++s) {
    const fs::path& sorgente = sorgenti[s];
    // Subfolders are real folders (links are never entered), so appending
    // their names to the resolved source resolves them too.
    const fs::path risolta = percorso_risolto(sorgente);
    std::vector<std::string> trovati =
        Cammino(sorgente, risolta, identita, destinazione_risolta, escludi, lasciati, con_cestino)
            .trova();
    risultato.reserve(risultato.size() + trovati.size());
    std::string prefisso = sorgente.native();
    if (!prefisso.empty() && prefisso.back() != '/') prefisso += '/';
    for (std::string& chiave : trovati) {
      std::replace(chiave.begin(), chiave.end(), SEPARATORE_CHIAVE, '/');
      risultato.push_back({prefisso + chiave, s});
      std::string().swap(chiave);  // keeps the peak near one copy of the list
    }
  }
  return risultato;
}

bool e_video_senza_estensione(const fs::path& file) {
  return e_ftyp(testa_di(apri_file(AT_FDCWD, file.c_str())));
}

}  // namespace kivora
