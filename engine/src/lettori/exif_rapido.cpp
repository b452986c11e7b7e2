#include "kivora/exif_rapido.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "lettori_interno.hpp"

namespace kivora::interno {
namespace {

// Thrown inside the walk when the bytes are not plain enough to be sure of
// the library's answer; caught at the walk's boundary.
struct Alla_libreria {};

[[noreturn]] void alla_libreria() { throw Alla_libreria{}; }

constexpr std::uint16_t DATA_ORA = 306;
constexpr std::uint16_t SUB_IFD = 0x014A;
constexpr std::uint16_t PUNTATORE_EXIF = 34665;
constexpr std::uint16_t PUNTATORE_GPS = 34853;
constexpr std::uint16_t ORIGINALE = 36867;
constexpr std::uint16_t DIGITALIZZATA = 36868;
constexpr std::uint16_t PUNTATORE_INTEROP = 0xA005;
constexpr std::uint16_t NOTA_PRODUTTORE = 0x927C;
constexpr std::uint16_t DATI_DNG = 0xC634;

// The library reads no directory with more entries than this.
constexpr std::uint16_t VOCI_MASSIME = 256;

// Bytes per value of a TIFF type; 0 for a type the walk does not know.
constexpr std::uint32_t misura_tipo(std::uint16_t tipo) {
  switch (tipo) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
      return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
      return 8;  // RATIONAL, SRATIONAL, DOUBLE
    default:
      return 0;
  }
}

// The TIFF block of the EXIF segment, with its byte order.
class Blocco {
 public:
  Blocco(const std::uint8_t* p, std::uint32_t n, bool be) : p_(p), n_(n), be_(be) {}

  std::uint32_t misura() const { return n_; }
  std::uint16_t u16(std::uint32_t o) const {
    return be_ ? std::uint16_t(p_[o] << 8 | p_[o + 1]) : std::uint16_t(p_[o + 1] << 8 | p_[o]);
  }
  std::uint32_t u32(std::uint32_t o) const {
    const std::uint32_t a = u16(o), b = u16(o + 2);
    return be_ ? a << 16 | b : b << 16 | a;
  }
  std::uint64_t u64(std::uint32_t o) const {
    const std::uint64_t a = u32(o), b = u32(o + 4);
    return be_ ? a << 32 | b : b << 32 | a;
  }
  const std::uint8_t* at(std::uint32_t o) const { return p_ + o; }

 private:
  const std::uint8_t* p_;
  std::uint32_t n_;
  bool be_;
};

// One entry of a directory: where its 12 bytes start.
struct Voce {
  std::uint32_t pos = 0;
  bool presente() const { return pos != 0; }
};

// A directory whose entry table and next pointer lie whole in the block.
struct Ifd {
  std::uint32_t inizio = 0;
  std::uint16_t voci = 0;
  std::uint32_t prossimo = 0;
};

Ifd leggi_ifd(const Blocco& b, std::uint32_t inizio) {
  if (inizio >= b.misura() || b.misura() - inizio < 2) alla_libreria();
  Ifd d{inizio, b.u16(inizio), 0};
  if (d.voci > VOCI_MASSIME) alla_libreria();
  const std::uint64_t fine = std::uint64_t{inizio} + 2 + 12ull * d.voci + 4;
  if (fine > b.misura()) alla_libreria();
  d.prossimo = b.u32(inizio + 2 + 12u * d.voci);
  return d;
}

// Remembers `v` as the entry of a tag, which must not appear twice.
void una_volta(Voce& dove, std::uint32_t pos) {
  if (dove.presente()) alla_libreria();
  dove.pos = pos;
}

// The value of a sub-IFD pointer: one LONG.
std::uint32_t puntatore(const Blocco& b, Voce v) {
  if (b.u16(v.pos + 2) != 4 || b.u32(v.pos + 4) != 1) alla_libreria();
  return b.u32(v.pos + 8);
}

// The bytes of an entry's value, as the library reads them; the library
// truncates a value that lies outside the block, which the walk leaves to it.
std::span<const std::uint8_t> valore(const Blocco& b, Voce v) {
  const std::uint32_t misura = misura_tipo(b.u16(v.pos + 2));
  const std::uint32_t conta = b.u32(v.pos + 4);
  if (misura == 0 || conta >= 0x10000000u) alla_libreria();
  const std::uint32_t n = misura * conta;
  if (n <= 4) return {b.at(v.pos + 8), n};
  const std::uint32_t pos = b.u32(v.pos + 8);
  if (pos == 0 || pos >= b.misura() || n > b.misura() - pos) alla_libreria();
  return {b.at(pos), n};
}

// The date of a date tag: its bytes, as they stand, through the date rule.
std::optional<Data> data(const Blocco& b, Voce v) {
  if (!v.presente()) return std::nullopt;
  switch (b.u16(v.pos + 2)) {
    case 1:
    case 2:
    case 6:
    case 7:
      break;
    default:
      alla_libreria();
  }
  const auto byte = valore(b, v);
  if (byte.empty()) return std::nullopt;
  return _data_exif(std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()));
}

