// The short way to a JPEG's EXIF against the library's reading: the same date
// and position for every file, real, committed or mutated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

fs::path cartella_campioni() {
  const char* env = std::getenv("KIVORA_SAMPLES_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(KIVORA_SAMPLES_DIR);
}

std::string descrivi(const Lettura& r) {
  std::string s = r.data ? std::to_string(r.data->anno) + ":" + std::to_string(r.data->mese) + ":" +
                               std::to_string(r.data->giorno) + " " + std::to_string(r.data->ora) +
                               ":" + std::to_string(r.data->minuto) + ":" +
                               std::to_string(r.data->secondo)
                         : "no date";
  if (r.gps) {
    char b[64];
    std::snprintf(b, sizeof b, " %.17g,%.17g", r.gps->lat, r.gps->lon);
    s += b;
  } else {
    s += " no position";
  }
  if (r.scarto) s += " offset " + std::to_string(*r.scarto);
  return s;
}

// Compares the two ways on `file`; counts the files the short way answered.
struct Confronto {
  int file = 0;
  int rapide = 0;
  int diverse = 0;

  void controlla(const fs::path& file_, const std::string& nome) {
    ++file;
    const Lettura libreria = interno::_leggi_exif_libreria(file_);
    const auto rapida = interno::_leggi_exif_rapido(file_);
    const Lettura insieme = leggi_exif(file_);
    if (rapida) ++rapide;
    // Positions compare exactly: both ways do the same arithmetic on the same
    // numbers.
    const bool uguale = insieme.data == libreria.data && insieme.gps == libreria.gps &&
                        insieme.scarto == libreria.scarto &&
                        (!rapida || (rapida->data == libreria.data && rapida->gps == libreria.gps &&
                                     rapida->scarto == libreria.scarto));
    if (!uguale && ++diverse <= 20) {
      ADD_FAILURE() << nome << ": library " << descrivi(libreria) << ", short way "
                    << (rapida ? descrivi(*rapida) : "left it to the library") << ", reader "
                    << descrivi(insieme);
    }
  }
};

std::vector<fs::path> file_sotto(const fs::path& cartella) {
  std::vector<fs::path> v;
  if (!fs::is_directory(cartella)) return v;
  for (const auto& e : fs::recursive_directory_iterator(cartella)) {
    if (e.is_regular_file()) v.push_back(e.path());
  }
  std::sort(v.begin(), v.end());
  return v;
}

bool e_jpeg(const fs::path& f) {
  const std::string est = estensione(f);
  return est == ".jpg" || est == ".jpeg";
}

// Plain JPEGs built here, beside the real ones: segment kinds before the EXIF
// block and ICC profiles the library takes or refuses.
std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }
std::string segmento(std::uint8_t m, const std::string& d) {
  return "\xFF"s + char(m) + be16(std::uint16_t(d.size() + 2)) + d;
}
std::string icc(int pezzo, int pezzi, std::uint32_t lunghezza, std::size_t corpo) {
  return segmento(0xE2, "ICC_PROFILE\0"s + char(pezzo) + char(pezzi) + be32(lunghezza) +
                            std::string(corpo - 4, 'p'));
}
std::string tiff_di_prova() {
  // IFD0: DateTime, Exif and GPS pointers; Exif: DateTimeOriginal; GPS: Rome.
  const std::string data = "2021:05:06 07:08:09\0"s;
  std::string t = "II"s + le16(42) + le32(8);
  auto voce = [](std::uint16_t tag, std::uint16_t tipo, std::uint32_t n, std::uint32_t v) {
    return le16(tag) + le16(tipo) + le32(n) + le32(v);
  };
  t += le16(3) + voce(306, 2, 20, 50) + voce(34665, 4, 1, 70) + voce(34853, 4, 1, 108) + le32(0);
  t += data;
  t += le16(1) + voce(36867, 2, 20, 88) + le32(0);
  t += data;
  t += le16(4) + voce(1, 2, 2, 'N') + voce(2, 5, 3, 162) + voce(3, 2, 2, 'W') + voce(4, 5, 3, 186) +
       le32(0);
  t += le32(41) + le32(1) + le32(54) + le32(1) + le32(1008) + le32(100);
  t += le32(12) + le32(1) + le32(29) + le32(1) + le32(4704) + le32(100);
  return t;
}
std::vector<std::pair<std::string, std::string>> jpeg_fatti_a_mano() {
  const std::string app0 = segmento(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s);
  const std::string app1 = segmento(0xE1, "Exif\0\0"s + tiff_di_prova());
  const std::string sof = segmento(0xC0, "\x08\0\x10\0\x10\x01\x01\x11\0"s);
  const std::string com = segmento(0xFE, "a comment");
  const std::string dqt = segmento(0xDB, "\0"s + std::string(64, '\x01'));
  const std::string xmp = segmento(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s);
  const std::string fine = "\xFF\xDA"s + be16(8) + std::string(6, '\0') + "\x55\x55\xFF\xD9"s;
  std::vector<std::pair<std::string, std::string>> v = {
      {"EXIF first", app1},
      {"JFIF then EXIF", app0 + app1},
      {"ICC whole", app0 + icc(1, 1, 200, 200) + app1},
      {"ICC length larger than its bytes", app0 + icc(1, 1, 201, 200) + app1},
      {"ICC length smaller than its bytes", app0 + icc(1, 1, 199, 200) + app1},
      {"ICC too short", app0 + segmento(0xE2, "ICC_PROFILE\0\x01\x01"s) + app1},
      {"ICC twice", app0 + icc(1, 1, 200, 200) + icc(1, 1, 200, 200) + app1},
      {"ICC first of two", app0 + icc(1, 2, 400, 200) + app1},
      {"ICC of 4 bytes", app0 + icc(1, 1, 4, 4) + app1},
      {"other APP2", app0 + segmento(0xE2, "FPXR\0\0" + std::string(30, 'y')) + app1},
      {"tables, frame and comment first", app0 + dqt + com + sof + app1},
      {"frame too short", app0 + segmento(0xC0, "\x08\0") + app1},
      {"two comments", app0 + com + com + app1},
      {"XMP first", app0 + xmp + app1},
      {"Photoshop first", app0 + segmento(0xED, "Photoshop 3.0\0"s) + app1},
      {"fill bytes before a marker", app0 + "\xFF"s + app1},
      {"bytes between segments", app0 + "zz"s + app1},
      {"no EXIF", app0 + dqt + sof},
      {"only start and end of image", ""},
  };
  for (auto& [nome, corpo] : v) corpo = "\xFF\xD8"s + corpo + fine;
  return v;
}

