// Camera RAW files built byte by byte: the header each kind begins with, an
// EXIF block holding a capture date (and a position when given), then image
// data. Header-only and free of test frameworks, so the benchmarks build the
// same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::prova {

// One IFD entry; `dati` is already in the block's byte order.
struct VoceTiff {
  std::uint16_t tag;
  std::uint16_t tipo;  // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 12 DOUBLE
  std::uint32_t conta;
  std::string dati;
};

// Writes TIFF blocks in one byte order.
class ScrittoreTiff {
 public:
  explicit ScrittoreTiff(bool big_endian) : be_(big_endian) {}

  std::string u16(std::uint16_t v) const {
    return be_ ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
  }
  std::string u32(std::uint32_t v) const {
    return be_ ? u16(std::uint16_t(v >> 16)) + u16(std::uint16_t(v))
               : u16(std::uint16_t(v)) + u16(std::uint16_t(v >> 16));
  }
  VoceTiff ascii(std::uint16_t tag, std::string testo) const {
    testo.push_back('\0');
    return {tag, 2, std::uint32_t(testo.size()), testo};
  }
  // `testo` stored with its count as written: no NUL is added.
  VoceTiff ascii_com_e(std::uint16_t tag, const std::string& testo) const {
    return {tag, 2, std::uint32_t(testo.size()), testo};
  }
  VoceTiff lungo(std::uint16_t tag, std::uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  VoceTiff razionali(std::uint16_t tag,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v) const {
    std::string d;
    for (auto [n, q] : v) d += u32(n) + u32(q);
    return {tag, 5, std::uint32_t(v.size()), d};
  }
  // Values of TIFF type DOUBLE (12).
  VoceTiff doppi(std::uint16_t tag, const std::vector<double>& v) const {
    std::string d;
    for (double x : v) {
      std::uint64_t bit;
      std::memcpy(&bit, &x, 8);
      d += be_ ? u32(std::uint32_t(bit >> 32)) + u32(std::uint32_t(bit))
               : u32(std::uint32_t(bit)) + u32(std::uint32_t(bit >> 32));
    }
    return {tag, 12, std::uint32_t(v.size()), d};
  }
  // `byte` bytes of UNDEFINED (7) data.
  VoceTiff grezzo(std::uint16_t tag, std::size_t byte) const {
    return {tag, 7, std::uint32_t(byte), std::string(byte, 'x')};
  }
  VoceTiff gradi(std::uint16_t tag, double valore) const {
    const auto g = std::uint32_t(valore);
    const auto m = std::uint32_t((valore - g) * 60);
    const auto s = std::uint32_t(((valore - g) * 60 - m) * 60 * 1000 + 0.5);
    return {tag, 5, 3, u32(g) + u32(1) + u32(m) + u32(1) + u32(s) + u32(1000)};
  }

  // A whole block: byte order, `magia` (42 for TIFF; some RAW kinds put
  // their own number there), the offset of IFD0, `dopo_testa` (bytes some
  // kinds keep between the header and IFD0), IFD0 with pointers to the Exif
  // and GPS IFDs that are not empty, those IFDs, and `immagine` bytes of
  // image data that IFD0's strip tags point at.
  std::string blocco(std::uint16_t magia, const std::string& dopo_testa, std::vector<VoceTiff> ifd0,
                     std::vector<VoceTiff> exif = {}, std::vector<VoceTiff> gps = {},
                     std::size_t immagine = 0, bool immagine_prima = false) const {
    const std::uint32_t pos_ifd0 = 8 + std::uint32_t(dopo_testa.size());
    if (!exif.empty()) ifd0.push_back(lungo(34665, 0));
    if (!gps.empty()) ifd0.push_back(lungo(34853, 0));
    if (immagine > 0) {
      ifd0.push_back(lungo(273, 0));
      ifd0.push_back(lungo(279, std::uint32_t(immagine)));
    }
    // The image data after the directories, or (`immagine_prima`) between
    // IFD0 and the others, as some writers lay them out.
    const std::uint32_t dopo_ifd0 = pos_ifd0 + misura(ifd0);
    const std::uint32_t spostamento = immagine_prima ? std::uint32_t(immagine) : 0;
    const std::uint32_t pos_exif = dopo_ifd0 + spostamento;
    const std::uint32_t pos_gps = pos_exif + misura(exif);
    const std::uint32_t pos_immagine = immagine_prima ? dopo_ifd0 : pos_gps + misura(gps);
    for (VoceTiff& v : ifd0) {
      if (v.tag == 34665) v.dati = u32(pos_exif);
      if (v.tag == 34853) v.dati = u32(pos_gps);
      if (v.tag == 273) v.dati = u32(pos_immagine);
    }
    std::string r = std::string(be_ ? "MM" : "II") + u16(magia) + u32(pos_ifd0) + dopo_testa;
    r += ifd(ifd0, pos_ifd0);
    if (immagine_prima) r += immagine_di(immagine);
    r += ifd(exif, pos_exif) + ifd(gps, pos_gps);
    if (!immagine_prima) r += immagine_di(immagine);
    return r;
  }

  // Image data: not zeros, so that no disk stores it as a hole.
  static std::string immagine_di(std::size_t n) {
    std::string r(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : r) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = char(x);
    }
    return r;
  }

