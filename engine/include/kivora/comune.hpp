// Types and constants shared by every part of the engine.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivora {

namespace fs = std::filesystem;

// A problem with a request as a whole that the user can act on; the message is
// shown to the user unchanged.
class KivoraError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A capture date: wall-clock time to the second, without a time zone.
struct Data {
  int anno = 0;
  int mese = 0;
  int giorno = 0;
  int ora = 0;
  int minuto = 0;
  int secondo = 0;

  auto operator<=>(const Data&) const = default;
};

// True when `anno`-`mese`-`giorno` is a real calendar day (leap years included)
// and the time of day lies in 00:00:00..23:59:59.
bool data_valida(const Data& d);

// The instant `t` (seconds since 1970 UTC) as a local wall-clock date; nothing
// when the platform cannot convert it.
std::optional<Data> data_locale(std::time_t t);

// A GPS position in decimal degrees.
struct Posizione {
  double lat = 0;
  double lon = 0;

  bool operator==(const Posizione&) const = default;
};

// True when neither value is NaN, they are not both within 0.000001 of zero,
// `lat` lies in [-90, 90] and `lon` in [-180, 180].
bool coordinate_valide(double lat, double lon);

// What a metadata reader found: a date, a position, both or neither.
struct Lettura {
  std::optional<Data> data;
  std::optional<Posizione> gps;
  // Set when `data` was made from an instant (seconds since 1970 UTC, shown
  // in the computer's local time): a sidecar's timestamp, a movie header's
  // time. A date written as a wall clock leaves it unset.
  std::optional<std::int64_t> istante;
  // The offset from UTC in minutes the camera wrote beside its date
  // (OffsetTimeOriginal), a hint of the zone the photo was taken in.
  std::optional<int> scarto;
  // The export says the file was deleted (a Takeout sidecar's "trashed": true,
  // an iCloud detail row's "deleted").
  bool cestinato = false;
};

// Camera RAW kinds; the EXIF reader reads them through the library, which
// tells them apart by their bytes, not by these names.
inline constexpr std::array<std::string_view, 15> ESTENSIONI_GREZZE = {
    ".arw", ".cr2", ".cr3", ".crw", ".dng", ".mrw", ".nef", ".nrw",
    ".orf", ".pef", ".raf", ".raw", ".rw2", ".sr2", ".srw"};
inline constexpr std::array<std::string_view, 27> ESTENSIONI_FOTO = {
    ".arw", ".bmp", ".cr2",  ".cr3",  ".crw",  ".dng",  ".gif", ".jpg",  ".mrw",
    ".nef", ".nrw", ".orf",  ".pef",  ".png",  ".raf",  ".raw", ".rw2",  ".sr2",
    ".srw", ".tif", ".avif", ".heic", ".heif", ".jpeg", ".jxl", ".tiff", ".webp"};
inline constexpr std::array<std::string_view, 13> ESTENSIONI_VIDEO = {
    ".3g2", ".3gp",  ".avi", ".m2ts", ".m4v",  ".mkv", ".mov",
    ".mp4", ".mpeg", ".mpg", ".mts",  ".webm", ".wmv"};
inline constexpr std::array<std::string_view, 7> ESTENSIONI_QUICKTIME = {
    "", ".3g2", ".3gp", ".m4v", ".mov", ".mp", ".mp4"};
// A motion photo's clip beside its still (`PXL_….MP` beside `PXL_….MP.jpg`):
// an MP4 by its bytes, media only when they say so, as the ending is not
// the clip's alone.
inline constexpr std::string_view ESTENSIONE_CLIP_MOSSA = ".mp";
inline constexpr std::array<std::string_view, 25> ESTENSIONI_EXIF = {
    ".arw",  ".cr2",  ".cr3",  ".crw",  ".dng", ".jpg",  ".mrw", ".nef", ".nrw",
    ".orf",  ".pef",  ".png",  ".raf",  ".raw", ".rw2",  ".sr2", ".srw", ".tif",
    ".avif", ".heic", ".heif", ".jpeg", ".jxl", ".tiff", ".webp"};

