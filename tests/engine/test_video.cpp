/*
 * Checks how the date, instant and position of a QuickTime or MP4 video are read, using files
 * assembled in memory one atom at a time. Small builder functions nest into each other to give a
 * whole file, which the fixture writes to a temporary folder and reads twice, by path and through
 * an open descriptor, expecting equal answers. Two tests go straight to the inner atom walker and
 * the coordinate parser. The rest compare a table of files, many with broken sizes, against
 * hand-computed values that hold only while the fixture keeps the time zone at UTC+9.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivora/video.hpp"
#include "lettori_interno.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

// ---- atoms built byte by byte ----

std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
// High half first, as atoms store their numbers big-endian: be32(600) gives the bytes 00 00 02 58.
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }

// The size counts its own four bytes and the four of the type, hence the 8: atomo("free", "ab")
// says 10. `tipo` must be exactly four bytes, or the size no longer matches what follows.
std::string atomo(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}
// A 32-bit size of 1 announces that the real size follows the type as 64 bits, so the header takes
// 16 bytes: atomo64("wide", "1234") says 20.
std::string atomo64(const std::string& tipo, const std::string& dati) {
  return be32(1) + tipo + be64(16 + dati.size()) + dati;
}

// 20 bytes long: the 8-byte header and three words. The wrap-around case among the top-level atoms
// counts on this length through FTYP.size().
const std::string FTYP = atomo("ftyp", "qt  "s + be32(0) + "qt  ");

// A movie header with creation time `t` (seconds since 1904).
std::string mvhd(std::uint32_t t) {
  // Version 0, with 32-bit times: creation, modification, 600 units a second, then 6000 units, so
  // ten seconds. The zeros fill the fixed remainder.
  return atomo("mvhd",
               be32(0) + be32(t) + be32(t) + be32(600) + be32(6000) + std::string(80, '\0'));
}
std::string mvhd1(std::uint64_t t) {
  // The leading byte 1 is the version, which widens both times and the duration to 64 bits while
  // the time scale stays at 32. A reader that ignored the version would take the high half of the
  // creation time for the whole.
  return atomo("mvhd", be32(0x01000000) + be64(t) + be64(t) + be32(600) + be64(6000) +
                           std::string(80, '\0'));
}

// The order of `nomi` matters: entries carry no number of their own, and an "ilst" refers to them
// by position, counted from 1. Each entry's size includes its own 8 bytes of size and namespace.
std::string chiavi(const std::vector<std::string>& nomi) {
  std::string d = be32(0) + be32(std::uint32_t(nomi.size()));
  for (const auto& n : nomi) d += be32(std::uint32_t(8 + n.size())) + "mdta" + n;
  return atomo("keys", d);
}
// The atom's type is the key's number in binary, not four letters: voce(2, ...) has type 00 00 00
// 02. Inside "data", the 1 marks the value as UTF-8 text and the zero word is the locale.
std::string voce(std::uint32_t numero, const std::string& valore) {
  return atomo(be32(numero), atomo("data", be32(1) + be32(0) + valore));
}
// An Apple "meta": `versione` puts the version/flags word before the children.
std::string meta(const std::string& figli, bool versione = false) {
  // The handler names "mdta", the kind of metadata whose "ilst" entries point into a "keys" table.
  const std::string hdlr = atomo("hdlr", be32(0) + be32(0) + "mdta" + std::string(13, '\0'));
  return atomo("meta", (versione ? be32(0) : "") + hdlr + figli);
}
const std::string DATA = "com.apple.quicktime.creationdate";
const std::string LUOGO = "com.apple.quicktime.location.ISO6709";
// The numbers given to voce follow the order of the keys: 1 the make, 2 the date, 3 the location.
// Reordering one list without the other would swap the values.
std::string apple(const std::string& data, const std::string& luogo, bool versione = false) {
  return meta(chiavi({"com.apple.quicktime.make", DATA, LUOGO}) +
                  atomo("ilst", voce(1, "Apple") + voce(2, data) + voce(3, luogo)),
              versione);
}
std::string udta_xyz(const std::string& testo) {
  // The text is preceded by a 16-bit length and a 16-bit language code. The hex escape stops at
  // the x, which is no hex digit, so the type is four bytes as it must be.
  return atomo("udta", atomo("\xA9xyz", be16(std::uint16_t(testo.size())) + be16(0x15C7) + testo));
}
std::string moov(const std::string& figli) { return atomo("moov", figli); }

// Local time is fixed to UTC+9 without daylight saving, so movie-header dates
// can be worked out by hand.
class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, since changing the environment may invalidate the
    // pointer getenv returned.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) vecchio_ = tz;
    // POSIX zone strings count westwards, so "JST-9" means nine hours ahead of UTC. The tzset call
    // makes the C library take up the new value.
    setenv("TZ", "JST-9", 1);
    tzset();
  }
  // Restores what SetUp found, and removes the variable if there was none, as an empty TZ is not
  // the same as an unset one. Tests run later in the same process would otherwise inherit UTC+9.
  void TearDown() override {
    if (vecchio_) {
      setenv("TZ", vecchio_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Returns the result read by path; the second reading serves only for comparison, so each case
  // that goes through here tests both ways in. Calls with the default name reuse the same file
  // within a test.
  Lettura leggi(const std::string& contenuto, const char* nome = "clip.mov") {
    const fs::path file = dir_ / nome;
    scrivi(file, contenuto);
    const Lettura r = leggi_video(file);
    // The same file handed over open, as a preview opens each file once.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The caller supplies the size along with the descriptor, and `fd` must outlive this call.
    const Lettura aperto = leggi_video(FileAperto{fd.get(), contenuto.size()}, file);
    EXPECT_EQ(aperto.data, r.data) << nome;
    EXPECT_EQ(aperto.gps, r.gps) << nome;
    EXPECT_EQ(aperto.istante, r.istante) << nome;
    return r;
  }
  CartellaTemp dir_;
  // Empty when TZ was not set at all.
  std::optional<std::string> vecchio_;
};

constexpr std::uint32_t T_2020 = 3660779045;  // 2020-01-02 03:04:05 UTC
const Data D_2020{2020, 1, 2, 12, 4, 5};      // the same instant at UTC+9
// The limit itself is refused as a date, while one second later is accepted; the table in
// DataEPosizione checks both sides.
constexpr std::uint32_t T_1990 = 2713996800;  // 1990-01-01 00:00:00 UTC
const Data APPLE{2021, 7, 4, 10, 20, 30};
// Gives APPLE exactly as written: the +0200 is not applied to the hour, nor is the test's own
// zone.
const std::string APPLE_TESTO = "2021-07-04T10:20:30+0200";
const std::string ROMA_TESTO = "+41.9028+012.4964+050.000/";
const Posizione ROMA{41.9028, 12.4964};
const Posizione SYDNEY{-33.8688, 151.2093};

// The walker yields atoms until one cannot be trusted, then stops without an error and keeps those
// already found. In the case near 2^64 the bad atom starts at 8 and claims 2^64 - 8 bytes, so
// start plus size wraps to 0; a plain sum compared with the end would accept it.
TEST_F(Video, AtomiInUnBuffer) {
  struct Caso {
    const char* nome;
    std::string buf;
    std::vector<std::uint32_t> tipi;
  } casi[] = {
      {"two atoms",
       atomo("free", "ab") + atomo("skip", ""),
       {interno::tipo("free"), interno::tipo("skip")}},
      {"size 0 runs to the end",
       atomo("free", "") + be32(0) + "mdat" + "xyz",
       {interno::tipo("free"), interno::tipo("mdat")}},
      {"64-bit size",
       atomo64("wide", "1234") + atomo("free", ""),
       {interno::tipo("wide"), interno::tipo("free")}},
      {"size below the header stops",
       atomo("free", "") + be32(7) + "bad!" + atomo("free", ""),
       {interno::tipo("free")}},
      {"atom past the end stops", atomo("free", "") + be32(100) + "long", {interno::tipo("free")}},
      {"64-bit size near 2^64 stops",
       atomo("free", "") + be32(1) + "huge" + be64(~0ull - 7) + atomo("free", ""),
       {interno::tipo("free")}},
      {"64-bit header cut short",
       atomo("free", "") + be32(1) + "wide" + "1234",
       {interno::tipo("free")}},
      {"trailing bytes", atomo("free", "") + "1234567", {interno::tipo("free")}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::vector<std::uint8_t> buf(c.buf.begin(), c.buf.end());
    std::vector<std::uint32_t> visti;
    for (const interno::Atomo& a : interno::_atomi(buf, 0, buf.size())) {
      visti.push_back(a.tipo);
      // Checked on every atom, as callers index the buffer with these offsets: data may be empty
      // but never starts after its end, and the end never leaves the buffer.
      EXPECT_LE(a.dati, a.fine);
      EXPECT_LE(a.fine, buf.size());
    }
    EXPECT_EQ(visti, c.tipi);
  }
}

// Both numbers need a sign, and a decimal point needs digits after it; altitude may be absent and
// surrounding blanks are ignored. Latitude and longitude both zero count as no position.
TEST_F(Video, Iso6709) {
  struct Caso {
    const char* testo;
    std::optional<Posizione> atteso;
  } casi[] = {
      {"+41.9028+012.4964+050.000/", ROMA}, {"  -33.8688+151.2093/ ", SYDNEY},
      {"+41+012/", Posizione{41, 12}},      {"+00.0000+000.0000/", std::nullopt},
      {"+4154.17+01229.98/", std::nullopt},  // degrees and minutes taken as degrees
      {"41.9028+012.4964/", std::nullopt},  {"+41.9028/", std::nullopt},
      {"+41.+012.4964/", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    EXPECT_EQ(interno::_iso6709(c.testo), c.atteso);
  }
}

// Two different rules are at work. For the date, a readable Apple value beats the movie header
// wherever it stands, and among movie headers the last usable one counts. For the position, the
// first usable one in file order wins, whether it lies in "udta" or "meta". The 64-bit case uses
// 9340963200, which exceeds 2^32 and so cannot fit the older header: it is midnight UTC at the
// start of 2200, 9:00 here.
TEST_F(Video, DataEPosizione) {
  struct Caso {
    const char* nome;
    std::string file;
    std::optional<Data> data;
    std::optional<Posizione> gps;
  } casi[] = {
      {"movie header, local time", FTYP + moov(mvhd(T_2020)), D_2020, std::nullopt},
      {"64-bit movie header", FTYP + moov(mvhd1(9340963200ull)), Data{2200, 1, 1, 9, 0, 0},
       std::nullopt},
      {"creation time 0", FTYP + moov(mvhd(0)), std::nullopt, std::nullopt},
      {"exactly 1990", FTYP + moov(mvhd(T_1990)), std::nullopt, std::nullopt},
      {"one second after 1990", FTYP + moov(mvhd(T_1990 + 1)), Data{1990, 1, 1, 9, 0, 1},
       std::nullopt},
      {"a later movie header replaces", FTYP + moov(mvhd(T_1990 + 1) + mvhd(T_2020)), D_2020,
       std::nullopt},
      {"Apple date beats the movie header, offset ignored",
       FTYP + moov(mvhd(T_2020) + apple(APPLE_TESTO, ROMA_TESTO)), APPLE, ROMA},
      {"Apple date before the movie header",
       FTYP + moov(apple(APPLE_TESTO, ROMA_TESTO) + mvhd(T_2020)), APPLE, ROMA},
      {"meta with a version word", FTYP + moov(apple(APPLE_TESTO, ROMA_TESTO, true)), APPLE, ROMA},
      {"Apple date that does not parse", FTYP + moov(mvhd(T_2020) + apple("July 2021", "")), D_2020,
       std::nullopt},
      {"Apple date padded", FTYP + moov(apple("  2021-07-04T10:20:30.5Z\n", "")), APPLE,
       std::nullopt},
      {"udta location before meta wins",
       FTYP + moov(udta_xyz("-33.8688+151.2093/") + apple(APPLE_TESTO, ROMA_TESTO)), APPLE, SYDNEY},
      {"meta location before udta wins",
       FTYP + moov(apple(APPLE_TESTO, ROMA_TESTO) + udta_xyz("-33.8688+151.2093/")), APPLE, ROMA},
      {"zero location falls to udta",
       FTYP + moov(apple(APPLE_TESTO, "+00.0000+000.0000/") + udta_xyz("-33.8688+151.2093/")),
       APPLE, SYDNEY},
      {"ilst numbers 0 and beyond the keys are dropped",
       FTYP + moov(meta(chiavi({DATA}) +
                        atomo("ilst", voce(0, "2001-01-01T00:00:00") +
                                          voce(2, "2002-02-02T00:00:00") + voce(1, APPLE_TESTO)))),
       APPLE, std::nullopt},
      {"keys of two keys atoms join",
       FTYP + moov(meta(chiavi({"x"}) + chiavi({DATA}) + atomo("ilst", voce(2, APPLE_TESTO)))),
       APPLE, std::nullopt},
      {"a later value under the same number replaces",
       FTYP + moov(meta(chiavi({DATA}) +
                        atomo("ilst", voce(1, "2001-01-01T00:00:00") + voce(1, APPLE_TESTO)))),
       APPLE, std::nullopt},
      {"track atoms and meta inside udta are not read",
       FTYP + moov(atomo("trak", apple(APPLE_TESTO, ROMA_TESTO)) +
                   atomo("udta", apple(APPLE_TESTO, ROMA_TESTO))),
       std::nullopt, std::nullopt},
      {"invalid UTF-8 dropped from the location",
       FTYP + moov(udta_xyz("\xFF+41.9028\xC3+012.4964/")), std::nullopt, ROMA},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const Lettura r = leggi(c.file);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.gps, c.gps);
  }
  // The header's time is an instant, kept for the clock of the place; Apple's
  // date is the wall clock already.
  const std::int64_t istante_2020 = std::int64_t{T_2020} - std::int64_t{interno::EPOCA_QUICKTIME};
  // The instant accompanies the date only when that date came from the movie header, so an Apple
  // date clears it and an unreadable one leaves it.
  struct Istante {
    const char* nome;
    std::string file;
    std::optional<std::int64_t> istante;
  } istanti[] = {
      {"movie header", FTYP + moov(mvhd(T_2020)), istante_2020},
      {"a later movie header replaces", FTYP + moov(mvhd(T_1990 + 1) + mvhd(T_2020)), istante_2020},
      {"Apple date wins", FTYP + moov(mvhd(T_2020) + apple(APPLE_TESTO, ROMA_TESTO)), std::nullopt},
      {"Apple date that does not parse", FTYP + moov(mvhd(T_2020) + apple("July 2021", "")),
       istante_2020},
      {"no date", FTYP + moov(mvhd(0)), std::nullopt},
  };
  for (const auto& c : istanti) {
    SCOPED_TRACE(c.nome);
    const Lettura r = leggi(c.file);
    EXPECT_EQ(r.istante, c.istante);
    // Stays empty even where the Apple text carries +0200.
    EXPECT_EQ(r.scarto, std::nullopt);
  }
}

// Above moov, an atom whose size cannot be followed ends the search, so a good moov behind it is
// not found. The first moov also ends it, even an empty one. A moov that claims too much is still
// read as far as the file goes, unless the claim alone exceeds MOOV_MASSIMO. In the wrapping case
// an atom at offset 20 claims 2^64 - 20 bytes: following it would lead back to 0 and loop forever.
TEST_F(Video, AtomiDiPrimoLivello) {
  const std::string m = moov(mvhd(T_2020));
  struct Caso {
    const char* nome;
    std::string file;
    std::optional<Data> data;
  } casi[] = {
      {"64-bit atom before moov", FTYP + atomo64("free", std::string(100, 'x')) + m, D_2020},
      {"last moov with size 0", FTYP + be32(0) + "moov" + mvhd(T_2020), D_2020},
      {"moov of exactly 8 bytes", FTYP + moov("") + moov(mvhd(T_2020)), std::nullopt},
      {"moov claiming more than the file holds", FTYP + be32(5000) + "moov" + mvhd(T_2020), D_2020},
      {"moov beyond the size cap",
       FTYP + be32(std::uint32_t(interno::MOOV_MASSIMO + 1)) + "moov" + mvhd(T_2020), std::nullopt},
      {"header below 8 before moov", FTYP + be32(4) + "free" + m, std::nullopt},
      {"64-bit size near 2^64 before moov", FTYP + be32(1) + "free" + be64(~0ull - 3) + m,
       std::nullopt},
      {"64-bit size that wraps back to the start",
       FTYP + be32(1) + "free" + be64(0ull - FTYP.size()) + m, std::nullopt},
      {"atom running past the end", FTYP + be32(1000) + "mdat" + m, std::nullopt},
      {"no moov", FTYP + atomo("mdat", "x"), std::nullopt},
      {"shorter than a header", "ftyp", std::nullopt},
      {"broken child atom ends the walk quietly", FTYP + moov(mvhd(T_2020) + be32(9999) + "udta"),
       D_2020},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(leggi(c.file).data, c.data);
  }
}

// A child too short for its fields is passed over alone: its siblings, and
// what came before it, still count.
TEST_F(Video, AtomoMalformatoSaltato) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one and give an
  // empty atom.
  const std::string mvhd_corto = atomo("mvhd", "\0\0"s);
  const std::string mvhd1_corto = atomo("mvhd", be32(0x01000000) + be32(0));
  // Seven bytes of data, one short of the version word and the count.
  const std::string keys_corto = atomo("keys", be32(0) + "\0\0\0"s);
  const std::string sydney = udta_xyz("-33.8688+151.2093/");
  struct Caso {
    const char* nome;
    // Hides the function moov only inside this struct, so moov(c.moov) below still calls the
    // builder.
    std::string moov;
    std::optional<Data> data;
    std::optional<Posizione> gps;
  } casi[] = {
      {"truncated movie header", mvhd(T_2020) + mvhd_corto + apple(APPLE_TESTO, ROMA_TESTO), APPLE,
       ROMA},
      {"truncated 64-bit movie header", mvhd(T_2020) + mvhd1_corto + sydney, D_2020, SYDNEY},
      {"movie time past year 9999", mvhd(T_2020) + mvhd1(~0ull) + sydney, D_2020, SYDNEY},
      {"short keys, later keys in the same meta",
       meta(keys_corto + chiavi({DATA}) + atomo("ilst", voce(1, APPLE_TESTO))), APPLE,
       std::nullopt},
      {"short keys, then the siblings of its meta", meta(keys_corto) + mvhd(T_2020) + sydney,
       D_2020, SYDNEY},
      {"keys with no data at all", meta(atomo("keys", "")) + sydney, std::nullopt, SYDNEY},
      // A size that breaks the walk of its range still ends that range.
      {"broken header ends its range", sydney + be32(9999) + "udta" + mvhd(T_2020), std::nullopt,
       SYDNEY},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const Lettura r = leggi(FTYP + moov(c.moov));
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.gps, c.gps);
  }
}

// The content decides, not the extension. A missing file or a folder gives an empty result rather
// than an exception.
TEST_F(Video, NomiEFileMancanti) {
  const std::string film = FTYP + moov(apple(APPLE_TESTO, ROMA_TESTO));
  EXPECT_EQ(leggi(film, "IMG_0001").data, APPLE);  // no extension
  EXPECT_EQ(leggi(film, "IMG_0001.MP4").data, APPLE);
  // Calls the reader directly, because the fixture's leggi would create the file first.
  const Lettura mancante = leggi_video(dir_ / "missing.mov");
  EXPECT_FALSE(mancante.data || mancante.gps);
  fs::create_directory(dir_ / "folder.mov");
  const Lettura cartella = leggi_video(dir_ / "folder.mov");
  EXPECT_FALSE(cartella.data || cartella.gps);
}

TEST_F(Video, AnnidamentoProfondo) {
  // Ten thousand nested atoms inside moov: the reader looks only at the
  // levels it needs and must not walk into the rest.
  const std::string foglia = atomo("\xA9xyz", "\0\0\0\0" + ROMA_TESTO);
  constexpr int LIVELLI = 10'000;
  std::string annidato;
  // Writes the headers from the outermost inwards, all in one flat string. Level i encloses i
  // headers, its own included, and the leaf, so its size is 8 * i plus the leaf: 80,000 plus the
  // leaf for the first, 8 plus the leaf for the last.
  for (int i = LIVELLI; i > 0; --i) {
    annidato += be32(std::uint32_t(8 * std::size_t(i) + foglia.size())) + (i % 2 ? "udta" : "meta");
  }
  annidato += foglia;
  // The movie header comes after the whole nest, as its sibling, so the date is found only if the
  // reader steps over the outermost atom by its size.
  const Lettura r = leggi(FTYP + moov(annidato + mvhd(T_2020)));
  EXPECT_EQ(r.data, D_2020);
  EXPECT_FALSE(r.gps);
}

// Bytes this process has read through system calls so far.
std::uint64_t byte_letti() {
  std::ifstream io("/proc/self/io");
  std::string chiave;
  std::uint64_t valore = 0;
  // Each line of that file is a name with its colon, then a number, which this reads in pairs.
  while (io >> chiave >> valore) {
    if (chiave == "rchar:") return valore;
  }
  // Zero stands for "not available"; the test below relies on this to skip its measurement.
  return 0;
}

TEST_F(Video, MoovDopoUnMdatGrande) {
  // A 4 GiB media atom with a 64-bit size, left as a hole in a sparse file:
  // the moov after it must be found without reading the media.
  const std::uint64_t media = 4ull << 30;
  const fs::path file = dir_ / "grande.mp4";
  // The 64-bit size includes the 16 bytes of its own header, hence media + 16.
  const std::string testa = FTYP + be32(1) + "mdat" + be64(media + 16);
  const std::string m = moov(mvhd(T_2020) + apple(APPLE_TESTO, ROMA_TESTO));
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Where the media atom ends and moov begins: 20 + 16 + 4 GiB. Writing only at the two ends
    // leaves the media as a hole, which takes no room on a file system that supports them.
    const off_t fine_mdat = off_t(FTYP.size() + 16 + media);
    const bool scritto = ::pwrite(fd, testa.data(), testa.size(), 0) == ssize_t(testa.size()) &&
                         ::pwrite(fd, m.data(), m.size(), fine_mdat) == ssize_t(m.size());
    ::close(fd);
    if (!scritto) GTEST_SKIP() << "the temporary folder cannot hold a sparse 4 GiB file";
  }
  const std::uint64_t prima = byte_letti();
  const Lettura r = leggi_video(file);
  const std::uint64_t letti = byte_letti() - prima;
  EXPECT_EQ(r.data, APPLE);
  EXPECT_EQ(r.gps, ROMA);
  // Comes after the checks on date and position, so those still count where reads cannot be
  // measured.
  if (prima == 0) GTEST_SKIP() << "/proc/self/io is not available";
  // The 64 KiB leave room for atom headers, buffering and the reading of /proc/self/io itself,
  // which adds to the same counter. Reading the media would exceed it by far, since holes count as
  // bytes read too.
  EXPECT_LT(letti, m.size() + 64 * 1024);
}

}  // namespace
}  // namespace kivora