// The `i`-th number of a coordinate whose type is known to the walk.
std::optional<double> numero(const Blocco& b, std::uint16_t tipo, const std::uint8_t* base,
                             std::uint32_t i) {
  const auto o = static_cast<std::uint32_t>(base - b.at(0));
  switch (tipo) {
    case 3:
      return b.u16(o + 2 * i);
    case 8:
      return static_cast<std::int16_t>(b.u16(o + 2 * i));
    case 4:
      return b.u32(o + 4 * i);
    case 9:
      return static_cast<std::int32_t>(b.u32(o + 4 * i));
    case 11:
      return std::bit_cast<float>(b.u32(o + 4 * i));
    case 12:
      return std::bit_cast<double>(b.u64(o + 8 * i));
    case 5: {
      const std::uint32_t num = b.u32(o + 8 * i), den = b.u32(o + 8 * i + 4);
      if (den == 0) return std::nullopt;
      return static_cast<double>(num) / static_cast<double>(den);
    }
    case 10: {
      const auto num = static_cast<std::int32_t>(b.u32(o + 8 * i));
      const auto den = static_cast<std::int32_t>(b.u32(o + 8 * i + 4));
      if (den == 0) return std::nullopt;
      return static_cast<double>(num) / static_cast<double>(den);
    }
    default:
      alla_libreria();
  }
}

// A coordinate from its degrees/minutes/seconds entry and its reference
// entry; the reference's text ends at its first NUL, as the library gives it.
std::optional<double> coordinata(const Blocco& b, Voce dms, Voce rif, std::string_view assente) {
  if (!dms.presente()) return std::nullopt;
  const std::uint16_t tipo = b.u16(dms.pos + 2);
  switch (tipo) {
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      break;
    default:
      alla_libreria();
  }
  std::string_view testo = assente;
  if (rif.presente()) {
    if (b.u16(rif.pos + 2) != 2) alla_libreria();
    const auto byte = valore(b, rif);
    testo = std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size());
    testo = testo.substr(0, testo.find('\0'));
  }
  if (b.u32(dms.pos + 4) != 3) return std::nullopt;
  const auto v = valore(b, dms);
  const auto d = numero(b, tipo, v.data(), 0);
  const auto m = numero(b, tipo, v.data(), 1);
  const auto s = numero(b, tipo, v.data(), 2);
  if (!d || !m || !s) return std::nullopt;
  return gradi(*d, *m, *s, testo);
}

