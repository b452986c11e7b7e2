// Hostile files built to exhaust memory or time: each must give nothing (or
// the reader's documented error) for that file, within bounded memory. Every
// case runs in a child process, so that its peak resident memory can be read
// on its own and a crash or a runaway allocation cannot take the tests down.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kivora/exif.hpp"
#include "kivora/luoghi.hpp"
#include "kivora/registro.hpp"
#include "kivora/sidecar.hpp"
#include "kivora/video.hpp"
#include "lettori_interno.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using namespace std::string_literals;
using prova::CartellaTemp;
using prova::scrivi;

// Generous: real lists, logs and photos need a few megabytes; the bombs below
// would need gigabytes if their claims were believed.
constexpr long MEMORIA_MASSIMA_KB = 256 * 1024;

struct Esito {
  int segnale = 0;       // the signal that ended the child, 0 for a normal exit
  std::string risposta;  // what the work returned
  long kb = -1;          // growth of the child's peak resident memory
};

// Runs `lavoro` in a child and reports how it ended. The child is killed after
// a few minutes so that a hang shows up as SIGALRM rather than as a stuck run.
Esito in_figlio(const std::function<std::string()>& lavoro) {
  int tubo[2];
  if (pipe(tubo) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    close(tubo[0]);
    alarm(300);
    rusage prima{}, dopo{};
    getrusage(RUSAGE_SELF, &prima);
    std::string r;
    try {
      r = lavoro();
    } catch (const std::exception& e) {
      r = "exception: "s + e.what();
    }
    getrusage(RUSAGE_SELF, &dopo);
    const std::string uscita = std::to_string(dopo.ru_maxrss - prima.ru_maxrss) + "\n" + r;
    for (std::size_t scritti = 0; scritti < uscita.size();) {
      const ssize_t n = write(tubo[1], uscita.data() + scritti, uscita.size() - scritti);
      if (n <= 0) break;
      scritti += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(tubo[1]);
  std::string letto;
  char buf[4096];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    letto.append(buf, static_cast<std::size_t>(n));
  }
  close(tubo[0]);
  int stato = 0;
  while (waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
  }
  Esito e;
  if (WIFSIGNALED(stato)) e.segnale = WTERMSIG(stato);
  const auto a_capo = letto.find('\n');
  if (a_capo != std::string::npos) {
    e.kb = std::stol(letto.substr(0, a_capo));
    e.risposta = letto.substr(a_capo + 1);
  }
  return e;
}

void atteso(const Esito& e, const std::string& risposta) {
  EXPECT_EQ(e.segnale, 0) << strsignal(e.segnale);
  EXPECT_EQ(e.risposta, risposta);
  EXPECT_GE(e.kb, 0);
  EXPECT_LT(e.kb, MEMORIA_MASSIMA_KB);
}

std::string descrivi(const Lettura& l) {
  if (!l.data && !l.gps) return "nothing";
  std::string r;
  if (l.data) r += "date ";
  if (l.gps) r += "position";
  return r;
}

// ---- QuickTime / MP4 ---------------------------------------------------------

std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }

std::string atomo(const std::string& tipo, const std::string& dati) {
  return be32(std::uint32_t(8 + dati.size())) + tipo + dati;
}
// A header with a 64-bit size that claims `misura` bytes, whatever follows.
std::string testa64(const std::string& tipo, std::uint64_t misura) {
  return be32(1) + tipo + be64(misura);
}

const std::string FTYP = atomo("ftyp", "qt  "s + be32(0) + "qt  ");
// Created 2020-01-01 00:00:00 UTC.
const std::string MVHD = atomo("mvhd", be32(0) + be32(3'660'681'600u) + be32(3'660'681'600u) +
                                           be32(600) + be32(6000) + std::string(80, '\0'));

