#include "kivora/exif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "exiv2_versione.hpp"
#include "kivora/exif_rapido.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"
#include "lettori_interno.hpp"

namespace kivora {
namespace interno {
namespace {

// Reads `minimo` to `massimo` digits at `pos` and moves `pos` past them.
std::optional<int> cifre(std::string_view s, std::size_t& pos, int minimo, int massimo) {
  int valore = 0;
  int lette = 0;
  while (lette < massimo && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    valore = valore * 10 + (s[pos] - '0');
    ++pos;
    ++lette;
  }
  if (lette < minimo) return std::nullopt;
  return valore;
}

bool carattere(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The text of a tag's value as the bytes the file holds. The library's own
// text of an ASCII value ends at its first NUL, which would lose a date that
// a writer padded with NULs in front; byte-typed values are taken the same way,
// since some writers store dates so.
std::string testo_valore(const Exiv2::Value& v) {
  switch (v.typeId()) {
    case Exiv2::asciiString:
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::undefined: {
      std::string s(static_cast<std::size_t>(v.size()), '\0');
      if (!s.empty()) v.copy(reinterpret_cast<Exiv2::byte*>(s.data()), Exiv2::invalidByteOrder);
      return s;
    }
    default:
      return v.toString();
  }
}

// The `i`-th value of `v` as a number; nothing for a rational with a zero
// denominator or a value that is not numeric.
std::optional<double> numero(const Exiv2::Value& v, long i) {
  switch (v.typeId()) {
    case Exiv2::unsignedRational: {
      // Read the pair as unsigned: a numerator above 2^31 must not turn negative.
      const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&v);
      if (r == nullptr) return std::nullopt;
      const auto& [num, den] = r->value_.at(static_cast<std::size_t>(i));
      if (den == 0) return std::nullopt;
      return static_cast<double>(num) / static_cast<double>(den);
    }
    case Exiv2::signedRational: {
      const Exiv2::Rational r = v.toRational(static_cast<IndiceExiv2>(i));
      if (r.second == 0) return std::nullopt;
      return static_cast<double>(r.first) / static_cast<double>(r.second);
    }
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::unsignedShort:
    case Exiv2::signedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedLong:
      return static_cast<double>(intero_exiv2(v, i));
    case Exiv2::tiffFloat:
      return static_cast<double>(v.toFloat(static_cast<IndiceExiv2>(i)));
    case Exiv2::tiffDouble: {
      // The library's conversion goes through float, which moves a position
      // by metres.
      const auto* d = dynamic_cast<const Exiv2::DoubleValue*>(&v);
      if (d == nullptr) return std::nullopt;
      return d->value_.at(static_cast<std::size_t>(i));
    }
    default:
      return std::nullopt;
  }
}

const Exiv2::Exifdatum* trova(const Exiv2::ExifData& exif, const char* chiave) {
  const auto it = exif.findKey(Exiv2::ExifKey(chiave));
  return it == exif.end() ? nullptr : &*it;
}

// A coordinate from its degrees/minutes/seconds tag and its reference tag.
std::optional<double> coordinata(const Exiv2::ExifData& exif, const char* chiave,
                                 const char* chiave_rif, std::string_view rif_assente) {
  const Exiv2::Exifdatum* dms = trova(exif, chiave);
  if (dms == nullptr || dms->count() != 3) return std::nullopt;
  const Exiv2::Value& v = dms->value();
  const auto d = numero(v, 0);
  const auto m = numero(v, 1);
  const auto s = numero(v, 2);
  if (!d || !m || !s) return std::nullopt;
  const Exiv2::Exifdatum* rif = trova(exif, chiave_rif);
  const std::string testo_rif = rif == nullptr ? std::string(rif_assente) : rif->toString();
  return gradi(*d, *m, *s, testo_rif);
}

// What the short way reads of a JPEG first: enough for the EXIF block of most
// cameras, a quarter of the longest one.
constexpr std::size_t PRIMO_SGUARDO = 16'384;

// The first bytes of a JPEG read once, as far as the library's reader will
// look: every segment before the scan, then a few bytes more. Handing the
// library this head in memory spares it opening the file again to find its
// kind and a third time to read it.
class TestaJpeg {
 public:
  TestaJpeg(int fd, std::uint64_t dimensione) : fd_(fd), dimensione_(dimensione) {}
  ~TestaJpeg() {
    // A head that needed much more than the first read is not kept for the
    // next file.
    if (capacita() > PRIMA_LETTURA) {
      buf().reset();
      capacita() = 0;
    }
  }
  TestaJpeg(const TestaJpeg&) = delete;
  TestaJpeg& operator=(const TestaJpeg&) = delete;

