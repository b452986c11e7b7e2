// Media discovery: which files of the source folders are photos and videos.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/nomi_disco.hpp"

namespace kivora {

inline constexpr std::array<std::string_view, 6> PACCHETTI_DA_SALTARE = {
    ".photoslibrary", ".photolibrary", ".aplibrary", ".migratedphotolibrary", ".lrdata", ".app"};

// Why a regular file met in the sources is left where it is. The outermost
// reason holds: a hidden file inside a package is left as in a package.
// A new reason goes at the end: the summary's counters follow this order.
enum class Motivo : std::uint8_t {
  non_media,  // not a photo or video
  nascosto,   // its name, or that of a folder above it, begins with "."
  pacchetto,  // inside a photo-library or application package
  escluso,    // inside a folder the caller excluded
  parziale,   // a half-written copy (".kivora-part")
  cestino,    // deleted in an export (its trash folder, its sidecar or details say so)
  compagno,   // a sidecar that stays with its photo, which stays too
};
inline constexpr std::array<Motivo, 7> MOTIVI = {
    Motivo::non_media, Motivo::nascosto, Motivo::pacchetto, Motivo::escluso,
    Motivo::parziale,  Motivo::cestino,  Motivo::compagno};

// The reason in words for people ("not a photo or video").
std::string_view testo_motivo(Motivo m);
// The summary's counter for the reason ("lasciati_non_media").
std::string_view contatore_motivo(Motivo m);

// The listing's rules, one set for folders on disk and inside archives.
//
// For a subfolder `nome` of a folder whose files are left for `sopra` (nothing:
// judged one by one): the reason every file below it is left, or nothing.
std::optional<Motivo> regola_cartella(std::optional<Motivo> sopra, std::string_view nome,
                                      const std::set<std::string>& escludi);

// The names a photo export gives its own folders. A trash folder is told by
// where it stands, never by its name alone: a folder of the user's own called
// "Trash" is sorted like any other.
//
// Takeout's photos folder, by the export's language.
inline constexpr std::array<std::string_view, 10> CARTELLE_FOTO_TAKEOUT = {
    "Google Photos", "Google Fotos", "Google Foto", "Google 相册",    "Google 相簿",
    "Google フォト", "Google 포토",  "Google Фото", "Zdjęcia Google", "Google Foton"};
// Takeout's trash folder inside it, by the export's language.
inline constexpr std::array<std::string_view, 16> CESTINI_TAKEOUT = {
    "Bin",     "Trash",  "Papierkorb", "Cestino",       "Corbeille", "Papelera",
    "Lixeira", "Lixo",   "Prullenbak", "Papperskorgen", "Kosz",      "Корзина",
    "回收站",  "垃圾桶", "ゴミ箱",     "휴지통"};
// An iCloud export's folder of deleted items.
inline constexpr std::string_view CESTINO_ICLOUD = "Recently Deleted";

// True when `nome` is a Takeout export's top folder: "Takeout", or "Takeout N"
// for the further parts of an export extracted side by side.
bool e_takeout(std::string_view nome);
// True when `nome` is a part of an iCloud photos export ("iCloud Photos Part 1 of 3").
bool e_parte_icloud(std::string_view nome);

// Where a folder stands: the names of the two folders above it, nearest
// first; "" where the walk cannot see so high.
struct Sopra {
  std::string_view padre;
  std::string_view nonno;
};

// True when folder `nome`, standing below `sopra`, is an export's trash:
// Takeout's trash folder directly inside its photos folder inside "Takeout",
// or "Recently Deleted" directly inside an iCloud part or its "Photos" folder.
bool e_cestino(std::string_view nome, Sopra sopra);

// `regola_cartella`, and then, unless `con_cestino`, an export's trash folder
// (`e_cestino`) is left as in the trash.
std::optional<Motivo> regola_cartella(std::optional<Motivo> sopra, std::string_view nome,
                                      const std::set<std::string>& escludi, Sopra dove,
                                      bool con_cestino);

// True when `testa`, a file's first bytes, is an ISO media file's ("ftyp" at 4..7).
bool e_ftyp(std::string_view testa);

// For a regular file `nome` in a folder whose files get `sopra`: nothing when
// it is a photo or video, else why it is left. `testa()` gives the file's first
// 12 bytes (fewer when it is shorter or unreadable); it is asked only for a
// name without an extension or with a motion photo clip's (`.MP`).
template <typename Testa>
std::optional<Motivo> regola_file(std::optional<Motivo> sopra, std::string_view nome,
                                  Testa&& testa) {
  if (sopra) return sopra;
  if (nome.starts_with('.')) return Motivo::nascosto;
  if (nome.ends_with(SUFFISSO_PARZIALE)) return Motivo::parziale;
  const std::string est = estensione(fs::path(nome));
  if (e_media(est) || ((est.empty() || est == ESTENSIONE_CLIP_MOSSA) && e_ftyp(testa()))) {
    return std::nullopt;
  }
  return Motivo::non_media;
}

// The listing's sort key of a path inside a source: its names joined by a
// byte below every byte a name can hold, so that comparing keys as bytes
// compares paths name by name ("a/b" before "a b" before "a.jpg").
inline constexpr char SEPARATORE_CHIAVE = '\0';
void aggiungi_alla_chiave(std::string& chiave, std::string_view nome);
// The key written as a relative path, "/" between its names.
std::string percorso_della_chiave(std::string chiave);

// Told of every regular file a listing leaves where it is, as it meets it.
class Lasciati {
 public:
  // `file` is the path as a listed file's would be (under an archive's folder
  // for a member).
  virtual void lascia(std::string_view file, Motivo motivo) = 0;
  // `file` is a companion of the listed media file `media` (a sidecar that
  // goes where it goes); `nota`, when not empty, tells why it is this one's
  // of two that could claim it. By default it is left like any other file.
  virtual void accompagna(std::string_view file, std::string_view /*media*/,
                          std::string_view /*nota*/) {
    lascia(file, Motivo::non_media);
  }