inline constexpr std::array<std::string_view, 12> MESI = {
    "01 - January",   "02 - February", "03 - March",    "04 - April",
    "05 - May",       "06 - June",     "07 - July",     "08 - August",
    "09 - September", "10 - October",  "11 - November", "12 - December"};

inline constexpr std::string_view CARTELLA_SENZA_DATA = "Unknown date";
inline constexpr std::string_view CARTELLA_SENZA_LUOGO = "No location";
inline constexpr std::string_view CARTELLA_DOPPIONI = "_Duplicates";
inline constexpr std::string_view FILE_REGISTRO = "_kivora_log.csv";
// The report of every file of the last real run, beside the log.
inline constexpr std::string_view FILE_RESOCONTO = "_kivora_report.csv";
inline constexpr std::string_view SUFFISSO_PARZIALE = ".kivora-part";
// The lock file a run keeps in its destination; names that begin with it
// (its stand-ins while it is made or taken over) are the lock's too.
inline constexpr std::string_view FILE_BLOCCO = ".kivora-lock";

// True when `valore` is one of `tabella`'s entries.
template <typename Tabella>
bool contiene(const Tabella& tabella, std::string_view valore) {
  for (std::string_view v : tabella) {
    if (v == valore) return true;
  }
  return false;
}

// ASCII lower case of `s`; other bytes are kept as they are.
std::string minuscolo(std::string_view s);

// The lower-cased extension of `file`'s name, from its last dot ("" when the
// name has no dot).
std::string estensione(const fs::path& file);

// True for a media extension (photos and videos).
bool e_media(std::string_view estensione_minuscola);

// `p` made absolute with every symbolic link followed, as far as it exists;
// the part that does not exist yet is appended as written. A trailing
// separator is dropped, so "Photos/" and "Photos" resolve alike.
fs::path percorso_risolto(const fs::path& p);

// True when `p` lies strictly below the folder `cartella`, comparing their
// names part by part as written: empty parts (doubled or trailing
// separators) are ignored and nothing is resolved, so the caller passes both
// spelled from the same start (resolved, or absolute and lexically normal).
bool dentro_cartella(const fs::path& p, const fs::path& cartella);

// True unless `p` (its last link not followed) is known to name nothing: the
// system answers "no such entry", or the name is too long for any entry to
// stand there. A name that cannot be examined (EIO, EACCES) counts as taken,
// the safe answer for a caller that would otherwise write there.
bool esiste_qualcosa(const fs::path& p);

// What a file or folder is, whatever path names it: two paths name the same
// one (through a bind mount, a second mount of a disk or a hard link) exactly
// when their identities are equal.
struct Identita {
  std::uint64_t dispositivo = 0;
  std::uint64_t inode = 0;

  bool operator==(const Identita&) const = default;
};

// The identity of what `p` names, links followed; nothing when it cannot be
// looked at (missing, no right to its folder, a path too long).
std::optional<Identita> identita_di(const fs::path& p);

// Where a folder lies on its disk: the disk as the system's table of mounts
// names it, and the folder's path from the top of that disk. A folder shown
// in several places (bind mounts, a disk mounted twice) has one such place,
// whichever path is used to reach it.
struct PostoNelDisco {
  std::string disco;
  fs::path percorso;
};

// The place on its disk of the absolute, resolved folder `risolto`, read from
// the process's table of mounts; nothing when that table cannot be read.
std::optional<PostoNelDisco> posto_nel_disco(const fs::path& risolto);

// The name of the folder `p`: its last component, ignoring trailing
// separators; for "." or ".." the resolved folder's name.
std::string nome_cartella(const fs::path& p);

// The folder that holds the running executable.
fs::path cartella_programma();

// The folder of the program's data files (`cities.csv`, `assets/`): the
// program's own folder when it holds either (a build tree), else
// `../share/kivora` beside it when that exists (an installation), else the
// program's own folder again, so a missing file is reported where it was
// looked for first.
fs::path cartella_dati(const fs::path& programma = cartella_programma());

}  // namespace kivora
