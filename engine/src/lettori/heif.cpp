// The short way to a HEIF file's Exif item. The library walks every box of
// the file and reads each one whole, the image data among them; this walk
// reads only the boxes before the image data and the Exif item, and answers
// only where the library, for all its own ways of reading the boxes, would
// decode the very same TIFF block.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "kivora/exif_rapido.hpp"
#include "lettori_interno.hpp"

namespace kivora::interno {
namespace {

// Thrown inside the walk when the library might read the file otherwise.
struct Dubbio {};

[[noreturn]] void dubbio() { throw Dubbio{}; }

// The most boxes the walk follows at the top level, and in all.
constexpr int SCATOLE_IN_CIMA = 64;
constexpr std::uint64_t SCATOLE_MASSIME = 4096;
constexpr int PROFONDITA_MASSIMA = 8;

// The item ID the library keeps for "none".
constexpr std::uint32_t ID_NESSUNO = 0xFFFF;

bool marca_heif(std::uint32_t m) {
  static constexpr std::uint32_t MARCHE[] = {tipo("heic"), tipo("heix"), tipo("heim"), tipo("heis"),
                                             tipo("hevc"), tipo("hevx"), tipo("hevm"), tipo("hevs"),
                                             tipo("mif1"), tipo("mif2"), tipo("msf1"), tipo("avif"),
                                             tipo("avis"), tipo("avio")};
  return std::find(std::begin(MARCHE), std::end(MARCHE), m) != std::end(MARCHE);
}

// Boxes the library does something with, wherever it meets them. Any other
// box it reads and passes over.
bool gestita(std::uint32_t t) {
  static constexpr std::uint32_t TIPI[] = {
      tipo("ftyp"), tipo("moov"), tipo("meta"), tipo("iprp"), tipo("ipco"), tipo("iinf"),
      tipo("infe"), tipo("iloc"), tipo("ispe"), tipo("colr"), tipo("uuid"), tipo("CMT1"),
      tipo("CMT2"), tipo("CMT3"), tipo("CMT4"), tipo("Exif"), tipo("xml ")};
  return std::find(std::begin(TIPI), std::end(TIPI), t) != std::end(TIPI);
}

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// A box as the library reads its header: its whole length, where its data
// starts, where it ends.
struct Scatola {
  std::uint32_t tipo = 0;
  std::uint64_t inizio = 0;
  std::uint64_t lunghezza = 0;
  std::uint64_t dati = 0;
  std::uint64_t fine = 0;
};

// The header at `pos` of a box inside a parent ending at `fine`, from `h`
// (its first bytes, `n` of them); nothing where the library refuses it: less
// than a header left, a length below its header's or past its parent.
std::optional<Scatola> intestazione(const std::uint8_t* h, std::uint64_t n, std::uint64_t pos,
                                    std::uint64_t fine) {
  if (pos > fine || fine - pos < 8 || n < 8) return std::nullopt;
  Scatola s;
  s.tipo = be32(h + 4);
  s.inizio = pos;
  s.lunghezza = be32(h);
  std::uint64_t testa = 8;
  if (s.lunghezza == 1) {
    testa = 16;
    if (fine - pos < 16 || n < 16) return std::nullopt;
    s.lunghezza = be64(h + 8);
  }
  if (s.lunghezza < testa || s.lunghezza - testa > fine - pos - testa) return std::nullopt;
  s.dati = pos + testa;
  s.fine = pos + s.lunghezza;
  return s;
}

// The walk over the head, kept in memory, and what it found in the meta box.
class Albero {
 public:
  Albero(std::span<const std::uint8_t> testa, std::uint64_t dimensione)
      : t_(testa), dimensione_(dimensione), visite_massime_(dimensione / 16) {}

  // The box at `pos` in a parent ending at `fine`, whose header must lie in
  // the head; throws TestaHeifCorta for more head, Dubbio where the library
  // would stop.
  Scatola scatola(std::uint64_t pos, std::uint64_t fine) const {
    dentro(pos, std::min<std::uint64_t>(16, fine > pos ? fine - pos : 0));
    const auto s = intestazione(t_.data() + pos, t_.size() - pos, pos, fine);
    if (!s) dubbio();
    return *s;
  }