 private:
  static std::uint32_t misura(const std::vector<VoceTiff>& v) {
    if (v.empty()) return 0;
    std::size_t n = 2 + 12 * v.size() + 4;
    for (const VoceTiff& x : v) n += x.dati.size() > 4 ? x.dati.size() + (x.dati.size() & 1) : 0;
    return std::uint32_t(n);
  }
  std::string ifd(std::vector<VoceTiff> v, std::uint32_t inizio) const {
    if (v.empty()) return {};
    // Entries in ascending tag order, as readers expect.
    for (std::size_t i = 1; i < v.size(); ++i) {
      for (std::size_t j = i; j > 0 && v[j - 1].tag > v[j].tag; --j) std::swap(v[j - 1], v[j]);
    }
    std::string voci = u16(std::uint16_t(v.size()));
    std::string fuori;
    const std::uint32_t pos_dati = inizio + 2 + 12 * std::uint32_t(v.size()) + 4;
    for (const VoceTiff& x : v) {
      voci += u16(x.tag) + u16(x.tipo) + u32(x.conta);
      if (x.dati.size() <= 4) {
        voci += x.dati + std::string(4 - x.dati.size(), '\0');
      } else {
        voci += u32(pos_dati + std::uint32_t(fuori.size()));
        fuori += x.dati;
        if (x.dati.size() & 1) fuori += '\0';
      }
    }
    return voci + u32(0) + fuori;
  }
  bool be_;
};

// What a built RAW file holds.
struct Grezza {
  std::string data = "2019:08:17 10:20:30";       // DateTimeOriginal
  std::string data_ifd0 = "2001:01:01 01:01:01";  // IFD0's DateTime, the third choice
  std::optional<std::pair<double, double>> gps;   // north and east
  std::size_t immagine = 4096;                    // bytes of image data
  std::string modello = "Model";                  // IFD0's Model: tells files apart
  bool immagine_prima = false;                    // image data before the Exif and GPS IFDs
};