Lettura leggi_blocco(const Blocco& b, std::uint32_t inizio_ifd0) {
  const Ifd ifd0 = leggi_ifd(b, inizio_ifd0);
  Voce data_ora, p_exif, p_gps;
  for (std::uint32_t i = 0; i < ifd0.voci; ++i) {
    const std::uint32_t pos = ifd0.inizio + 2 + 12 * i;
    switch (b.u16(pos)) {
      case DATA_ORA:
        una_volta(data_ora, pos);
        break;
      case PUNTATORE_EXIF:
        una_volta(p_exif, pos);
        break;
      case PUNTATORE_GPS:
        una_volta(p_gps, pos);
        break;
      // Directories the library would visit before ours, and might take
      // ours for a repeat of.
      case SUB_IFD:
      case NOTA_PRODUTTORE:
      case DATI_DNG:
        alla_libreria();
      default:
        break;
    }
  }
  // Directory starts the library visits before the GPS sub-IFD; a directory
  // met a second time it does not read.
  std::uint32_t visti[3] = {ifd0.inizio, ifd0.prossimo, 0};
  std::uint32_t nota_da = 0, nota_a = 0;

  Voce originale, digitalizzata, scarto;
  std::uint32_t inizio_exif = 0;
  if (p_exif.presente()) {
    inizio_exif = puntatore(b, p_exif);
    if (inizio_exif == ifd0.inizio || inizio_exif == ifd0.prossimo) alla_libreria();
    const Ifd exif = leggi_ifd(b, inizio_exif);
    if (exif.prossimo != 0) alla_libreria();
    Voce interop, nota;
    for (std::uint32_t i = 0; i < exif.voci; ++i) {
      const std::uint32_t pos = exif.inizio + 2 + 12 * i;
      switch (b.u16(pos)) {
        case ORIGINALE:
          una_volta(originale, pos);
          break;
        case DIGITALIZZATA:
          una_volta(digitalizzata, pos);
          break;
        case SCARTO_ORIGINALE:
          una_volta(scarto, pos);
          break;
        case PUNTATORE_INTEROP:
          una_volta(interop, pos);
          break;
        case NOTA_PRODUTTORE:
          una_volta(nota, pos);
          break;
        default:
          break;
      }
    }
    visti[2] = interop.presente() ? puntatore(b, interop) : 0;
    if (nota.presente()) {
      // The maker note's own directories start inside its bytes.
      const std::uint32_t n =
          misura_tipo(b.u16(nota.pos + 2)) * std::min(b.u32(nota.pos + 4), 0x10000000u);
      nota_da = n <= 4 ? nota.pos + 8 : b.u32(nota.pos + 8);
      nota_a = nota_da + std::min(n, b.misura());
      if (nota_a < nota_da) nota_a = b.misura();
    }
  }

  Voce lat_rif, lat, lon_rif, lon;
  if (p_gps.presente()) {
    const std::uint32_t inizio_gps = puntatore(b, p_gps);
    for (std::uint32_t v : visti) {
      if (v != 0 && v == inizio_gps) alla_libreria();
    }
    if (inizio_gps == inizio_exif || (inizio_gps >= nota_da && inizio_gps < nota_a)) {
      alla_libreria();
    }
    const Ifd gps = leggi_ifd(b, inizio_gps);
    for (std::uint32_t i = 0; i < gps.voci; ++i) {
      const std::uint32_t pos = gps.inizio + 2 + 12 * i;
      switch (b.u16(pos)) {
        case 1:
          una_volta(lat_rif, pos);
          break;
        case 2:
          una_volta(lat, pos);
          break;
        case 3:
          una_volta(lon_rif, pos);
          break;
        case 4:
          una_volta(lon, pos);
          break;
        default:
          break;
      }
    }
  }

  Lettura r;
  // Every date tag is looked at, so that an odd one sends the whole file to
  // the library whichever date would win.
  const auto d1 = data(b, originale);
  const auto d2 = data(b, digitalizzata);
  const auto d3 = data(b, data_ora);
  r.data = d1 ? d1 : d2 ? d2 : d3;
  if (scarto.presente()) {
    // The library shows other types as numbers: it reads those itself.
    if (b.u16(scarto.pos + 2) != 2) alla_libreria();
    const auto byte = valore(b, scarto);
    if (!byte.empty()) {
      r.scarto =
          _scarto_exif(std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()));
    }
  }
  const auto y = coordinata(b, lat, lat_rif, "N");
  const auto x = coordinata(b, lon, lon_rif, "E");
  if (y && x && coordinate_valide(*y, *x)) r.gps = Posizione{*y, *x};
  return r;
}

// A TIFF block as the library's EXIF parser reads it: header, then IFD0.
Lettura leggi_tiff(std::span<const std::uint8_t> t) {
  if (t.size() < 8 || t.size() > 0xFFFFFFFFu) alla_libreria();
  bool be = false;
  if (t[0] == 'M' && t[1] == 'M') {
    be = true;
  } else if (!(t[0] == 'I' && t[1] == 'I')) {
    alla_libreria();
  }
  const Blocco b(t.data(), static_cast<std::uint32_t>(t.size()), be);
  if (b.u16(2) != 42) alla_libreria();
  return leggi_blocco(b, b.u32(4));
}