  // The meta box whose header is `m`, walked as the library walks it.
  void meta(const Scatola& m) {
    visita(m);
    if (m.fine - m.dati < 4) dubbio();
    dentro(m.dati, m.fine - m.dati);
    figli(m.dati + 4, m.fine, 0);
  }

  // The Exif item's start and length as the library finds it; nothing when
  // the library decodes no item from the boxes.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_libreria() const {
    if (conta_iinf_ > 1 || conta_iloc_ > 1) dubbio();
    if (!id_libreria_ || conta_iloc_ == 0) return std::nullopt;
    return iloc_libreria(*id_libreria_);
  }

  // The library's start and length of the Exif item, `libreria`, where the
  // item's own entry and location agree with it.
  std::pair<std::uint64_t, std::uint64_t> luogo_exif(
      std::pair<std::uint64_t, std::uint64_t> libreria) const {
    if (conta_iinf_ != 1 || conta_exif_ != 1 || id_libreria_ != id_exif_) dubbio();
    if (iloc_vero() != libreria) dubbio();
    return libreria;
  }

 private:
  // `n` bytes at `pos` must be in the head.
  void dentro(std::uint64_t pos, std::uint64_t n) const {
    if (pos > TESTA_HEIF_MASSIMA || n > TESTA_HEIF_MASSIMA - pos) dubbio();
    if (pos + n > t_.size()) {
      if (pos + n > dimensione_) dubbio();
      throw TestaHeifCorta{pos + n};
    }
  }
  const std::uint8_t* at(std::uint64_t pos) const { return t_.data() + pos; }

  // The library counts the boxes it visits under one top-level box, and
  // stops at a file's size over 16.
  void visita(const Scatola&) {
    if (visite_ > visite_massime_ || visite_ > SCATOLE_MASSIME) dubbio();
    ++visite_;
  }

  // The children of a box, which must fill [`pos`, `fine`) exactly.
  void figli(std::uint64_t pos, std::uint64_t fine, int profondita) {
    // Properties nest two deep in the files phones write.
    if (profondita > PROFONDITA_MASSIMA) dubbio();
    while (pos < fine) {
      const Scatola s = scatola(pos, fine);
      figlio(s, profondita);
      pos = s.fine;
    }
  }

  void figlio(const Scatola& s, int profondita) {
    visita(s);
    const std::uint64_t n = s.fine - s.dati;
    dentro(s.dati, n);
    const std::uint8_t* d = at(s.dati);
    if (!gestita(s.tipo)) return;
    if (s.tipo == tipo("iprp") || s.tipo == tipo("ipco")) {
      figli(s.dati, s.fine, profondita + 1);
    } else if (s.tipo == tipo("iinf")) {
      // The library reads the entry count as 16 bits and the entries right
      // after it, which is the layout of version 0 only.
      if (n < 6 || d[0] != 0) dubbio();
      ++conta_iinf_;
      std::uint64_t pos = s.dati + 6;
      for (std::uint32_t i = be16(d + 4); i > 0; --i) {
        const Scatola e = scatola(pos, s.fine);
        if (e.tipo != tipo("infe")) dubbio();
        voce(e);
        pos = e.fine;
      }
      if (pos != s.fine) dubbio();
    } else if (s.tipo == tipo("iloc")) {
      if (n < 4) dubbio();
      ++conta_iloc_;
      iloc_ = s;
    } else if (s.tipo == tipo("ispe")) {
      if (n < 12) dubbio();
    } else if (s.tipo == tipo("colr")) {
      // The library keeps an ICC profile it finds here and throws, before the
      // Exif item is read, at one whose length is not its own.
      if (n < 12) return;
      std::uint64_t da = 0;
      if (std::memcmp(d, "rICC", 4) == 0 || std::memcmp(d, "prof", 4) == 0) {
        da = 4;
      } else if (d[0] == 2 && d[1] == 0 && d[2] == 0) {
        da = 3;
      } else {
        return;
      }
      if (be32(d + da) != n - da) dubbio();
    } else {
      dubbio();  // nested meta, movie, uuid, Canon and JPEG XL boxes, stray items
    }
  }

