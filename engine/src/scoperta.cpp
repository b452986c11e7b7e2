#include "kivora/scoperta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace kivora {

namespace {

// The separator inside sort keys: below every byte a name can hold, so that
// comparing keys as bytes compares paths component by component.
constexpr char SEPARATORE_CHIAVE = '\0';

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

bool e_pacchetto(const std::string& minuscolo_nome) {
  for (std::string_view s : PACCHETTI_DA_SALTARE) {
    if (minuscolo_nome.size() >= s.size() &&
        std::string_view(minuscolo_nome).substr(minuscolo_nome.size() - s.size()) == s) {
      return true;
    }
  }
  return false;
}

bool finisce_con(std::string_view s, std::string_view fine) {
  return s.size() >= fine.size() && s.substr(s.size() - fine.size()) == fine;
}

// The relative paths (as sort keys) of the media under `radice`.
std::vector<std::string> cerca(const fs::path& radice, const fs::path& radice_risolta,
                               const fs::path& destinazione_risolta,
                               const std::set<std::string>& escludi) {
  std::vector<std::string> trovati;
  // Folders still to visit: (relative key, resolved path).
  std::vector<std::pair<std::string, fs::path>> da_visitare = {{"", radice_risolta}};
  while (!da_visitare.empty()) {
    auto [chiave, risolta] = std::move(da_visitare.back());
    da_visitare.pop_back();
    // A relative key is turned back into a path under the source as written,
    // never through the resolved form, so that the files found keep the form
    // in which the caller passed the source.
    std::string relativa = chiave;
    std::replace(relativa.begin(), relativa.end(), SEPARATORE_CHIAVE, '/');
    const fs::path qui = relativa.empty() ? radice : radice / relativa;
    // The source itself may be given as a link to a folder; below it, links
    // are never entered.
    const int fd =
        open(qui.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (chiave.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;  // unreadable, vanished or replaced by a link
    DIR* cartella = fdopendir(fd);
    if (cartella == nullptr) {
      std::ignore = close(fd);
      continue;
    }
    const std::string prefisso = chiave.empty() ? chiave : chiave + SEPARATORE_CHIAVE;
    errno = 0;
    while (const dirent* voce = readdir(cartella)) {
      const std::string_view nome = voce->d_name;
      if (nome.empty() || nome[0] == '.') continue;
      const Tipo tipo = tipo_di(fd, *voce);
      if (tipo == Tipo::cartella) {
        const std::string basso = minuscolo(nome);
        if (escludi.count(basso) != 0 || e_pacchetto(basso)) continue;
        fs::path sotto = risolta / nome;
        if (sotto == destinazione_risolta) continue;
        da_visitare.emplace_back(prefisso + std::string(nome), std::move(sotto));
      } else if (tipo == Tipo::file) {
        if (finisce_con(nome, SUFFISSO_PARZIALE)) continue;
        const std::string est = estensione(fs::path(nome));
        if (e_media(est) || (est.empty() && e_video_senza_estensione(qui / std::string(nome)))) {
          trovati.push_back(prefisso + std::string(nome));
        }
      }
    }
    closedir(cartella);
  }
  std::sort(trovati.begin(), trovati.end());
  return trovati;
}

}  // namespace

std::vector<Media> elenca_media(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                                const std::set<std::string>& escludi) {
  const fs::path destinazione_risolta = percorso_risolto(destinazione);
  std::vector<Media> risultato;
  for (std::size_t s = 0; s < sorgenti.size(); ++s) {
    const fs::path& sorgente = sorgenti[s];
    // Subfolders are real folders (links are never entered), so appending
    // their names to the resolved source resolves them too.
    const fs::path risolta = percorso_risolto(sorgente);
    std::vector<std::string> trovati = cerca(sorgente, risolta, destinazione_risolta, escludi);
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
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char testa[12];
  std::size_t letti = 0;
  while (letti < sizeof testa) {
    const ssize_t n = read(fd, testa + letti, sizeof testa - letti);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    letti += static_cast<std::size_t>(n);
  }
  std::ignore = close(fd);
  return letti >= 8 && std::memcmp(testa + 4, "ftyp", 4) == 0;
}

}  // namespace kivora