// A copy of `s` changed in the way `caso` picks, aimed at the head where the
// segments and the EXIF block are.
std::string muta(std::string s, std::mt19937& caso) {
  const auto a_caso = [&](std::size_t n) { return std::size_t(caso() % n); };
  const int quanti = 1 + int(caso() % 3);
  for (int k = 0; k < quanti; ++k) {
    // Measured again each time: an earlier change may have removed bytes.
    if (s.size() < 16) return s;
    const std::size_t testa = std::min<std::size_t>(s.size(), 4096);
    const std::size_t pos = a_caso(testa - 4);
    switch (caso() % 6) {
      case 0:  // one bit
        s[pos] = char(s[pos] ^ (1 << (caso() % 8)));
        break;
      case 1:  // one byte
        s[pos] = char(caso());
        break;
      case 2: {  // a 16-bit field set to a telling value (counts, types, lengths)
        static const std::uint16_t V[] = {0,  1,  2,  3,  4,   5,   7,   8,
                                          10, 12, 13, 14, 255, 256, 257, 0xFFFF};
        const std::uint16_t v = V[caso() % std::size(V)];
        s[pos] = char(v);
        s[pos + 1] = char(v >> 8);
        if (caso() % 2) std::swap(s[pos], s[pos + 1]);
        break;
      }
      case 3: {  // a 32-bit field set to an offset somewhere in the head, or past it
        const std::uint32_t v = std::uint32_t(caso() % 3 == 0 ? caso() : a_caso(testa + 64));
        for (std::size_t i = 0; i < 4; ++i) s[pos + i] = char(v >> (8 * (caso() % 2 ? i : 3 - i)));
        break;
      }
      case 4:  // cut short
        s.resize(std::max<std::size_t>(2, a_caso(s.size())));
        return s;
      default:  // bytes removed
        s.erase(pos, 1 + a_caso(8));
        break;
    }
  }
  return s;
}