inline std::string be32_grezza(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string scatola(std::string_view tipo, const std::string& dati) {
  return be32_grezza(std::uint32_t(8 + dati.size())) + std::string(tipo) + dati;
}

// A Canon CRW file (a CIFF heap) whose image properties hold the capture
// time `data` ("YYYY:MM:DD HH:MM:SS") as the camera's clock counts it: seconds
// since 1970 as if that clock were UTC. CRW files carry no GPS.
inline std::string crw(const std::string& data, std::size_t immagine = 4096) {
  const auto le = [](std::uint64_t v, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += char(v >> (8 * i));
    return r;
  };
  // A heap: values, the table of entries, the table's offset.
  const auto heap = [&](const std::vector<std::pair<std::uint16_t, std::string>>& voci) {
    std::string dati, tabella = le(voci.size(), 2);
    for (const auto& [tag, d] : voci) {
      tabella += le(tag, 2) + le(d.size(), 4) + le(dati.size(), 4);
      dati += d;
      if (dati.size() & 1) dati += '\0';
    }
    return dati + tabella + le(dati.size(), 4);
  };
  const auto n = [&](std::size_t da, std::size_t quanti) {
    return std::stoi(data.substr(da, quanti));
  };
  std::vector<std::pair<std::uint16_t, std::string>> proprieta = {
      {0x080A, std::string("Canon\0Canon EOS 10D\0", 20)}};
  if (!data.empty()) {
    // Days from 1970-01-01 to the date (the proleptic Gregorian calendar).
    int y = n(0, 4);
    const int m = n(5, 2), d = n(8, 2);
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t giorni = std::int64_t{era} * 146097 + doe - 719468;
    const std::int64_t s = giorni * 86400 + n(11, 2) * 3600 + n(14, 2) * 60 + n(17, 2);
    proprieta.push_back({0x180E, le(std::uint64_t(s), 4) + le(0, 4) + le(0, 4)});
  }
  const std::string radice =
      heap({{0x300A, heap(proprieta)}, {0x2007, ScrittoreTiff::immagine_di(immagine)}});
  return std::string("II") + le(26, 4) + "HEAPCCDR" + le(0x00010002, 4) + std::string(8, '\0') +
         radice;
}

// The file of RAW kind `estensione` (".nef", ".cr2", ".cr3"...) holding `g`;
// empty for a kind this builder does not know.
inline std::string foto_grezza(std::string_view estensione, const Grezza& g = {}) {
  const bool be = estensione == ".pef" || estensione == ".mrw";
  const ScrittoreTiff t(be);
  std::vector<VoceTiff> ifd0 = {t.ascii(271, "Maker"), t.ascii(272, g.modello),
                                t.ascii(306, g.data_ifd0)};
  std::vector<VoceTiff> exif = {t.ascii(36867, g.data), t.ascii(36868, g.data)};
  std::vector<VoceTiff> gps;
  if (g.gps) {
    gps = {t.ascii(1, "N"), t.gradi(2, g.gps->first), t.ascii(3, "E"), t.gradi(4, g.gps->second)};
  }
  const auto tiff = [&](std::uint16_t magia, const std::string& dopo) {
    return t.blocco(magia, dopo, ifd0, exif, gps, g.immagine, g.immagine_prima);
  };
  if (estensione == ".nef" || estensione == ".nrw" || estensione == ".arw" ||
      estensione == ".sr2" || estensione == ".srw" || estensione == ".dng" ||
      estensione == ".pef") {
    return tiff(42, "");
  }
  if (estensione == ".cr2") return tiff(42, std::string("CR\2\0", 4) + t.u32(0));
  if (estensione == ".orf") return tiff(0x4F52, "");
  if (estensione == ".rw2") return tiff(0x55, std::string(16, '\0'));
  if (estensione == ".mrw") {
    const std::string ttw = t.blocco(42, "", ifd0, exif, gps);
    const std::string blocchi =
        std::string("\0TTW", 4) + be32_grezza(std::uint32_t(ttw.size())) + ttw;
    return std::string("\0MRM", 4) + be32_grezza(std::uint32_t(blocchi.size())) + blocchi +
           ScrittoreTiff::immagine_di(g.immagine);
  }
  if (estensione == ".raf") {
    // The header names an embedded JPEG, whose EXIF segment holds the tags.
    const std::string blocco = t.blocco(42, "", ifd0, exif, gps);
    const std::string app1 = std::string("Exif\0\0", 6) + blocco;
    const std::size_t n = app1.size() + 2;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE1", 4) + char(n >> 8) + char(n & 0xFF) +
                             app1 + std::string("\xFF\xD9", 2);
    std::string testa = "FUJIFILMCCD-RAW 0201FF383501";
    testa += std::string(32 - 1, 'M') + '\0';  // camera name
    testa += "0100" + std::string(20, '\0');   // version, unknown
    const std::uint32_t pos_jpeg = 108;
    testa += be32_grezza(pos_jpeg) + be32_grezza(std::uint32_t(jpeg.size()));
    const std::uint32_t pos_cfa = pos_jpeg + std::uint32_t(jpeg.size());
    testa += be32_grezza(pos_cfa) + be32_grezza(std::uint32_t(g.immagine));  // CFA header
    testa += be32_grezza(pos_cfa) + be32_grezza(std::uint32_t(g.immagine));  // CFA data
    return testa + jpeg + ScrittoreTiff::immagine_di(g.immagine);
  }
  if (estensione == ".crw") return crw(g.data, g.immagine);
  if (estensione == ".cr3") {
    // ISO boxes: the brand, then Canon's box inside "moov" whose CMT1, CMT2
    // and CMT4 each hold a TIFF block: IFD0, the Exif tags, the GPS tags.
    static const std::string UUID_CANON(
        "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48", 16);
    std::string canon = UUID_CANON + scatola("CMT1", t.blocco(42, "", ifd0)) +
                        scatola("CMT2", t.blocco(42, "", exif));
    if (!gps.empty()) canon += scatola("CMT4", t.blocco(42, "", gps));
    const std::string ftyp = scatola("ftyp", std::string("crx \0\0\0\1crx isom", 16));
    return ftyp + scatola("moov", scatola("uuid", canon)) +
           scatola("mdat", ScrittoreTiff::immagine_di(g.immagine));
  }
  return {};
}

// The RAW kinds `foto_grezza` builds with every tag the reader uses (a CRW
// holds only its capture time, so it is not among them).
inline const std::vector<std::string_view>& tipi_grezzi() {
  static const std::vector<std::string_view> k = {".arw", ".cr2", ".cr3", ".dng", ".mrw",
                                                  ".nef", ".nrw", ".orf", ".pef", ".raf",
                                                  ".rw2", ".sr2", ".srw"};
  return k;
}

}  // namespace kivora::prova