  // One item entry, as the library reads it and as it is.
  void voce(const Scatola& e) {
    visita(e);
    const std::uint64_t n = e.fine - e.dati;
    dentro(e.dati, n);
    const std::uint8_t* d = at(e.dati);
    if (n < 8) dubbio();
    const std::uint32_t id = be16(d + 4);
    // The library takes the text from the item type on, up to a NUL it
    // requires, and the last item whose text holds "Exif" anywhere.
    const auto nome = std::string_view(reinterpret_cast<const char*>(d + 8), n - 8);
    const auto nul = nome.find('\0');
    if (nul == std::string_view::npos) dubbio();
    if (nome.substr(0, nul).find("Exif") != std::string_view::npos) id_libreria_ = id;
    // Version 2 only: 16-bit item IDs, then the type, which the library
    // assumes.
    if (d[0] != 2 || n < 12) dubbio();
    if (std::memcmp(d + 8, "Exif", 4) == 0) {
      if (be16(d + 6) != 0) dubbio();  // protected
      ++conta_exif_;
      id_exif_ = id;
    }
  }

  // The Exif item's start and length as the library reads the location box:
  // 4-byte offsets and lengths only, the same number of bytes for every item,
  // the offset and length at fixed places from the end of each item's bytes.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> iloc_libreria(
      std::uint32_t cercato) const {
    const std::uint64_t n = iloc_.fine - iloc_.dati;
    const std::uint8_t* d = at(iloc_.dati);
    // Its version is taken from the last flag byte: 0 unless that is 0x80 or more.
    if (d[3] >= 0x80 || n < 8) dubbio();
    const std::uint32_t scarto = d[4] >> 4, misura = d[4] & 0xF;
    const std::uint32_t voci = be16(d + 6);
    const std::uint64_t lunghezza = iloc_.lunghezza;
    if (voci == 0 || voci >= lunghezza / 14 || scarto != 4 || misura != 4 ||
        (lunghezza - 16) % voci != 0) {
      return std::nullopt;
    }
    const std::uint64_t passo = (lunghezza - 16) / voci;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> trovato;
    for (std::uint64_t i = 0; i < voci; ++i) {
      const std::uint64_t p = 8 + i * passo;
      if (p > n || n - p < 2 || n - p < passo) dubbio();
      const std::uint32_t id = be16(d + p);
      const std::uint32_t da = passo == 14 || passo == 16 ? be32(d + p + passo - 8)
                               : passo == 18              ? be32(d + p + 4)
                                                          : 0;
      const std::uint32_t quanto = be32(d + p + passo - 4);
      if (da != 0 && quanto != 0 && id != ID_NESSUNO && id == cercato) trovato = {{da, quanto}};
    }
    return trovato;
  }

  // The Exif item's start and length as the location box means them: one
  // extent in the file itself, in versions 0 and 1.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> iloc_vero() const {
    const std::uint64_t n = iloc_.fine - iloc_.dati;
    const std::uint8_t* d = at(iloc_.dati);
    const std::uint32_t versione = d[0];
    if (versione > 1 || n < 8) dubbio();
    const std::uint32_t scarto = d[4] >> 4, misura = d[4] & 0xF, base = d[5] >> 4;
    const std::uint32_t indice = versione == 1 ? d[5] & 0xF : 0;
    const auto ammessa = [](std::uint32_t m) { return m == 0 || m == 4 || m == 8; };
    if (!ammessa(scarto) || !ammessa(misura) || !ammessa(base) || !ammessa(indice)) dubbio();
    std::uint64_t p = 8;
    const auto campo = [&](std::uint32_t byte) -> std::uint64_t {
      if (n - p < byte) dubbio();
      const std::uint64_t v = byte == 8   ? be64(d + p)
                              : byte == 4 ? be32(d + p)
                              : byte == 2 ? be16(d + p)
                                          : 0;
      p += byte;
      return v;
    };
    std::optional<std::pair<std::uint64_t, std::uint64_t>> trovato;
    for (std::uint32_t i = be16(d + 6); i > 0; --i) {
      const std::uint64_t id = campo(2);
      const std::uint64_t costruzione = versione == 1 ? campo(2) & 0xF : 0;
      const std::uint64_t riferimento = campo(2);
      const std::uint64_t inizio = campo(base);
      const std::uint64_t estensioni = campo(2);
      std::uint64_t da = 0, quanto = 0;
      for (std::uint64_t k = 0; k < estensioni; ++k) {
        campo(indice);
        da = campo(scarto);
        quanto = campo(misura);
      }
      if (id != id_exif_) continue;
      // The library reads an item built from `idat` at the wrong place, and
      // only the first bytes of one in pieces.
      if (trovato || costruzione != 0 || riferimento != 0 || estensioni != 1 || quanto == 0 ||
          da > dimensione_ || inizio > dimensione_ - da) {
        dubbio();
      }
      trovato = {{inizio + da, quanto}};
    }
    return trovato;
  }

  std::span<const std::uint8_t> t_;
  std::uint64_t dimensione_;
  std::uint64_t visite_massime_;
  std::uint64_t visite_ = 0;
  int conta_iinf_ = 0, conta_iloc_ = 0, conta_exif_ = 0;
  std::uint32_t id_exif_ = ID_NESSUNO;
  std::optional<std::uint32_t> id_libreria_;
  Scatola iloc_;
};