TEST(ExifRapido, CampioniReali) {
  const fs::path cartella = cartella_campioni();
  const auto file = file_sotto(cartella);
  if (file.empty()) GTEST_SKIP() << "no sample files under " << cartella;
  Confronto c;
  int jpeg = 0;
  for (const fs::path& f : file) {
    jpeg += e_jpeg(f) ? 1 : 0;
    c.controlla(f, f.lexically_relative(cartella).string());
  }
  EXPECT_EQ(c.diverse, 0);
  // The short way must carry most camera JPEGs, or it buys nothing.
  EXPECT_GE(c.rapide * 10, jpeg * 8) << c.rapide << " of " << jpeg << " JPEGs by the short way";
  std::printf("samples: %d files, %d JPEGs, %d answered by the short way\n", c.file, jpeg,
              c.rapide);
}

TEST(ExifRapido, CorpusEFattiAMano) {
  Confronto c;
  const fs::path corpus = fs::path(KIVORA_SOURCE_DIR) / "fuzz" / "corpus";
  CartellaTemp dir;
  for (const fs::path& f : file_sotto(corpus)) {
    // The fuzz inputs' first byte picks the kind; read the rest as a JPEG.
    const std::string s = prova::leggi(f);
    if (s.empty()) continue;
    scrivi(dir / "x.jpg", s.substr(f.parent_path().filename() == "fuzz_exif" ? 1 : 0));
    c.controlla(dir / "x.jpg", f.lexically_relative(corpus).string());
  }
  for (const auto& [nome, contenuto] : jpeg_fatti_a_mano()) {
    scrivi(dir / "y.jpg", contenuto);
    c.controlla(dir / "y.jpg", nome);
  }
  EXPECT_EQ(c.diverse, 0);
  EXPECT_GT(c.rapide, 0);
}

// The reader looks at a short head first and at the longer one only when the
// walk gives nothing: a head cut anywhere must give the answer of the whole
// head, or nothing.
TEST(ExifRapido, TestaTagliataRispondeComeLaTestaIntera) {
  std::vector<std::pair<std::string, std::string>> file = jpeg_fatti_a_mano();
  const fs::path cartella = cartella_campioni();
  for (const fs::path& f : file_sotto(cartella)) {
    if (e_jpeg(f)) file.emplace_back(f.lexically_relative(cartella).string(), prova::leggi(f));
  }
  int tagli = 0;
  for (const auto& [nome, contenuto] : file) {
    const auto byte = reinterpret_cast<const std::uint8_t*>(contenuto.data());
    const std::span<const std::uint8_t> intera(byte,
                                               std::min(contenuto.size(), interno::TESTA_RAPIDA));
    const auto attesa = interno::_exif_jpeg_rapido(intera);
    // Cuts at every segment end, one byte either side, and at fixed points.
    std::vector<std::size_t> dove = {0, 3, 4, 100, 4096, 16'384, 32'768};
    for (std::size_t pos = 2; pos + 4 <= intera.size() && intera[pos] == 0xFF;) {
      pos += 2 + (std::size_t{intera[pos + 2]} << 8 | intera[pos + 3]);
      dove.insert(dove.end(), {pos - 1, pos, pos + 1});
    }
    for (const std::size_t n : dove) {
      if (n >= intera.size()) continue;
      ++tagli;
      const auto corta = interno::_exif_jpeg_rapido(intera.first(n));
      if (corta && !(attesa && corta->data == attesa->data && corta->gps == attesa->gps)) {
        ADD_FAILURE() << nome << " cut at " << n << ": " << descrivi(*corta) << ", whole head "
                      << (attesa ? descrivi(*attesa) : "left to the library");
      }
    }
  }
  EXPECT_GT(tagli, 100);
}

