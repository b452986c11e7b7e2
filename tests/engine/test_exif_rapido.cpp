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

}  // namespace
}  // namespace kivora