// Segments the library reads without anything that could stop it before the
// EXIF block: the JFIF header, tables, frame and comment segments, and
// application segments it passes over.
bool passabile(std::uint8_t m) {
  return m == 0xE0 || (m >= 0xE3 && m <= 0xEF && m != 0xED) || m == 0xFE || m == 0xDB ||
         m == 0xC4 || m == 0xDD || m == 0xCC;
}
bool inizio_quadro(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

Lettura leggi_testa(std::span<const std::uint8_t> t) {
  if (t.size() < 4 || t[0] != 0xFF || t[1] != 0xD8) alla_libreria();
  std::size_t pos = 2;
  bool icc = false, commento = false, quadro = false, xmp = false;
  for (;;) {
    // A marker right where the last segment ended, without fill bytes.
    if (pos + 2 > t.size() || t[pos] != 0xFF) alla_libreria();
    const std::uint8_t m = t[pos + 1];
    if (m == 0xD9 || m == 0xDA) return {};  // no EXIF block before the image data
    if (pos + 4 > t.size()) alla_libreria();
    const std::size_t n = std::size_t{t[pos + 2]} << 8 | t[pos + 3];
    if (n < 2 || pos + 2 + n > t.size()) alla_libreria();
    const std::uint8_t* dati = t.data() + pos + 4;
    const std::size_t misura = n - 2;
    if (m == 0xE1) {
      static constexpr char ID[] = {'E', 'x', 'i', 'f', 0, 0};
      static constexpr char XMP[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL: 29 bytes
      if (misura >= 6 && std::memcmp(dati, ID, 6) == 0) {
        // the EXIF block, below
      } else if (misura >= sizeof XMP && std::memcmp(dati, XMP, sizeof XMP) == 0 && !xmp) {
        // An XMP packet first: the library decodes it apart and goes on.
        xmp = true;
        pos += 2 + n;
        continue;
      } else {
        alla_libreria();
      }
      return leggi_tiff({dati + 6, misura - 6});
    }
    if (m == 0xE2) {
      static constexpr char ICC[] = "ICC_PROFILE";
      if (misura >= 11 && std::memcmp(dati, ICC, 11) == 0) {
        // One whole profile in one segment, its length as its header says:
        // the library rejects the rest, sometimes with the EXIF after it.
        if (icc || misura < 14 + 128 || dati[11] != 0 || dati[12] != 1 || dati[13] != 1) {
          alla_libreria();
        }
        const std::uint32_t lunghezza = std::uint32_t{dati[14]} << 24 |
                                        std::uint32_t{dati[15]} << 16 |
                                        std::uint32_t{dati[16]} << 8 | dati[17];
        if (lunghezza != misura - 14) alla_libreria();
        icc = true;
      }
    } else if (m == 0xFE) {
      if (commento) alla_libreria();
      commento = true;
    } else if (inizio_quadro(m)) {
      if (quadro || misura < 6) alla_libreria();
      quadro = true;
    } else if (!passabile(m)) {
      alla_libreria();
    }
    pos += 2 + n;
  }
}

// The TIFF block of the first APP1 "Exif" segment, found by following the
// segment lengths; nothing when they are not plain or the block is not whole.
std::span<const std::uint8_t> blocco_app1(std::span<const std::uint8_t> t) {
  if (t.size() < 4 || t[0] != 0xFF || t[1] != 0xD8) alla_libreria();
  std::size_t pos = 2;
  for (;;) {
    if (pos + 4 > t.size() || t[pos] != 0xFF) alla_libreria();
    const std::uint8_t m = t[pos + 1];
    if (m == 0xD9 || m == 0xDA) alla_libreria();
    const std::size_t n = std::size_t{t[pos + 2]} << 8 | t[pos + 3];
    if (n < 2 || pos + 2 + n > t.size()) alla_libreria();
    static constexpr char ID[] = {'E', 'x', 'i', 'f', 0, 0};
    if (m == 0xE1 && n >= 2 + 6 + 8 && std::memcmp(t.data() + pos + 4, ID, 6) == 0) {
      return t.subspan(pos + 4 + 6, n - 2 - 6);
    }
    pos += 2 + n;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> _exif_senza_nota(std::span<const std::uint8_t> testa) {
  try {
    const auto t = blocco_app1(testa.first(std::min(testa.size(), TESTA_RAPIDA)));
    std::vector<std::uint8_t> copia(t.begin(), t.end());
    bool be = false;
    if (copia[0] == 'M' && copia[1] == 'M') {
      be = true;
    } else if (!(copia[0] == 'I' && copia[1] == 'I')) {
      return std::nullopt;
    }
    const Blocco b(copia.data(), static_cast<std::uint32_t>(copia.size()), be);
    const Ifd ifd0 = leggi_ifd(b, b.u32(4));
    for (std::uint32_t i = 0; i < ifd0.voci; ++i) {
      const std::uint32_t pos = ifd0.inizio + 2 + 12 * i;
      if (b.u16(pos) != PUNTATORE_EXIF) continue;
      const Ifd exif = leggi_ifd(b, puntatore(b, Voce{pos}));
      bool nascosta = false;
      for (std::uint32_t j = 0; j < exif.voci; ++j) {
        const std::uint32_t voce = exif.inizio + 2 + 12 * j;
        if (b.u16(voce) == NOTA_PRODUTTORE) {
          // A tag number no one uses: the library keeps the bytes as a plain
          // value and leaves them alone.
          copia[voce] = copia[voce + 1] = 0xFE;
          nascosta = true;
        }
      }
      if (!nascosta) return std::nullopt;
      return copia;
    }
    return std::nullopt;
  } catch (const Alla_libreria&) {
    return std::nullopt;
  }
}

std::optional<Lettura> _exif_jpeg_rapido(std::span<const std::uint8_t> testa) {
  try {
    return leggi_testa(testa.first(std::min(testa.size(), TESTA_RAPIDA)));
  } catch (const Alla_libreria&) {
    return std::nullopt;
  }
}

std::optional<Lettura> _exif_tiff_rapido(std::span<const std::uint8_t> tiff) {
  try {
    return leggi_tiff(tiff);
  } catch (const Alla_libreria&) {
    return std::nullopt;
  }
}

}  // namespace kivora::interno