TEST(ExifRapido, FileMutati) {
  std::vector<std::pair<std::string, std::string>> semi = jpeg_fatti_a_mano();
  const fs::path cartella = cartella_campioni();
  for (const fs::path& f : file_sotto(cartella)) {
    if (e_jpeg(f) && fs::file_size(f) <= 300'000) {
      semi.emplace_back(f.lexically_relative(cartella).string(), prova::leggi(f));
    }
  }
  CartellaTemp dir;
  Confronto c;
  std::mt19937 caso(20261215);
  const int PER_SEME = std::max(20, int(4000 / semi.size()));
  for (const auto& [nome, contenuto] : semi) {
    for (int i = 0; i < PER_SEME; ++i) {
      const auto seme = static_cast<std::uint32_t>(caso());  // a 32-bit engine
      std::mt19937 locale(seme);
      // A new file each time: truncating a file just written makes some file
      // systems flush it.
      fs::remove(dir / "m.jpg");
      scrivi(dir / "m.jpg", muta(contenuto, locale));
      c.controlla(dir / "m.jpg", nome + " mutated with seed " + std::to_string(seme));
    }
  }
  EXPECT_EQ(c.diverse, 0) << c.diverse << " of " << c.file << " mutated files differ";
  std::printf("mutated: %d files, %d answered by the short way\n", c.file, c.rapide);
}

// ---- HEIF: the meta box's Exif item ----

std::string be24(std::uint32_t v) { return {char(v >> 16), char(v >> 8), char(v)}; }
std::string scatola(const std::string& tipo, const std::string& d) {
  return be32(std::uint32_t(d.size() + 8)) + tipo + d;
}
std::string piena(const std::string& tipo, int versione, std::uint32_t flag, const std::string& d) {
  return scatola(tipo, char(versione) + be24(flag) + d);
}

// How a HEIF file built here departs from the layout phones write.
struct FormaHeif {
  int versione_iloc = 1;
  bool iloc_prima = false;  // the locations before the item entries
  bool in_idat = false;     // the Exif item inside the meta box
  bool due_pezzi = false;   // the Exif item in two extents, one after the other
  int versione_iinf = 0;
  std::uint32_t scarto_tiff = 6;  // the item's own offset to its TIFF header
  std::string colr;               // a colour box among the properties
  std::size_t riempimento = 0;    // a free box in the meta box
  std::size_t immagine = 16;      // image bytes before the Exif item
  std::string marca = "heic";
  bool base = false;  // a base offset field (of 0) in the locations
  std::string tipo_exif = "Exif";
  bool esca = false;  // another Exif block, of another date, in a free box before the meta box
};

std::string heif_di_prova(const FormaHeif& f) {
  const std::string tiff = tiff_di_prova();
  const std::string item = be32(f.scarto_tiff) +
                           (f.scarto_tiff >= 6 ? "Exif\0\0"s + std::string(f.scarto_tiff - 6, '\0')
                                               : std::string(f.scarto_tiff, '\0')) +
                           tiff;
  std::string ftyp = scatola("ftyp", f.marca + be32(0) + "mif1" + f.marca);
  if (f.esca) {
    std::string altra = tiff_di_prova();
    altra.replace(altra.find("2021:05:06"), 10, "1999:01:01");
    ftyp += scatola("free", "Exif\0\0"s + altra);
  }
  const auto meta = [&](std::uint32_t dati) {
    const std::string infe = piena("infe", 2, 0, be16(1) + be16(0) + "hvc1\0"s) +
                             piena("infe", 2, 1, be16(2) + be16(0) + f.tipo_exif + "\0"s);
    const std::string iinf =
        piena("iinf", f.versione_iinf, 0, (f.versione_iinf == 0 ? be16(2) : be32(2)) + infe);
    const auto voce = [&](std::uint16_t id, int costruzione,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>> pezzi) {
      std::string v = be16(id) + (f.versione_iloc == 1 ? be16(std::uint16_t(costruzione)) : "");
      v += be16(0) + (f.base ? be32(0) : "") + be16(std::uint16_t(pezzi.size()));
      for (const auto& [da, quanto] : pezzi) v += be32(da) + be32(quanto);
      return v;
    };
    const auto n = std::uint32_t(item.size());
    const std::uint32_t da = f.in_idat ? 0 : dati + std::uint32_t(f.immagine);
    const auto pezzi =
        f.due_pezzi
            ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{da, 20}, {da + 20, n - 20}}
            : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{da, n}};
    const std::string iloc =
        piena("iloc", f.versione_iloc, 0,
              (f.base ? "\x44\x40"s : "\x44\x00"s) + be16(2) + voce(1, 0, {{dati, 16}}) +
                  voce(2, f.in_idat ? 1 : 0, pezzi));
    return piena(
        "meta", 0, 0,
        piena("hdlr", 0, 0, be32(0) + "pict" + std::string(13, '\0')) +
            piena("pitm", 0, 0, be16(1)) + (f.iloc_prima ? iloc + iinf : iinf + iloc) +
            (f.colr.empty() ? "" : scatola("iprp", scatola("ipco", scatola("colr", f.colr)))) +
            (f.in_idat ? scatola("idat", item) : "") +
            (f.riempimento > 0 ? scatola("free", std::string(f.riempimento, '\0')) : ""));
  };
  const auto dati = std::uint32_t(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(dati) +
         scatola("mdat", std::string(f.immagine, 'x') + (f.in_idat ? "" : item));
}