// The top-level boxes after the meta box, up to where the library stops: a
// box that adds anything to what it read there sends the file to it.
void dopo_meta(std::span<const std::uint8_t> testa, std::uint64_t dimensione, std::uint64_t pos,
               const LeggiA& leggi_a) {
  for (int i = 0; i < SCATOLE_IN_CIMA; ++i) {
    if (pos >= dimensione) return;
    std::uint8_t h[16] = {};
    const std::uint64_t n = std::min<std::uint64_t>(16, dimensione - pos);
    if (n < 8) return;  // the library stops here
    if (pos + n <= testa.size()) {
      std::memcpy(h, testa.data() + pos, n);
    } else if (!leggi_a(pos, {h, static_cast<std::size_t>(n)})) {
      dubbio();
    }
    const auto s = intestazione(h, n, pos, dimensione);
    if (!s) return;  // the library stops here too, with what it read kept
    if (gestita(s->tipo) && s->tipo != tipo("ftyp")) dubbio();
    pos = s->fine;
  }
  dubbio();
}

// Date and position of a TIFF block: the TIFF walk, or where it leaves the
// block open, the library's own TIFF parser in memory. Nothing when the block
// decodes to nothing (or the library fails on it).
std::optional<Lettura> da_tiff(std::span<const std::uint8_t> tiff) {
  auto r = _exif_tiff_rapido(tiff);
  if (r && (r->data || r->gps || r->scarto)) return r;
  _prepara_exiv2();
  try {
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp;
    Exiv2::TiffParser::decode(exif, iptc, xmp, tiff.data(),
                              static_cast<std::uint32_t>(tiff.size()));
    if (exif.empty()) return std::nullopt;
    return _estrai_exif(exif);
  } catch (...) {
    return std::nullopt;
  }
}

// What the reader's raw scan gives once the library has decoded nothing: the
// first "Exif" mark followed by a TIFF header in the file's first
// LUNGHEZZA_SCANSIONE bytes, its block of at most LUNGHEZZA_BLOCCO bytes.
Lettura scansione_grezza(std::span<const std::uint8_t> testa, std::uint64_t dimensione,
                         const LeggiA& leggi_a) {
  static constexpr std::string_view MARCA{"Exif\0\0", 6};
  static constexpr std::string_view TIFF_II{"II*\0", 4};
  static constexpr std::string_view TIFF_MM{"MM\0*", 4};
  const std::uint64_t fine = std::min<std::uint64_t>(LUNGHEZZA_SCANSIONE, dimensione);
  const std::string_view t(reinterpret_cast<const char*>(testa.data()),
                           static_cast<std::size_t>(std::min<std::uint64_t>(testa.size(), fine)));
  for (auto pos = t.find(MARCA); pos != std::string_view::npos; pos = t.find(MARCA, pos + 1)) {
    const std::string_view tiff = t.substr(pos + MARCA.size(), 4);
    if (tiff != TIFF_II && tiff != TIFF_MM) continue;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(LUNGHEZZA_BLOCCO, fine - pos));
    std::vector<std::uint8_t> copia;
    std::span<const std::uint8_t> blocco;
    if (pos + n <= testa.size()) {
      blocco = testa.subspan(pos, n);
    } else {
      copia.resize(n);
      if (!leggi_a(pos, copia)) dubbio();
      blocco = copia;
    }
    return da_tiff(blocco.subspan(MARCA.size())).value_or(Lettura{});
  }
  // A mark may still lie past the head.
  if (t.size() < fine) dubbio();
  return {};
}

