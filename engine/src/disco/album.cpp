#include "kivora/album.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "kivora/csv.hpp"
#include "kivora/errori.hpp"
#include "kivora/fd.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

namespace {

// True when `relativo` names a regular file inside `destinazione`, reached
// without a link and without climbing out.
bool sta_nella_destinazione(const fs::path& destinazione, const std::string& relativo) {
  const fs::path r(relativo);
  if (relativo.empty() || r.is_absolute()) return false;
  Fd su(::open(destinazione.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!su) return false;
  std::vector<fs::path> parti(r.begin(), r.end());
  for (std::size_t k = 0; k < parti.size(); ++k) {
    const std::string& nome = parti[k].native();
    if (nome.empty() || nome == "." || nome == "..") return false;
    if (k + 1 == parti.size()) {
      struct stat st;
      return fstatat(su.get(), nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    Fd giu(::openat(su.get(), nome.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!giu) return false;
    su = std::move(giu);
  }
  return false;
}

}  // namespace

std::vector<VoceAlbum> leggi_album(const fs::path& destinazione) {
  const Fd fd(
      ::open((destinazione / FILE_ALBUM).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  std::string testo;
  if (leggi_tutto(fd.get(), testo, DIMENSIONE_MASSIMA_ALBUM) != 0) return {};
  std::vector<csv::Riga> righe;
  if (!csv::leggi_righe(testo, righe)) return {};
  std::vector<VoceAlbum> voci;
  for (std::size_t k = 1; k < righe.size(); ++k) {  // the first row names the columns
    if (righe[k].size() != 2 || righe[k][0].empty()) continue;
    voci.push_back({std::move(righe[k][0]), std::move(righe[k][1])});
  }
  return voci;
}

std::size_t scrivi_album(const fs::path& destinazione, std::vector<VoceAlbum> nuove) {
  std::vector<VoceAlbum> voci = leggi_album(destinazione);
  voci.insert(voci.end(), std::make_move_iterator(nuove.begin()),
              std::make_move_iterator(nuove.end()));
  std::sort(voci.begin(), voci.end());
  voci.erase(std::unique(voci.begin(), voci.end()), voci.end());
  std::erase_if(voci,
                [&](const VoceAlbum& v) { return !sta_nella_destinazione(destinazione, v.file); });
  const fs::path lista = destinazione / FILE_ALBUM;
  if (voci.empty()) {
    if (::unlink(lista.c_str()) != 0 && errno != ENOENT) fallisci(errno, "cannot remove", lista);
    return 0;
  }
  std::string testo;
  csv::scrivi_riga(testo, {"album", "file"});
  std::set<std::string_view> album;
  for (const VoceAlbum& v : voci) {
    csv::scrivi_riga(testo, {std::string_view(v.album), std::string_view(v.file)});
    album.insert(v.album);
  }
  FileTemporaneo file(lista, 0644);
  if (const int e = scrivi_tutto(file.fd(), testo); e != 0) fallisci(e, "cannot write", lista);
  file.conferma(true);
  return album.size();
}

}  // namespace kivora