template <class F>
FormaHeif con(F cambia) {
  FormaHeif f;
  cambia(f);
  return f;
}

std::string icc(std::uint32_t lunghezza, std::size_t corpo) {
  return "prof" + be32(lunghezza) + std::string(corpo - 4, 'p');
}

// Each form, read whole by the reader, gives the library's answer; the short
// way answers only for the forms the library reads as they mean.
TEST(ExifRapido, HeifFattiAMano) {
  struct Caso {
    const char* nome;
    FormaHeif forma;
    bool rapida;
    const char* file = "a.heic";
    bool datata = true;  // what the reader gives, when the short way answers
  };
  const Caso casi[] = {
      {"as phones write it", {}, true},
      {"locations of version 0", con([](FormaHeif& f) { f.versione_iloc = 0; }), true},
      {"locations before the entries", con([](FormaHeif& f) { f.iloc_prima = true; }), true},
      {"AVIF", con([](FormaHeif& f) { f.marca = "avif"; }), true, "a.avif"},
      {"under a JPEG's name", {}, true, "a.jpg"},
      {"no Exif mark in the item", con([](FormaHeif& f) { f.scarto_tiff = 0; }), true},
      {"TIFF header at an odd offset", con([](FormaHeif& f) { f.scarto_tiff = 7; }), false},
      {"meta box past the first read", con([](FormaHeif& f) { f.riempimento = 70'000; }), true},
      {"Exif item far into the file", con([](FormaHeif& f) { f.immagine = 300'000; }), true},
      {"meta box past the cap", con([](FormaHeif& f) { f.riempimento = 1'100'000; }), false},
      {"Exif item in idat", con([](FormaHeif& f) { f.in_idat = true; }), true},
      {"Exif item in two extents", con([](FormaHeif& f) { f.due_pezzi = true; }), true},
      {"entries of version 1", con([](FormaHeif& f) { f.versione_iinf = 1; }), false},
      {"ICC profile", con([](FormaHeif& f) { f.colr = icc(200, 200); }), true},
      {"ICC profile of the wrong length", con([](FormaHeif& f) { f.colr = icc(201, 200); }), false},
      // The library misses the item; the raw scan of a HEIC name finds its block.
      {"a base offset in the locations", con([](FormaHeif& f) { f.base = true; }), true},
      {"no entry of type Exif", con([](FormaHeif& f) { f.tipo_exif = "exif"; }), true},
      {"no entry of type Exif, not a HEIC name", con([](FormaHeif& f) { f.tipo_exif = "exif"; }),
       true, "a.avif", false},
  };
  CartellaTemp dir;
  Confronto c;
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    scrivi(dir / caso.file, heif_di_prova(caso.forma));
    const auto rapida = interno::_leggi_exif_rapido(dir / caso.file);
    EXPECT_EQ(rapida.has_value(), caso.rapida);
    if (caso.rapida) {
      const Lettura r = leggi_exif(dir / caso.file);
      EXPECT_EQ(r.data.has_value(), caso.datata);
      if (caso.datata) {
        EXPECT_EQ(r.data, (Data{2021, 5, 6, 7, 8, 9}));
      }
      EXPECT_EQ(r.gps.has_value(), caso.datata);
    }
    c.controlla(dir / caso.file, caso.nome);
    fs::remove(dir / caso.file);
    // With another block where the library's raw scan looks first, any
    // misjudged way to the block shows as another date.
    FormaHeif con_esca = caso.forma;
    con_esca.esca = true;
    scrivi(dir / caso.file, heif_di_prova(con_esca));
    c.controlla(dir / caso.file, caso.nome + " (decoy first)"s);
    fs::remove(dir / caso.file);
  }
  EXPECT_EQ(c.diverse, 0);
}

// The offsets of the boxes of a HEIF file's top level and of its meta box's
// tree, where a changed length tells most.
std::vector<std::size_t> scatole_di(const std::string& s) {
  std::vector<std::size_t> v;
  const auto giro = [&](auto&& self, std::size_t pos, std::size_t fine) -> void {
    while (pos + 8 <= fine && v.size() < 512) {
      const std::uint32_t n = std::uint32_t(std::uint8_t(s[pos])) << 24 |
                              std::uint32_t(std::uint8_t(s[pos + 1])) << 16 |
                              std::uint32_t(std::uint8_t(s[pos + 2])) << 8 |
                              std::uint8_t(s[pos + 3]);
      if (n < 8 || n > fine - pos) return;
      v.push_back(pos);
      const std::string tipo = s.substr(pos + 4, 4);
      if (tipo == "meta") self(self, pos + 12, pos + n);
      if (tipo == "iprp" || tipo == "ipco" || tipo == "dinf") self(self, pos + 8, pos + n);
      if (tipo == "iinf") self(self, pos + 14, pos + n);
      pos += n;
    }
  };
  giro(giro, 0, s.size());
  return v;
}

// Changes one box's length, or the bytes of the head as `muta` does.
std::string muta_heif(std::string s, std::mt19937& caso) {
  const auto scatole = scatole_di(s);
  if (scatole.empty() || caso() % 2 == 0) return muta(std::move(s), caso);
  const std::size_t pos = scatole[caso() % scatole.size()];
  const std::uint32_t n = std::uint32_t(std::uint8_t(s[pos])) << 24 |
                          std::uint32_t(std::uint8_t(s[pos + 1])) << 16 |
                          std::uint32_t(std::uint8_t(s[pos + 2])) << 8 | std::uint8_t(s[pos + 3]);
  const std::uint32_t nuove[] = {0, 1, 7, 8, n - 1, n + 1, n - 8, n + 8, 2 * n, 0xFFFFFFFF};
  const std::string v = be32(nuove[caso() % std::size(nuove)]);
  s.replace(pos, 4, v);
  return s;
}

TEST(ExifRapido, HeifMutati) {
  std::vector<std::pair<std::string, std::string>> semi = {
      {"built", heif_di_prova({})},
      {"built, version 0", heif_di_prova(con([](FormaHeif& f) { f.versione_iloc = 0; }))},
      {"built, ICC", heif_di_prova(con([](FormaHeif& f) { f.colr = icc(200, 200); }))},
      {"built, decoy first", heif_di_prova(con([](FormaHeif& f) { f.esca = true; }))},
      {"built, decoy first, base offsets", heif_di_prova(con([](FormaHeif& f) {
         f.esca = true;
         f.base = true;
       }))},
  };
  const fs::path cartella = cartella_campioni();
  for (const fs::path& f : file_sotto(cartella)) {
    const std::string est = estensione(f);
    if ((est == ".heic" || est == ".heif") && fs::file_size(f) <= 1'000'000) {
      semi.emplace_back(f.lexically_relative(cartella).string(), prova::leggi(f));
    }
  }
  CartellaTemp dir;
  Confronto c;
  std::mt19937 caso(20261231);
  for (const auto& [nome, contenuto] : semi) {
    for (int i = 0; i < 300; ++i) {
      const auto seme = static_cast<std::uint32_t>(caso());
      std::mt19937 locale(seme);
      fs::remove(dir / "m.heic");
      scrivi(dir / "m.heic", muta_heif(contenuto, locale));
      c.controlla(dir / "m.heic", nome + " mutated with seed " + std::to_string(seme));
    }
  }
  EXPECT_EQ(c.diverse, 0) << c.diverse << " of " << c.file << " mutated files differ";
  EXPECT_GT(c.rapide, 0);
  std::printf("mutated HEIF: %d files, %d answered by the short way\n", c.file, c.rapide);
}

}  // namespace
}  // namespace kivora