  // The length of the head, or 0 when the file is not a JPEG or its segments
  // hold anything the library might read otherwise from the whole file
  // (bytes between segments, markers without a length, a segment running past
  // the end, a head too long to keep, a failed read).
  std::size_t misura() {
    if (!disponibili(2) || dati()[0] != 0xFF || dati()[1] != 0xD8) return 0;
    std::size_t pos = 2;
    for (;;) {
      if (!disponibili(pos + 2) || dati()[pos] != 0xFF) return 0;
      while (dati()[pos] == 0xFF) {
        ++pos;
        if (!disponibili(pos + 1)) return 0;
      }
      const Exiv2::byte marcatore = dati()[pos++];
      if (marcatore == 0xDA || marcatore == 0xD9) {  // start of scan, end of image
        const std::size_t fine = std::min<std::uint64_t>(pos + MARGINE, dimensione_);
        return disponibili(fine) ? fine : 0;
      }
      if (marcatore == 0x00 || marcatore == 0x01 || (marcatore >= 0xD0 && marcatore <= 0xD8)) {
        return 0;
      }
      if (!disponibili(pos + 2)) return 0;
      const std::size_t lunghezza = std::size_t{dati()[pos]} << 8 | dati()[pos + 1];
      if (lunghezza < 2 || pos + lunghezza > dimensione_) return 0;
      pos += lunghezza;
    }
  }

  const Exiv2::byte* dati() const { return buf().get(); }

  // The first `quanti` bytes (at most TESTA_RAPIDA), or the whole file when
  // it is shorter (less when a read fails). A short look reads only that much.
  std::span<const std::uint8_t> inizio(std::size_t quanti = TESTA_RAPIDA) {
    const std::size_t n = std::min<std::uint64_t>(std::min(quanti, TESTA_RAPIDA), dimensione_);
    disponibili(n, n);
    return {dati(), std::min(n, letti_)};
  }

  // True when `inizio()` would hold more than `testa`.
  bool oltre(std::span<const std::uint8_t> testa) const {
    return !errore_ && testa.size() < std::min<std::uint64_t>(TESTA_RAPIDA, dimensione_);
  }

 private:
  static constexpr std::size_t PRIMA_LETTURA = 65'536;
  static constexpr std::size_t TESTA_MASSIMA = 4'194'304;
  // More than the library reads past the scan marker or at the start of a
  // segment, so that none of its reads meets an end the file does not have.
  static constexpr std::size_t MARGINE = 64;

  static std::unique_ptr<Exiv2::byte[]>& buf() {
    thread_local std::unique_ptr<Exiv2::byte[]> b;
    return b;
  }
  static std::size_t& capacita() {
    thread_local std::size_t c = 0;
    return c;
  }

  // True once the first `n` bytes are in memory; reads on as needed, at least
  // `almeno` bytes from the start.
  bool disponibili(std::size_t n, std::size_t almeno = PRIMA_LETTURA) {
    if (n <= letti_) return true;
    if (n > dimensione_ || n > TESTA_MASSIMA || errore_) return false;
    const std::size_t voluti = std::min<std::uint64_t>(
        {std::max(n, std::max(2 * letti_, almeno)), std::uint64_t{TESTA_MASSIMA}, dimensione_});
    if (voluti > capacita()) {
      auto nuovo = std::make_unique_for_overwrite<Exiv2::byte[]>(std::max(voluti, PRIMA_LETTURA));
      if (letti_ > 0) std::copy_n(buf().get(), letti_, nuovo.get());
      buf() = std::move(nuovo);
      capacita() = std::max(voluti, PRIMA_LETTURA);
    }
    while (letti_ < voluti) {
      const ssize_t r = ::read(fd_, buf().get() + letti_, voluti - letti_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        errore_ = true;  // failed, or the file is shorter than it said
        break;
      }
      letti_ += static_cast<std::size_t>(r);
    }
    return n <= letti_;
  }