// `livelli` atoms of `tipi` in turn, each holding the next, around `foglia`.
std::string annidati(int livelli, std::vector<std::string> tipi, const std::string& foglia) {
  std::string r;
  for (int i = livelli; i > 0; --i) {
    r += be32(std::uint32_t(8 * std::size_t(i) + foglia.size())) +
         tipi[std::size_t(i) % tipi.size()];
  }
  return r + foglia;
}

TEST(Bombe, AtomiQuickTime) {
  constexpr std::uint64_t DUE_ALLA_63 = 1ull << 63;
  // A key list that fills the whole permitted moov with empty 8-byte keys.
  std::string chiavi_vuote;
  {
    const std::size_t quante = (interno::MOOV_MASSIMO - 256) / 8;
    chiavi_vuote.reserve(quante * 8 + 64);
    chiavi_vuote = be32(0) + be32(std::uint32_t(quante));
    for (std::size_t i = 0; i < quante; ++i) chiavi_vuote += be32(8) + "mdta";
  }
  const std::string keys_enorme = atomo("meta", atomo("keys", chiavi_vuote));
  // A creation date for key 1, which no key list names.
  const std::string ilst_data =
      atomo("ilst", atomo(be32(1), atomo("data", be32(1) + be32(0) + "2021-07-04T10:20:30")));

  struct Caso {
    const char* nome;
    std::string file;
  } casi[] = {
      {"10,000 nested moov atoms", FTYP + annidati(10'000, {"moov"}, MVHD)},
      {"10,000 nested atoms inside moov",
       FTYP + atomo("moov", annidati(10'000, {"trak", "udta", "meta"}, MVHD))},
      {"2^63 before moov", FTYP + testa64("free", DUE_ALLA_63) + atomo("moov", MVHD)},
      {"2^64 - 1 before moov", FTYP + testa64("free", ~0ull) + atomo("moov", MVHD)},
      {"2^64 - 8 before moov", FTYP + testa64("mdat", ~0ull - 7) + atomo("moov", MVHD)},
      {"moov of 2^63", FTYP + testa64("moov", DUE_ALLA_63) + MVHD},
      {"moov of 2^64 - 1", FTYP + testa64("moov", ~0ull) + MVHD},
      {"2^63 inside moov before its header",
       FTYP + atomo("moov", testa64("trak", DUE_ALLA_63) + MVHD)},
      {"keys counting 2^32 - 1 entries",
       FTYP + atomo("moov", atomo("meta", atomo("keys", be32(0) + be32(~0u)) + ilst_data))},
      {"moov filled with empty keys", FTYP + atomo("moov", keys_enorme)},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path file = t / "bomb.mov";
    scrivi(file, c.file);
    atteso(in_figlio([&] { return descrivi(leggi_video(file)); }), "nothing");
  }
}

// ---- sidecars ----------------------------------------------------------------

TEST(Bombe, JsonAnnidato) {
  constexpr std::size_t PROFONDO = 100'000;
  const std::string data = R"({"photoTakenTime": {"timestamp": "1500000000"}, "geoData": )"
                           R"({"latitude": 45.46, "longitude": 9.19}, "x": )";
  std::string oggetti;
  for (std::size_t i = 0; i < PROFONDO; ++i) oggetti += R"({"a":)";
  oggetti += "1" + std::string(PROFONDO, '}');

  struct Caso {
    const char* nome;
    std::string testo;
    std::string risposta;
  } casi[] = {
      {"arrays", data + std::string(PROFONDO, '[') + std::string(PROFONDO, ']') + "}", "nothing"},
      {"objects", data + oggetti + "}", "nothing"},
      {"never closed", data + std::string(PROFONDO, '['), "nothing"},
      {"closed more often than opened", data + "1" + std::string(PROFONDO, '}'), "nothing"},
      // Brackets inside a string are text, not nesting.
      {"brackets inside a string", data + "\"" + std::string(PROFONDO, '[') + "\"}",
       "date position"},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path file = t / "IMG_0001.jpg.json";
    scrivi(file, c.testo);
    atteso(in_figlio([&] { return descrivi(leggi_json(file)); }), c.risposta);
  }
}

// ---- cities list in a zip ----------------------------------------------------

void scrivi_zip(const fs::path& file, const std::string& nome, const std::string& dati) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  zip_source_t* s = zip_source_buffer(z, dati.data(), dati.size(), 0);
  ASSERT_NE(s, nullptr);
  const zip_int64_t i = zip_file_add(z, nome.c_str(), s, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(i, 0);
  ASSERT_EQ(zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_DEFLATE, 9), 0);
  ASSERT_EQ(zip_close(z), 0);
}

std::uint32_t le32(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[pos + std::size_t(k)]);
  return v;
}
void metti_le32(std::string& s, std::size_t pos, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s[pos + std::size_t(k)] = char(v >> (8 * k));
}

// Makes the member of a one-member archive claim `dichiarati` bytes, or
// `volte` times its packed size, in its local header and central directory.
void gonfia(const fs::path& file, std::uint32_t dichiarati, std::uint32_t volte) {
  std::string dati = prova::leggi(file);
  const auto locale = dati.find(std::string_view("PK\3\4", 4));
  const auto centrale = dati.find(std::string_view("PK\1\2", 4));
  ASSERT_NE(locale, std::string::npos);
  ASSERT_NE(centrale, std::string::npos);
  if (dichiarati == 0) dichiarati = le32(dati, centrale + 20) * volte;
  metti_le32(dati, locale + 22, dichiarati);
  metti_le32(dati, centrale + 24, dichiarati);
  scrivi(file, dati);
}

std::string carica(const fs::path& file) {
  try {
    Luoghi l(file, "citta");
    return l.nome(Posizione{45.4642, 9.19}).value_or("loaded, no place");
  } catch (const KivoraError& e) {
    return e.what();
  }
}

TEST(Bombe, ZipDelleCitta) {
  const std::string testa = "lat,lon,name,admin1,population,country\n";
  const std::string milano = "45.46427,9.18951,Milan,09,1236837,IT\n";
  // Both pack about a thousand times smaller.
  std::string righe_uguali = testa;
  while (righe_uguali.size() < (100u << 20)) righe_uguali += milano;
  const std::string a_capo(100u << 20, '\n');
  const std::string piccolo = testa + milano;

  CartellaTemp t;
  const fs::path file = t / "cities.zip";
  const std::string rifiutato = "The list of cities is empty or not valid: " + file.string();
  struct Caso {
    const char* nome;
    const std::string& membro;
    std::uint32_t dichiarati;  // bytes the headers claim; 0: as written
    std::uint32_t volte;       // or this many times the packed size
    std::string risposta;
  } casi[] = {
      {"100 MB of one city row", righe_uguali, 0, 1, rifiutato},
      {"100 MB of empty lines", a_capo, 0, 1, rifiutato},
      // A false claim is not believed: what inflating gives is what counts.
      {"one city claiming 1000 times its packed size", piccolo, 0, 1000, "Italy - Milan"},
      {"one city claiming 400 MB", piccolo, 400u << 20, 0, rifiutato},
      {"one city claiming 4 GB", piccolo, ~0u, 0, rifiutato},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi_zip(file, "cities.csv", c.membro);
    gonfia(file, c.dichiarati, c.volte);
    atteso(in_figlio([&] { return carica(file); }), c.risposta);
  }
}

// ---- EXIF --------------------------------------------------------------------

std::string le16s(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string le32s(std::uint32_t v) {
  return le16s(std::uint16_t(v)) + le16s(std::uint16_t(v >> 16));
}

// An IFD entry in little-endian order.
std::string voce(std::uint16_t tag, std::uint16_t tipo, std::uint32_t quanti,
                 std::uint32_t valore) {
  return le16s(tag) + le16s(tipo) + le32s(quanti) + le32s(valore);
}

// A TIFF block whose IFD0 at offset 8 is `ifd` (count included).
std::string tiff(const std::string& ifd) { return "II*\0"s + le32s(8) + ifd; }

std::string jpeg(const std::string& tiff) {
  const std::string app1 = "Exif\0\0"s + tiff;
  return "\xFF\xD8\xFF\xE1"s + be16(std::uint16_t(app1.size() + 2)) + app1 + "\xFF\xD9";
}

TEST(Bombe, EnormiIfdExif) {
  constexpr std::uint16_t ASCII = 2, LONG = 4;
  constexpr std::uint16_t DATA = 0x0132, EXIF = 0x8769, GPS = 0x8825;
  const std::string fine = le32s(0);
  struct Caso {
    const char* nome;
    std::string tiff;
  } casi[] = {
      {"65,535 entries claimed, one present",
       tiff(le16s(0xFFFF) + voce(0x0100, LONG, 1, 1) + fine)},
      {"a date of 2^32 - 1 characters",
       tiff(le16s(1) + voce(DATA, ASCII, 0xFFFFFFFF, 26) + fine + "2020:01:01 00:00:00")},
      {"a value of 2^32 - 1 longs", tiff(le16s(1) + voce(0x0111, LONG, 0xFFFFFFFF, 26) + fine)},
      {"next IFD pointing at itself", tiff(le16s(1) + voce(0x0100, LONG, 1, 1) + le32s(8))},
      {"Exif sub-IFD pointing at IFD0",
       tiff(le16s(2) + voce(EXIF, LONG, 1, 8) + voce(GPS, LONG, 1, 8) + fine)},
      {"Exif sub-IFD of 65,535 entries",
       tiff(le16s(1) + voce(EXIF, LONG, 1, 26) + fine + le16s(0xFFFF) + voce(DATA, ASCII, 20, 0))},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    for (const auto& [nome, dati] :
         {std::pair{"bomb.tif"s, c.tiff}, std::pair{"bomb.jpg"s, jpeg(c.tiff)},
          std::pair{"bomb.heic"s,
                    "\0\0\0\x18"
                    "ftypheic"s +
                        std::string(12, '\0') + "Exif\0\0"s + c.tiff}}) {
      SCOPED_TRACE(std::string(c.nome) + " in " + nome);
      const fs::path file = t / nome;
      scrivi(file, dati);
      atteso(in_figlio([&] { return descrivi(leggi_exif(file)); }), "nothing");
    }
  }
}

// ---- move log ----------------------------------------------------------------

TEST(Bombe, RegistroConUnCampoEnorme) {
  const std::string testa = "when,action,from,to,identical_to\r\n";
  const std::string mosso = "2024-01-01 10:00:00,MOVED,/src/a.jpg,/dst/a.jpg,\r\n";
  const std::string enorme(128u << 20, 'M');
  std::string citato = "\"";
  for (std::size_t i = 0; i < (32u << 20); ++i) citato += "a\n\"\"";
  citato += "\"";
  struct Caso {
    const char* nome;
    std::string log;
    bool annullabile;
  } casi[] = {
      {"enormous action before a moved row",
       testa + "2024-01-01 10:00:00," + enorme + ",/a,/b,\r\n" + mosso, true},
      {"enormous action made of MOVED repeated", testa + "t,MOVED" + enorme + ",/a,/b,\r\n", false},
      {"enormous quoted path with line breaks before a moved row",
       testa + "2024-01-01 10:00:00,COPIED," + citato + ",/b,\r\n" + mosso, true},
      {"quote never closed over a moved row", testa + "t,COPIED,\"" + enorme + "\r\n" + mosso,
       false},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(t / "_kivora_log.csv", c.log);
    atteso(in_figlio([&] { return si_puo_annullare(t.path()) ? "undoable"s : "not undoable"s; }),
           c.annullabile ? "undoable" : "not undoable");
  }
}

}  // namespace
}  // namespace kivora