std::optional<Lettura> leggi_heif(std::span<const std::uint8_t> testa, std::uint64_t dimensione,
                                  const LeggiA& leggi_a, bool scansione) {
  Albero albero(testa, dimensione);
  // The library's own test of the kind: a file type box first.
  const Scatola ftyp = albero.scatola(0, dimensione);
  if (ftyp.tipo != tipo("ftyp") || ftyp.fine - ftyp.dati < 8) dubbio();
  if (ftyp.dati + 4 > testa.size() || !marca_heif(be32(testa.data() + ftyp.dati))) dubbio();
  std::uint64_t pos = ftyp.fine;
  for (int i = 0;; ++i) {
    if (i == SCATOLE_IN_CIMA || pos >= dimensione) dubbio();
    const Scatola s = albero.scatola(pos, dimensione);
    pos = s.fine;
    if (s.tipo == tipo("meta")) {
      albero.meta(s);
      break;
    }
    if (gestita(s.tipo)) dubbio();
  }
  const auto libreria = albero.exif_libreria();
  dopo_meta(testa, dimensione, pos, leggi_a);
  // The library decodes no item (it misreads the locations, or finds no Exif
  // entry): the reader's raw scan of a HEIC or HEIF name then decides.
  if (!libreria) {
    if (scansione) return scansione_grezza(testa, dimensione, leggi_a);
    return Lettura{};
  }
  const auto [inizio, lunghezza] = albero.luogo_exif(*libreria);
  if (lunghezza <= 8 || lunghezza > TESTA_HEIF_MASSIMA || inizio > dimensione ||
      lunghezza > dimensione - inizio) {
    dubbio();
  }

  std::vector<std::uint8_t> copia;
  std::span<const std::uint8_t> item;
  if (inizio + lunghezza <= testa.size()) {
    item = testa.subspan(static_cast<std::size_t>(inizio), static_cast<std::size_t>(lunghezza));
  } else {
    copia.resize(static_cast<std::size_t>(lunghezza));
    if (!leggi_a(inizio, copia)) dubbio();
    item = copia;
  }
  // The library takes the TIFF block from the first even offset holding "II"
  // or "MM", the item's own header offset notwithstanding; the two must agree.
  std::size_t punto = 0;
  bool trovato = false;
  for (std::size_t i = 0; i + 8 < item.size(); i += 2) {
    if (item[i] == item[i + 1] && (item[i] == 'I' || item[i] == 'M')) {
      punto = i;
      trovato = true;
      break;
    }
  }
  if (!trovato || std::uint64_t{be32(item.data())} + 4 != punto) dubbio();
  // A block the library decodes to nothing sends it on to the raw scan.
  return da_tiff(item.subspan(punto));
}

}  // namespace

std::optional<Lettura> _exif_heif_rapido(std::span<const std::uint8_t> testa,
                                         std::uint64_t dimensione, const LeggiA& leggi_a,
                                         bool scansione) {
  try {
    return leggi_heif(testa.first(std::min<std::uint64_t>(testa.size(), dimensione)), dimensione,
                      leggi_a, scansione);
  } catch (const Dubbio&) {
    return std::nullopt;
  }
}

std::optional<Lettura> _exif_heif_rapido(std::span<const std::uint8_t> file) {
  const LeggiA leggi_a = [&](std::uint64_t pos, std::span<std::uint8_t> dove) {
    if (pos > file.size() || dove.size() > file.size() - pos) return false;
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(pos), dove.size(), dove.begin());
    return true;
  };
  try {
    return _exif_heif_rapido(file, file.size(), leggi_a, true);
  } catch (const TestaHeifCorta&) {
    return std::nullopt;  // the whole file is the head: past its cap
  }
}

}  // namespace kivora::interno
