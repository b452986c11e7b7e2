// Inner operations of the EXIF and QuickTime readers, exposed for their tests
// and tools. Nothing outside the readers should build on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora::interno {

// ---- dates written as text ----

// `s` without white space at either end.
inline std::string_view togli_spazi(std::string_view s) {
  constexpr std::string_view SPAZI = " \t\n\v\f\r";
  const auto primo = s.find_first_not_of(SPAZI);
  if (primo == std::string_view::npos) return {};
  return s.substr(primo, s.find_last_not_of(SPAZI) - primo + 1);
}

// Parses `testo` whole as year (4 digits), month, day, hour, minute, second
// (1 or 2 digits each), with `sep_data` between the parts of the date,
// `sep_mezzo` between date and time and ':' within the time. Nothing when it
// does not parse or names an impossible date.
std::optional<Data> _data_testo(std::string_view testo, char sep_data, char sep_mezzo);

// ---- EXIF ----

// The EXIF tag OffsetTimeOriginal, the offset from UTC of DateTimeOriginal.
inline constexpr std::uint16_t SCARTO_ORIGINALE = 0x9011;

// How much of a HEIC/HEIF file the raw scan reads, and the most it hands on.
inline constexpr std::size_t LUNGHEZZA_SCANSIONE = 1'048'576;
inline constexpr std::size_t LUNGHEZZA_BLOCCO = 262'144;

// Mutes the library's log and registers its HEIC/HEIF opener; done once per
// process, whoever calls it first.
void _prepara_exiv2();

// The date of an EXIF date text: white space then NULs trimmed at both ends,
// the first 19 characters read as "YYYY:MM:DD HH:MM:SS".
std::optional<Data> _data_exif(std::string_view testo);

// The offset from UTC, in minutes, of an EXIF offset text ("+02:00",
// "-05:30"; white space then NULs trimmed at both ends); nothing unless it is
// exactly a sign, two-digit hours up to 14, ':' and two-digit minutes below 60.
std::optional<int> _scarto_exif(std::string_view testo);

// The date of tag `chiave` of `exif` ("Exif.Photo.DateTimeOriginal"...);
// nothing when the tag is absent, empty or not a date.
std::optional<Data> _data_exif(const Exiv2::ExifData& exif, const char* chiave);

// Signed decimal degrees of `d` degrees, `m` minutes, `s` seconds; negative
// when `riferimento`, trimmed and upper-cased, is "S" or "W".
double gradi(double d, double m, double s, std::string_view riferimento);

// The position of the GPS tags of `exif`: "N"/"E" when a reference is absent;
// nothing without exactly three convertible values for both coordinates or
// when the pair is not a valid position.
std::optional<Posizione> _gps_exif(const Exiv2::ExifData& exif);

// Date (DateTimeOriginal, DateTimeDigitized, then IFD0's DateTime, which a
// Panasonic RAW files elsewhere) and position
// of an EXIF block. May throw the library's exceptions.
Lettura _estrai_exif(const Exiv2::ExifData& exif);

// The EXIF block found by scanning the first LUNGHEZZA_SCANSIONE bytes of
// `file` for "Exif\0\0" followed by a TIFF header; nothing when there is no
// such mark. Throws when the file cannot be read or the block not decoded.
std::optional<Exiv2::ExifData> _exif_heic(const fs::path& file);

// ---- QuickTime / MP4 atoms ----

// Seconds from 1904-01-01 to 1970-01-01, both UTC.
inline constexpr std::uint64_t EPOCA_QUICKTIME = 2'082'844'800;
// A movie time must be later than 1990-01-01 00:00:00 UTC.
inline constexpr std::uint64_t MINIMO_QUICKTIME = EPOCA_QUICKTIME + 631'152'000;
// The largest "moov" read, header included.
inline constexpr std::uint64_t MOOV_MASSIMO = 67'108'864;

// An atom type as the big-endian number of its four bytes.
constexpr std::uint32_t tipo(const char (&t)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[3]));
}

// The user-data location atom: the byte A9 then "xyz".
inline constexpr std::uint32_t TIPO_XYZ = 0xA978797Au;

// One atom of a buffer: its type and the range of its data.
struct Atomo {
  std::uint32_t tipo = 0;
  std::size_t dati = 0;  // offset where its data starts
  std::size_t fine = 0;  // offset just past its end
};

// The atoms in [`inizio`, `fine`) of a buffer, in order, produced one at a
// time. The walk stops quietly at the first malformed header (too short, a
// size below the header's, or an atom that would pass `fine`).
class Atomi {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Atomo;
    using difference_type = std::ptrdiff_t;
    using pointer = const Atomo*;
    using reference = const Atomo&;

    iterator() = default;
    const Atomo& operator*() const { return attuale_; }
    const Atomo* operator->() const { return &attuale_; }
    iterator& operator++() {
      avanza();
      return *this;
    }
    void operator++(int) { avanza(); }
    bool operator==(const iterator& altro) const { return finito_ == altro.finito_; }

   private:
    friend class Atomi;
    iterator(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t fine);
    void avanza();

    std::span<const std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t fine_ = 0;
    Atomo attuale_;
    bool finito_ = true;
  };

  Atomi(std::span<const std::uint8_t> buf, std::size_t inizio, std::size_t fine);
  iterator begin() const { return iterator(buf_, inizio_, fine_); }
  iterator end() const { return iterator(); }

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t inizio_;
  std::size_t fine_;
};

// The atom walker over [`inizio`, `fine`) of `buf` (clamped to the buffer).
inline Atomi _atomi(std::span<const std::uint8_t> buf, std::size_t inizio, std::size_t fine) {
  return Atomi(buf, inizio, fine);
}

// The data of the top-level "moov" atom of `file`, found by reading only the
// headers of the atoms before it; nothing without a "moov", with a broken
// header before it, or with one larger than MOOV_MASSIMO. Throws
// std::system_error when the file cannot be opened or read.
std::optional<std::vector<std::uint8_t>> _leggi_moov(const fs::path& file);
// The same from `f`, which is `file` already open.
std::optional<std::vector<std::uint8_t>> _leggi_moov(const FileAperto& f, const fs::path& file);

// Apple's creation date and ISO 6709 location from the keys/ilst pair of the
// "meta" atom whose data is [`inizio`, `fine`) of `buf`. A child too short
// for its fields is passed over; its siblings still count.
Lettura _meta_apple(std::span<const std::uint8_t> buf, std::size_t inizio, std::size_t fine);

// The position at the start of an ISO 6709 text ("+41.9028+012.4964+050/"),
// read as decimal degrees; nothing when it does not start so or is not valid.
std::optional<Posizione> _iso6709(std::string_view testo);

// ---- other video containers ----

// The date of an AVI IDIT text: "Wed Aug 17 11:42:43 2005" or
// "2005:08:17 11:42:43" (also with "-" or "/" in the date), padding of NULs,
// spaces and line ends ignored; taken as written.
std::optional<Data> _data_idit(std::string_view testo);

// The recording time of an AVCHD clip from the bytes after its SEI mark
// (the UUID and "MDPM"): the count, then tagged 4-byte values, with the
// encoder's emulation-prevention bytes dropped. Outer nothing when `dopo`
// does not yet hold them all; inner nothing when they hold no valid date.
std::optional<std::optional<Data>> _data_mdpm(std::span<const std::uint8_t> dopo);

}  // namespace kivora::interno