 protected:
  ~Lasciati() = default;
};

// One listed file. Kept as plain text rather than fs::path: a listing can
// hold a million entries, and a path with its parsed components costs
// several times its text.
struct Media {
  std::string file;      // the source's path as passed, joined with the file's path inside it
  std::size_t sorgente;  // the source folder under which it was found, as an index into `sorgenti`
};

// The media files of `sorgenti`, every source's files sorted by path and the
// sources in their given order. Hidden entries, packages, folders whose
// lower-cased name is in `escludi`, any folder that is `destinazione` (by
// device and inode, whatever path reaches it; by resolved path when it cannot
// be looked at), partial copies and, unless `con_cestino`, an export's trash
// folders are left out, by the rules above;
// unreadable folders are passed over silently. With `lasciati`, hidden
// folders, packages and excluded folders are walked too, and every regular
// file left out is told to it (the destination is never walked). A file
// deeper than the longest path the system takes is listed all the same.
// Throws `std::system_error` when descriptors or memory run out, rather than
// leave a part of a tree out.
std::vector<Media> elenca_media(const std::vector<fs::path>& sorgenti, const fs::path& destinazione,
                                const std::set<std::string>& escludi = {},
                                Lasciati* lasciati = nullptr, bool con_cestino = false);

// The extensions of companion files, the sidecars that travel with a photo.
inline constexpr std::array<std::string_view, 3> ESTENSIONI_COMPAGNI = {".xmp", ".aae", ".thm"};

// The names of one folder's media (sorted), with the keys under which its
// disk compares each whole name and each stem (`Piegatura::chiave`).
struct MediaCartella {
  MediaCartella(std::vector<std::string> nomi, const Piegatura& piega);
  std::vector<std::string> nomi;
  std::vector<std::string> chiavi;         // of each whole name
  std::vector<std::string> chiavi_radice;  // of each stem
  Piegatura piega;
};

// For one folder's media and a file `nome` of it that is not one: the media
// file it is a companion of (`<name>.xmp` of a media file's whole name, or
// `<stem>.xmp`, `.aae`, `.thm` of its stem, the extension in any case, the
// rest compared as the folder's disk compares names) and, when two media
// files could claim it, a note saying which took it: a RAW first, then a
// photo, then a video. Nothing when it is no media file's companion.
struct Padrone {
  std::string media;
  std::string nota;
};
std::optional<Padrone> padrone_di(std::string_view nome, const MediaCartella& media);
// As above, the rest of the names compared byte for byte (`media` sorted).
std::optional<Padrone> padrone_di(std::string_view nome, const std::vector<std::string>& media);

// True when bytes 4..7 of `file` read "ftyp"; false when it cannot be read.
bool e_video_senza_estensione(const fs::path& file);

}  // namespace kivora