  int fd_;
  std::uint64_t dimensione_;
  std::size_t letti_ = 0;
  bool errore_ = false;
};

// ---- the head of a TIFF-based RAW file --------------------------------------

// How much of a TIFF-based RAW file is read first, and the most read in all.
constexpr std::size_t TESTA_GREZZA = 16'384;
constexpr std::size_t TESTA_GREZZA_MASSIMA = 524'288;

// Thrown when the walk needs bytes up to `fine`, past what is in memory.
struct Corta {
  std::uint64_t fine;
};
struct Dubbio {};

// Checks that every directory and value the reader takes from a TIFF-based
// file's IFD0, Exif and GPS directories lies within `t`, so that the library
// reading `t` alone gives what it gives reading the file. Throws Corta for
// more bytes, Dubbio when the layout is not plain (the file then goes to the
// library whole).
void testa_basta(std::span<const std::uint8_t> t) {
  const auto serve = [&](std::uint64_t fine) {
    if (fine > t.size()) throw Corta{fine};
  };
  serve(8);
  bool be = false;
  if (t[0] == 'M' && t[1] == 'M') {
    be = true;
  } else if (!(t[0] == 'I' && t[1] == 'I')) {
    throw Dubbio{};
  }
  const auto u16 = [&](std::uint64_t o) -> std::uint32_t {
    serve(o + 2);
    return be ? std::uint32_t(t[o] << 8 | t[o + 1]) : std::uint32_t(t[o + 1] << 8 | t[o]);
  };
  const auto u32 = [&](std::uint64_t o) -> std::uint32_t {
    const std::uint32_t a = u16(o), b = u16(o + 2);
    return be ? a << 16 | b : b << 16 | a;
  };
  const std::uint32_t magia = u16(2);
  // TIFF (CR2 too), and Olympus's two numbers.
  if (magia != 42 && magia != 0x4F52 && magia != 0x5352) throw Dubbio{};
  // One directory: each entry whose tag is in `tag` must have its value in
  // memory; gives the value of each pointer tag in `puntatori`.
  const auto directory = [&](std::uint32_t inizio, std::initializer_list<std::uint32_t> tag,
                             std::initializer_list<std::uint32_t> puntatori) {
    if (inizio < 8) throw Dubbio{};
    const std::uint32_t voci = u16(inizio);
    if (voci > 4096) throw Dubbio{};
    serve(std::uint64_t{inizio} + 2 + 12ull * voci);
    std::vector<std::uint32_t> dove;
    for (std::uint32_t i = 0; i < voci; ++i) {
      const std::uint64_t e = std::uint64_t{inizio} + 2 + 12ull * i;
      const std::uint32_t numero = u16(e);
      if (std::find(puntatori.begin(), puntatori.end(), numero) != puntatori.end()) {
        // One LONG or IFD offset; the library follows an array of them too,
        // which this walk leaves to it.
        const std::uint32_t tipo = u16(e + 2);
        if ((tipo != 4 && tipo != 13) || u32(e + 4) != 1) throw Dubbio{};
        dove.push_back(u32(e + 8));
      }
      if (std::find(tag.begin(), tag.end(), numero) == tag.end()) continue;
      static constexpr std::uint32_t MISURE[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
      const std::uint32_t tipo = u16(e + 2);
      if (tipo == 0 || tipo >= std::size(MISURE)) throw Dubbio{};
      const std::uint64_t n = std::uint64_t{MISURE[tipo]} * u32(e + 4);
      if (n > 4) serve(std::uint64_t{u32(e + 8)} + n);
    }
    return dove;
  };
  for (std::uint32_t p : directory(u32(4), {306, 34665, 34853}, {34665, 34853})) {
    // Which pointer led here does not matter: both directories are checked
    // for every tag either holds.
    directory(p, {1, 2, 3, 4, 36867, 36868}, {});
  }
}

// The head of a TIFF-based RAW file in memory, long enough for the library
// to read from it every tag the reader uses; empty when the file is not one,
// is laid out oddly, or needs more than TESTA_GREZZA_MASSIMA bytes.
std::vector<std::uint8_t> testa_grezza(int fd, std::uint64_t dimensione) {
  std::vector<std::uint8_t> t;
  std::uint64_t voluti = std::min<std::uint64_t>(TESTA_GREZZA, dimensione);
  for (;;) {
    const std::size_t prima = t.size();
    t.resize(static_cast<std::size_t>(voluti));
    std::size_t letti = prima;
    while (letti < t.size()) {
      const ssize_t r = ::pread(fd, t.data() + letti, t.size() - letti, static_cast<off_t>(letti));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};  // failed, or the file is shorter than it said
      letti += static_cast<std::size_t>(r);
    }
    try {
      testa_basta(t);
      return t;
    } catch (const Corta& c) {
      if (c.fine > dimensione || c.fine > TESTA_GREZZA_MASSIMA || c.fine <= voluti) return {};
      voluti = std::max<std::uint64_t>(c.fine, std::min<std::uint64_t>(2 * voluti, dimensione));
      voluti = std::min<std::uint64_t>(voluti,
                                       std::min<std::uint64_t>(TESTA_GREZZA_MASSIMA, dimensione));
    } catch (const Dubbio&) {
      return {};
    }
  }
}

// RAW kinds that are TIFF files with their tags where TIFF puts them. A
// Panasonic RAW is one too, but the library also takes tags from the JPEG it
// embeds, which may lie anywhere.
bool tiff_grezzo(std::string_view est) {
  static constexpr std::string_view TIPI[] = {".arw", ".cr2", ".dng", ".nef", ".nrw",
                                              ".orf", ".pef", ".sr2", ".srw"};
  return std::find(std::begin(TIPI), std::end(TIPI), est) != std::end(TIPI);
}

// ---- Canon CRW ----------------------------------------------------------------

// A CRW (CIFF) file's capture time. Its seconds count the camera's own clock
// as if it were UTC; the library turns them into the computer's local time,
// which moves a photo by the zone's offset, so the reader takes them itself.
// Outer nothing when the file is not a CIFF heap (the library then reads it);
// inner nothing when the heap holds no time.
std::optional<std::optional<Data>> data_crw(int fd, std::uint64_t dimensione) {
  const auto leggi_a = [&](std::uint64_t pos, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    if (pos > dimensione || n > dimensione - pos) return std::vector<std::uint8_t>();
    std::size_t letti = 0;
    while (letti < n) {
      const ssize_t r = ::pread(fd, b.data() + letti, n - letti, static_cast<off_t>(pos + letti));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::vector<std::uint8_t>();
      letti += static_cast<std::size_t>(r);
    }
    return b;
  };
  const auto testa = leggi_a(0, 14);
  if (testa.size() < 14 || std::memcmp(testa.data() + 6, "HEAPCCDR", 8) != 0) return std::nullopt;
  const bool be = testa[0] == 'M' && testa[1] == 'M';
  if (!be && !(testa[0] == 'I' && testa[1] == 'I')) return std::nullopt;
  const auto u16 = [&](const std::uint8_t* p) -> std::uint32_t {
    return be ? std::uint32_t(p[0] << 8 | p[1]) : std::uint32_t(p[1] << 8 | p[0]);
  };
  const auto u32 = [&](const std::uint8_t* p) -> std::uint32_t {
    const std::uint32_t a = u16(p), b = u16(p + 2);
    return be ? a << 16 | b : b << 16 | a;
  };
  // A heap: its values, then its table of entries, then the table's offset
  // in its last four bytes. Subdirectories are heaps inside it.
  std::optional<std::uint32_t> secondi;
  const std::function<void(std::uint64_t, std::uint64_t, int)> heap =
      [&](std::uint64_t da, std::uint64_t a, int profondita) {
        if (secondi || profondita > 4 || a < da || a - da < 6) return;
        const auto coda = leggi_a(a - 4, 4);
        if (coda.size() < 4) return;
        const std::uint64_t tabella = da + u32(coda.data());
        if (tabella >= a - 4 || a - 4 - tabella < 2) return;
        const auto conta = leggi_a(tabella, 2);
        if (conta.size() < 2) return;
        const std::uint32_t n = std::min<std::uint32_t>(u16(conta.data()), 1024);
        if ((a - 4 - tabella - 2) / 10 < n) return;
        const auto voci = leggi_a(tabella + 2, 10 * std::size_t{n});
        if (voci.size() < 10 * std::size_t{n}) return;
        for (std::uint32_t i = 0; i < n && !secondi; ++i) {
          const std::uint8_t* v = voci.data() + 10 * i;
          const std::uint32_t tag = u16(v);
          const std::uint64_t misura = u32(v + 2);
          const std::uint64_t pos = da + u32(v + 6);
          if ((tag & 0xC000) != 0 || pos > tabella || misura > tabella - pos)
            continue;  // not in the heap
          if ((tag & 0x3800) == 0x2800 || (tag & 0x3800) == 0x3000) {
            heap(pos, pos + misura, profondita + 1);
          } else if ((tag & 0x3FFF) == 0x180E && misura >= 4) {
            const auto t = leggi_a(pos, 4);
            if (t.size() == 4) secondi = u32(t.data());
          }
        }
      };
  const std::uint32_t inizio = u32(testa.data() + 2);
  heap(inizio, dimensione, 0);
  if (!secondi || *secondi == 0) return std::optional<Data>();
  using namespace std::chrono;
  const sys_seconds t{seconds{*secondi}};
  const auto giorno = floor<days>(t);
  const year_month_day g{giorno};
  const hh_mm_ss<seconds> o{t - giorno};
  return std::optional<Data>(Data{int(g.year()), int(unsigned(g.month())), int(unsigned(g.day())),
                                  int(o.hours().count()), int(o.minutes().count()),
                                  int(o.seconds().count())});
}

// Where the library can open the file behind `fd` again: the descriptor's own
// name where the system offers one, so the library reads the very file that was
// checked, else `file`.
std::string nome_per_libreria(int fd, const fs::path& file) {
  return piattaforma::percorso_aperto(fd).value_or(file).string();
}

// ---- what the first bytes say ------------------------------------------------

// What the first bytes of a file say it is, as far as the reader routes it.
enum class Firma {
  nessuna,  // no image whose metadata the library reads
  jpeg,
  bmff,  // a file type box first: HEIF, HEIC, AVIF, CR3
  altra,
};

// The kind told by `p`, a file's first bytes, whatever its name says: the
// signatures of every kind the library reads metadata from, so that a photo
// under another kind's name is still read and bytes that are no image are not
// handed to the library's probes.
Firma firma(std::span<const std::uint8_t> p) {
  const auto ha = [&](std::size_t da, std::string_view s) {
    return p.size() >= da + s.size() && std::memcmp(p.data() + da, s.data(), s.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (ha(0, "\xFF\xD8"sv)) return Firma::jpeg;  // all the library asks of a JPEG
  if (ha(4, "ftyp"sv)) return Firma::bmff;
  static constexpr std::string_view ALTRE[] = {
      "II"sv,  // TIFF and the RAW kinds built on it (ORF's and RW2's own numbers), CRW
      "MM"sv,
      "\x89PNG\r\n\x1A\n"sv,
      "FUJIFILM"sv,  // RAF
      "\0MRM"sv,     // MRW
      "8BPS"sv,      // Photoshop
      "\xFF\x01"
      "Exiv2"sv,     // the library's own metadata file
      "\xFF\x0A"sv,  // JPEG XL code stream
      "\0\0\0\x0C"
      "JXL \r\n\x87\n"sv,  // JPEG XL container
      "\0\0\0\x0C"
      "jP  \r\n\x87\n"sv,    // JPEG 2000
      "\xFF\x4F\xFF\x51"sv,  // JPEG 2000 code stream
      "PGF"sv,
  };
  for (std::string_view a : ALTRE) {
    if (ha(0, a)) return Firma::altra;
  }
  if (ha(0, "RIFF"sv) && ha(8, "WEBP"sv)) return Firma::altra;
  return Firma::nessuna;
}

// `dove.size()` bytes of `fd` from `pos`, whole; false otherwise.
bool leggi_a_posto(int fd, std::uint64_t pos, std::span<std::uint8_t> dove) {
  std::size_t letti = 0;
  while (letti < dove.size()) {
    const ssize_t r =
        ::pread(fd, dove.data() + letti, dove.size() - letti, static_cast<off_t>(pos + letti));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    letti += static_cast<std::size_t>(r);
  }
  return true;
}

// The HEIF short way on an open file whose first bytes are `testa`; a meta
// box longer than the head is read with a longer one, up to the cap.
std::optional<Lettura> heif_rapido(int fd, std::span<const std::uint8_t> testa,
                                   std::uint64_t dimensione, bool scansione) {
  const LeggiA leggi_a = [fd](std::uint64_t pos, std::span<std::uint8_t> dove) {
    return leggi_a_posto(fd, pos, dove);
  };
  std::vector<std::uint8_t> lunga;
  for (int volta = 0; volta < 3; ++volta) {
    try {
      return _exif_heif_rapido(lunga.empty() ? testa : std::span<const std::uint8_t>(lunga),
                               dimensione, leggi_a, scansione);
    } catch (const TestaHeifCorta& c) {
      const std::uint64_t voluti = std::min<std::uint64_t>(
          {std::max<std::uint64_t>(2 * c.fine, 262'144), TESTA_HEIF_MASSIMA, dimensione});
      if (voluti < c.fine) return std::nullopt;
      lunga.resize(static_cast<std::size_t>(voluti));
      if (!leggi_a_posto(fd, 0, lunga)) return std::nullopt;
    }
  }
  return std::nullopt;
}

// Which ways to the answer `leggi` may take.
enum class Via {
  tutte,     // the short way for a plain JPEG or HEIF file, else the library
  libreria,  // the library alone
  rapida,    // the short way alone: nothing where it would leave the answer to the library
};

std::optional<Lettura> leggi(const fs::path& file, Via via, const std::string& est,
                             const FileAperto* aperto = nullptr) {
  const std::optional<Lettura> niente =
      via == Via::rapida ? std::nullopt : std::optional<Lettura>(Lettura{});
  if (!contiene(ESTENSIONI_EXIF, est)) return niente;
  const bool nome_jpeg = est == ".jpg" || est == ".jpeg";
  const bool nome_heif = est == ".heic" || est == ".heif" || est == ".avif";
  Firma tipo_file = Firma::nessuna;
  try {
    // O_NONBLOCK: a FIFO given a photo's name must not hold the reader, neither
    // here nor in the library.
    Fd proprio;
    FileAperto f;
    if (aperto != nullptr) {
      f = *aperto;
    } else {
      proprio = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!proprio) throw std::system_error(errno, std::generic_category(), file.string());
      struct stat st {};
      if (::fstat(proprio.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
      if (!S_ISREG(st.st_mode)) return niente;
      f = {proprio.get(), static_cast<std::uint64_t>(st.st_size)};
    }
    std::optional<TestaJpeg> testa;  // outlives the image that reads it
    // The kind is told by the first bytes: phones name a HEIC file .jpg, and
    // the library would try every kind it knows on bytes that are none.
    std::span<const std::uint8_t> primi;
    std::array<std::uint8_t, 16> pochi{};
    if (nome_jpeg || nome_heif) {
      testa.emplace(f.fd, f.dimensione);
      primi = testa->inizio(PRIMO_SGUARDO);
    } else {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pochi.size(), f.dimensione));
      if (leggi_a_posto(f.fd, 0, std::span(pochi).first(n))) primi = std::span(pochi).first(n);
    }
    tipo_file = firma(primi);
    if (tipo_file == Firma::nessuna) return niente;
    const bool jpeg = tipo_file == Firma::jpeg;
    const bool bmff = tipo_file == Firma::bmff;
    if (via == Via::rapida && !jpeg && !bmff) return std::nullopt;
    if ((jpeg || bmff) && !testa) testa.emplace(f.fd, f.dimensione);
    if (bmff && via != Via::libreria) {
      const bool scansione = est == ".heic" || est == ".heif";  // as the raw scan below
      if (auto r = heif_rapido(f.fd, testa->inizio(), f.dimensione, scansione)) return r;
      if (via == Via::rapida) return std::nullopt;
    }
    ImmagineExiv2 immagine;
    if (jpeg) {
      if (via != Via::libreria) {
        // Most EXIF blocks end within the first few KiB. The walk answers the
        // same on any longer head, or leaves the answer to one.
        const auto breve = testa->inizio(PRIMO_SGUARDO);
        if (auto r = _exif_jpeg_rapido(breve)) return r;
        if (testa->oltre(breve)) {
          if (auto r = _exif_jpeg_rapido(testa->inizio())) return r;
        }
        if (via == Via::rapida) return std::nullopt;
      }
      _prepara_exiv2();
      const std::size_t n = testa->misura();
      if (n > 0) immagine = Exiv2::ImageFactory::open(testa->dati(), static_cast<IndiceExiv2>(n));
    }
    if (est == ".crw") {
      if (auto d = data_crw(f.fd, f.dimensione)) {
        Lettura l;
        l.data = *d;
        return l;
      }
    }
    std::vector<std::uint8_t> testa_tiff;
    if (immagine.get() == nullptr && via == Via::tutte && tiff_grezzo(est)) {
      // Opening the file again and mapping it costs a RAW file more than
      // reading its tags does; where the head holds them all, the library
      // reads the head alone.
      testa_tiff = testa_grezza(f.fd, f.dimensione);
      if (!testa_tiff.empty()) {
        // The parser the library's image of this kind would run, called on
        // the head: the kind told by the same bytes the library looks at.
        _prepara_exiv2();
        Exiv2::ExifData exif;
        Exiv2::IptcData iptc;
        Exiv2::XmpData xmp;
        const Exiv2::byte* p = testa_tiff.data();
        const auto n = static_cast<std::uint32_t>(testa_tiff.size());
        const bool olympus = p[2] == 'R' || p[3] == 'R' || p[2] == 'O' || p[3] == 'O';
        const bool canon = !olympus && n >= 12 && std::memcmp(p + 8, "CR\2\0", 4) == 0;
        bool letta = true;
        try {
          if (olympus) {
            Exiv2::OrfParser::decode(exif, iptc, xmp, p, n);
          } else if (canon) {
            Exiv2::Cr2Parser::decode(exif, iptc, xmp, p, n);
          } else {
            Exiv2::TiffParser::decode(exif, iptc, xmp, p, n);
          }
        } catch (...) {
          letta = false;  // the whole file to the library, below
        }
        if (letta) return exif.empty() ? niente : _estrai_exif(exif);
      }
    }
    if (immagine.get() == nullptr) {
      // Other kinds may be read anywhere in the file; the library reads them itself.
      _prepara_exiv2();
      immagine = Exiv2::ImageFactory::open(nome_per_libreria(f.fd, file), false);
    }
    // A movie under a photo's name is not this reader's: the library's movie
    // parsers read past their buffers on damaged files.
    if (immagine->mimeType().rfind("video/", 0) == 0) return niente;
    bool fallita = false;
    try {
      immagine->readMetadata();
    } catch (...) {
      // A file damaged after its EXIF block (a JPEG segment cut short) fails
      // once the block is decoded: what was decoded still counts.
      fallita = true;
    }
    if (jpeg && (fallita || immagine->exifData().empty())) {
      // A maker note the library cannot parse loses the whole block, or what
      // follows it; the same block without it still holds a date.
      if (auto blocco = _exif_senza_nota(testa->inizio())) {
        try {
          Exiv2::ExifData seconda;
          const auto ordine = Exiv2::ExifParser::decode(seconda, blocco->data(),
                                                        static_cast<std::uint32_t>(blocco->size()));
          if (ordine != Exiv2::invalidByteOrder && !seconda.empty()) return _estrai_exif(seconda);
        } catch (...) {
        }
      }
    }
    const Exiv2::ExifData& exif = immagine->exifData();
    if (!exif.empty()) return _estrai_exif(exif);
  } catch (...) {
    // Unknown format, unreadable file: try what is left.
    if (via == Via::rapida) return std::nullopt;
  }
  // A JPEG under a HEIC name has had its own reading.
  if ((est == ".heic" || est == ".heif") && tipo_file != Firma::jpeg) {
    try {
      const auto exif = _exif_heic(file);
      if (exif && !exif->empty()) return _estrai_exif(*exif);
    } catch (...) {
    }
  }
  return niente;
}

}  // namespace

std::optional<Data> _data_testo(std::string_view s, char sep_data, char sep_mezzo) {
  std::size_t pos = 0;
  Data d;
  const auto anno = cifre(s, pos, 4, 4);
  if (!anno || !carattere(s, pos, sep_data)) return std::nullopt;
  const auto mese = cifre(s, pos, 1, 2);
  if (!mese || !carattere(s, pos, sep_data)) return std::nullopt;
  const auto giorno = cifre(s, pos, 1, 2);
  if (!giorno || !carattere(s, pos, sep_mezzo)) return std::nullopt;
  const auto ora = cifre(s, pos, 1, 2);
  if (!ora || !carattere(s, pos, ':')) return std::nullopt;
  const auto minuto = cifre(s, pos, 1, 2);
  if (!minuto || !carattere(s, pos, ':')) return std::nullopt;
  const auto secondo = cifre(s, pos, 1, 2);
  if (!secondo || pos != s.size()) return std::nullopt;
  d = {*anno, *mese, *giorno, *ora, *minuto, *secondo};
  if (d.anno < 1 || !data_valida(d)) return std::nullopt;
  return d;
}

void _prepara_exiv2() {
  static std::once_flag una_volta;
  std::call_once(una_volta, [] {
    // A reader reports nothing; the library would otherwise write warnings
    // about every odd file to standard error.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
      Exiv2::XmpParser::initialize();
    } catch (...) {
    }
    try {
      abilita_bmff();
    } catch (...) {
      // Without the HEIC/HEIF opener the raw scan still serves those files.
    }
  });
}

std::optional<Data> _data_exif(std::string_view testo) {
  testo = togli_spazi(testo);
  const auto primo = testo.find_first_not_of('\0');
  if (primo == std::string_view::npos) return std::nullopt;
  testo = testo.substr(primo, testo.find_last_not_of('\0') - primo + 1);
  return _data_testo(testo.substr(0, 19), ':', ' ');
}

std::optional<int> _scarto_exif(std::string_view testo) {
  testo = togli_spazi(testo);
  const auto primo = testo.find_first_not_of('\0');
  if (primo == std::string_view::npos) return std::nullopt;
  testo = togli_spazi(testo.substr(primo, testo.find_last_not_of('\0') - primo + 1));
  const auto cifre = [&](std::size_t i) {
    return testo[i] >= '0' && testo[i] <= '9' && testo[i + 1] >= '0' && testo[i + 1] <= '9';
  };
  if (testo.size() != 6 || (testo[0] != '+' && testo[0] != '-') || testo[3] != ':' || !cifre(1) ||
      !cifre(4)) {
    return std::nullopt;
  }
  const int ore = (testo[1] - '0') * 10 + (testo[2] - '0');
  const int minuti = (testo[4] - '0') * 10 + (testo[5] - '0');
  if (ore > 14 || minuti > 59) return std::nullopt;
  return (testo[0] == '-' ? -1 : 1) * (ore * 60 + minuti);
}

std::optional<Data> _data_exif(const Exiv2::ExifData& exif, const char* chiave) {
  try {
    const Exiv2::Exifdatum* tag = trova(exif, chiave);
    if (tag == nullptr || tag->count() == 0 || tag->size() == 0) return std::nullopt;
    return _data_exif(testo_valore(tag->value()));
  } catch (...) {
    return std::nullopt;
  }
}

double gradi(double d, double m, double s, std::string_view riferimento) {
  const double valore = d + m / 60.0 + s / 3600.0;
  const std::string rif = minuscolo(togli_spazi(riferimento));
  return rif == "s" || rif == "w" ? -valore : valore;
}

std::optional<Posizione> _gps_exif(const Exiv2::ExifData& exif) {
  try {
    const auto lat =
        coordinata(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", "N");
    const auto lon =
        coordinata(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", "E");
    if (!lat || !lon || !coordinate_valide(*lat, *lon)) return std::nullopt;
    return Posizione{*lat, *lon};
  } catch (...) {
    return std::nullopt;
  }
}

Lettura _estrai_exif(const Exiv2::ExifData& exif) {
  Lettura r;
  // The library files IFD0 of a Panasonic RAW under a group of its own; its
  // DateTime is IFD0's all the same.
  for (const char* chiave : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized",
                             "Exif.Image.DateTime", "Exif.PanasonicRaw.0x0132"}) {
    r.data = _data_exif(exif, chiave);
    if (r.data) break;
  }
  r.gps = _gps_exif(exif);
  try {
    // By number: the tag is younger than some of the library's versions.
    const auto it = exif.findKey(Exiv2::ExifKey(SCARTO_ORIGINALE, "Photo"));
    if (it != exif.end() && it->count() > 0 && it->size() > 0) {
      r.scarto = _scarto_exif(testo_valore(it->value()));
    }
  } catch (...) {
    // An offset that cannot be read is none.
  }
  return r;
}

std::optional<Exiv2::ExifData> _exif_heic(const fs::path& file) {
  const Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string testa(LUNGHEZZA_SCANSIONE, '\0');
  std::size_t letti = 0;
  while (letti < testa.size()) {
    const ssize_t n = ::read(f.get(), testa.data() + letti, testa.size() - letti);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (n == 0) break;
    letti += static_cast<std::size_t>(n);
  }
  testa.resize(letti);

  static constexpr std::string_view MARCA{"Exif\0\0", 6};
  static constexpr std::string_view TIFF_II{"II*\0", 4};
  static constexpr std::string_view TIFF_MM{"MM\0*", 4};
  const std::string_view t = testa;
  for (auto pos = t.find(MARCA); pos != std::string_view::npos; pos = t.find(MARCA, pos + 1)) {
    const std::string_view tiff = t.substr(pos + MARCA.size(), 4);
    if (tiff != TIFF_II && tiff != TIFF_MM) continue;
    const std::string_view blocco = t.substr(pos, LUNGHEZZA_BLOCCO);
    _prepara_exiv2();
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(blocco.data()) + 6,
                              static_cast<std::uint32_t>(blocco.size() - 6));
    return exif;
  }
  return std::nullopt;
}

Lettura _leggi_exif_libreria(const fs::path& file) {
  return *leggi(file, Via::libreria, estensione(file));
}

std::optional<Lettura> _leggi_exif_rapido(const fs::path& file) {
  return leggi(file, Via::rapida, estensione(file));
}

}  // namespace interno

Lettura leggi_exif(const fs::path& file) {
  return *interno::leggi(file, interno::Via::tutte, estensione(file));
}

Lettura leggi_exif(const fs::path& file, std::string_view estensione_minuscola) {
  return *interno::leggi(file, interno::Via::tutte, std::string(estensione_minuscola));
}

Lettura leggi_exif(const FileAperto& aperto, const fs::path& file,
                   std::string_view estensione_minuscola) {
  return *interno::leggi(file, interno::Via::tutte, std::string(estensione_minuscola), &aperto);
}

}  // namespace kivora
