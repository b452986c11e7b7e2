#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "kivora/luoghi.hpp"
#include "kivora/organizza.hpp"
#include "kivora/registro.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::DiscoTemp;
using prova::elenco;
using prova::leggi;
using prova::scrivi;
using Voci = std::vector<std::pair<std::string, std::uint64_t>>;
using Cartelle = std::map<std::string, std::uint64_t>;

const std::string VIDEO = std::string(
    "\0\0\0\x18"
    "ftypqt  ",
    12);

#define RICHIEDI_DISCO(nome, byte)    \
  auto nome = DiscoTemp::monta(byte); \
  if (!nome) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)"

Opzioni copia() { return {.sposta = false, .simulazione = false}; }
Opzioni sposta() { return {.sposta = true, .simulazione = false}; }
Opzioni anteprima(bool muovi = false) { return {.sposta = muovi, .simulazione = true}; }

// The rows of the move log as (action, from, to, identical to); the paths in
// these tests hold no comma.
std::vector<std::vector<std::string>> righe(const fs::path& destinazione) {
  std::vector<std::vector<std::string>> r;
  const std::string testo = leggi(destinazione / FILE_REGISTRO);
  std::size_t inizio = testo.find("\r\n") + 2;  // past the header
  while (inizio < testo.size()) {
    const std::size_t fine = testo.find("\r\n", inizio);
    const std::string riga = testo.substr(inizio, fine - inizio);
    inizio = fine + 2;
    if (riga.empty()) continue;
    std::vector<std::string> campi;
    std::size_t a = 0;
    for (std::size_t b; (b = riga.find(',', a)) != std::string::npos; a = b + 1) {
      campi.push_back(riga.substr(a, b - a));
    }
    campi.push_back(riga.substr(a));
    campi.erase(campi.begin());  // the time stamp
    r.push_back(campi);
  }
  return r;
}

// Everything under `cartella`: each entry's relative path, kind, content and
// modification time, to show that nothing changed.
std::map<std::string, std::tuple<bool, std::string, std::int64_t>> istantanea(
    const fs::path& cartella) {
  std::map<std::string, std::tuple<bool, std::string, std::int64_t>> r;
  for (const auto& e : fs::recursive_directory_iterator(cartella)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    const bool file = e.is_regular_file();
    r[fs::relative(e.path(), cartella).string()] = {
        file, file ? leggi(e.path()) : "",
        st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return r;
}

// Fills the disk holding `cartella` until it refuses more, then gives back
// `lascia` bytes.
void riempi(const fs::path& cartella, off_t lascia = 0) {
  const fs::path riempitivo = cartella / "filler.bin";
  const int fd = open(riempitivo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string blocco(65536, 'f');
  off_t scritti = 0;
  for (ssize_t n; (n = write(fd, blocco.data(), blocco.size())) > 0;) scritti += n;
  for (ssize_t n; (n = write(fd, blocco.data(), 1)) > 0;) scritti += n;
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(ftruncate(fd, scritti - lascia), 0);
  close(fd);
}

TEST(Organizza, Convalida) {
  CartellaTemp t;
  fs::create_directories(t / "Photos/in");
  fs::create_directory(t / "Other");
  fs::create_directories(t / "top/Photos");
  struct Caso {
    const char* nome;
    std::vector<fs::path> sorgenti;
    fs::path destinazione;
    std::string messaggio;
  } casi[] = {
      {"second source missing",
       {t / "Photos", t / "gone"},
       t / "out",
       "Folder not found: " + (t / "gone").string()},
      {"a file is no folder",
       {t / "Photos", t / "Photos/in/../../x"},
       t / "out",
       "Folder not found: " + (t / "Photos/in/../../x").string()},
      {"destination equal to a source",
       {t / "Other", t / "Photos/in"},
       t / "Photos/./in/",
       "The destination must be a different folder from the ones to organize."},
      {"destination holding a source, named as typed with a trailing separator",
       {t / "Other", (t / "top/Photos").string() + "/"},
       t / "top",
       "The destination cannot contain a folder to organize (Photos): choose a destination "
       "next to it instead."},
  };
  scrivi(t / "x", "a file");
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto prima = istantanea(t.path());
    try {
      organizza(c.sorgenti, c.destinazione, copia());
      ADD_FAILURE() << "accepted";
    } catch (const KivoraError& e) {
      EXPECT_EQ(e.what(), c.messaggio);
    }
    EXPECT_EQ(istantanea(t.path()), prima);
  }
  // A destination inside a source is fine, and its files are not media.
  scrivi(t / "Photos/in/out/old.jpg", "o");
  const Esito e = organizza({t / "Photos"}, t / "Photos/in/out", anteprima());
  EXPECT_EQ(e.totale, 0u);
}

// A preview plans what the real run does (a second file of one name gets _1,
// an identical one is a duplicate) and leaves no trace.
TEST(Organizza, AnteprimaNonToccaNullaEPrevedeLaCorsaVera) {
  CartellaTemp t;
  scrivi(t / "s/a/IMG_20230415.jpg", "one");
  scrivi(t / "s/b/IMG_20230415.jpg", "second");  // another size: copied while a/ is pending
  scrivi(t / "s/c/IMG_20230415.jpg", "one");
  scrivi(t / "s/d/clip", VIDEO);
  scrivi(t / "s/d/clip.mov.kivora-part", "not a file of the user");
  const auto prima = istantanea(t.path());

  const Esito p = organizza({t / "s"}, t / "out", anteprima());
  EXPECT_EQ(istantanea(t.path()), prima);
  EXPECT_TRUE(p.simulazione);
  EXPECT_EQ(p.per_cartella, (Cartelle{{"2023/04 - April", 2}, {"Unknown date", 1}}));

  const Esito r = organizza({t / "s"}, t / "out", copia());
  EXPECT_EQ(r.conta.voci(), p.conta.voci());
  EXPECT_EQ(r.per_cartella, p.per_cartella);
  EXPECT_EQ(elenco(t / "out"),
            (std::vector<std::string>{"2023/04 - April/IMG_20230415.jpg",
                                      "2023/04 - April/IMG_20230415_1.jpg", "Unknown date/clip.MOV",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  EXPECT_EQ(leggi(t / "out/2023/04 - April/IMG_20230415_1.jpg"), "second");
}

TEST(Organizza, CorsaVeraCopiaContatoriERegistro) {
  CartellaTemp t;
  scrivi(t / "s/IMG_20200102_1.jpg", "a");
  scrivi(t / "s/x/Screenshot 2019-11-05.PNG", "bb");
  scrivi(t / "s/nodate.jpg", "ccc");
  scrivi(t / "s/clip", VIDEO);
  scrivi(t / "s/notes.txt", "not media");
  scrivi(t / "out/old/2000.jpg", "already there");

  const Esito e = organizza({t / "s"}, t / "out", copia());
  EXPECT_EQ(e.totale, 4u);
  EXPECT_EQ(e.esaminati, 4u);
  EXPECT_FALSE(e.interrotto);
  EXPECT_EQ(e.conta.voci(), (Voci{{"gia_presenti", 1},
                                  {"data_nome", 2},
                                  {"byte_spazio", 18},
                                  {"ok", 4},
                                  {"byte_ok", 18},
                                  {"senza_data", 2},
                                  {"lasciati", 1},
                                  {"lasciati_non_media", 1}}));
  EXPECT_EQ(e.lasciati_per_tipo, (std::map<std::string, std::uint64_t>{{".txt", 1}}));
  EXPECT_EQ(e.per_cartella,
            (Cartelle{{"2019/11 - November", 1}, {"2020/01 - January", 1}, {"Unknown date", 2}}));
  EXPECT_TRUE(e.errori.empty());
  EXPECT_EQ(leggi(t / "s/clip"), VIDEO) << "copy mode leaves the sources";
  EXPECT_EQ(righe(t / "out"),
            (std::vector<std::vector<std::string>>{
                {"COPIED", (t / "s/IMG_20200102_1.jpg").string(),
                 (t / "out/2020/01 - January/IMG_20200102_1.jpg").string(), ""},
                {"COPIED", (t / "s/clip").string(), (t / "out/Unknown date/clip.MOV").string(), ""},
                {"COPIED", (t / "s/nodate.jpg").string(),
                 (t / "out/Unknown date/nodate.jpg").string(), ""},
                {"COPIED", (t / "s/x/Screenshot 2019-11-05.PNG").string(),
                 (t / "out/2019/11 - November/Screenshot 2019-11-05.PNG").string(), ""},
            }));
}

TEST(Organizza, SenzaMediaNonCreaNulla) {
  CartellaTemp t;
  scrivi(t / "s/readme.txt", "x");
  scrivi(t / "existing/a.jpg", "a");
  struct Caso {
    const char* nome;
    fs::path destinazione;
    std::uint64_t gia;
  } casi[] = {{"new destination", t / "out", 0}, {"existing destination", t / "existing", 1}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto prima = istantanea(t.path());
    const Esito e = organizza({t / "s"}, c.destinazione, copia());
    EXPECT_EQ(e.totale, 0u);
    EXPECT_EQ(e.conta.voci(),
              (Voci{{"gia_presenti", c.gia}, {"lasciati", 1}, {"lasciati_non_media", 1}}));
    EXPECT_EQ(istantanea(t.path()), prima);
  }
}

TEST(Organizza, DataDelFile) {
  CartellaTemp t;
  scrivi(t / "s/photo.jpg", "p");
  prova::imposta_data(t / "s/photo.jpg", 2015, 3, 4, 23, 59, 59);
  struct Caso {
    bool usa;
    const char* cartella;
    const char* contatore;
  } casi[] = {{true, "2015/03 - March", "data_file"}, {false, "Unknown date", "senza_data"}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.cartella);
    const Esito e = organizza({t / "s"}, t / "out",
                              {.sposta = false, .simulazione = true, .usa_data_file = c.usa});
    EXPECT_EQ(e.per_cartella, (Cartelle{{c.cartella, 1}}));
    EXPECT_EQ(e.conta[c.contatore], 1u);
  }
}

// A Takeout sidecar gives date and position; the place folder goes below or
// above the date, "No location" when nothing gives a position.
TEST(Organizza, SidecarLuoghiEOrdine) {
  CartellaTemp t;
  scrivi(t / "cities.csv",
         "lat,lon,name,admin1,population,country\n-8.5069,115.2625,Ubud,02,1000,ID\n");
  const std::time_t istante = 1563182400;
  const Data d = *data_locale(istante);
  const std::string data =
      std::to_string(d.anno) + "/" + std::string(MESI.at(static_cast<std::size_t>(d.mese - 1)));
  scrivi(t / "s/IMG_1.jpg", "1");
  scrivi(t / "s/IMG_1.jpg.json", R"({"photoTakenTime":{"timestamp":"1563182400"},)"
                                 R"("geoData":{"latitude":-8.5069,"longitude":115.2625}})");
  scrivi(t / "s/IMG_20200101.jpg", "2");
  Luoghi luoghi(t / "cities.csv", "citta");
  struct Caso {
    const char* ordine;
    Cartelle attese;
  } casi[] = {
      {"data-luogo", {{data + "/Indonesia - Ubud", 1}, {"2020/01 - January/No location", 1}}},
      {"luogo-data", {{"Indonesia - Ubud/" + data, 1}, {"No location/2020/01 - January", 1}}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.ordine);
    const Esito e =
        organizza({t / "s"}, t / "out",
                  {.sposta = false, .simulazione = true, .luoghi = &luoghi, .ordine = c.ordine});
    EXPECT_EQ(e.per_cartella, c.attese);
    EXPECT_EQ(e.conta["data_json"], 1u);
    EXPECT_EQ(e.conta["data_nome"], 1u);
    EXPECT_EQ(e.conta["con_luogo"], 1u);
    EXPECT_EQ(e.conta["senza_luogo"], 1u);
  }
}

TEST(Organizza, MetadatiPropriDeiCampioni) {
  const fs::path campioni = fs::path(KIVORA_SAMPLES_DIR) / "exif-samples/jpg/gps";
  if (!fs::is_directory(campioni)) GTEST_SKIP() << "no sample files at " << campioni;
  CartellaTemp t;
  const Esito e = organizza({campioni}, t / "out", anteprima());
  EXPECT_GT(e.totale, 0u);
  EXPECT_GT(e.conta["data_metadati"], 0u);
  EXPECT_FALSE(fs::exists(t / "out"));
}

// A duplicate of what the destination held before the run is counted apart
// from a duplicate of a file this run placed, in a preview and in a real run
// alike (a real run's placed file stands in the destination too).
TEST(Organizza, DoppioniGiaNellaDestinazioneApparte) {
  for (const bool simulazione : {true, false}) {
    SCOPED_TRACE(simulazione ? "preview" : "real run");
    CartellaTemp t;
    scrivi(t / "out/2001/x.jpg", "already");
    scrivi(t / "s/a.jpg", "already");
    scrivi(t / "s/b.jpg", "new one");
    scrivi(t / "s/c.jpg", "new one");
    Opzioni o = copia();
    o.simulazione = simulazione;
    const Esito e = organizza({t / "s"}, t / "out", o);
    EXPECT_EQ(e.conta["doppioni"], 2u);
    EXPECT_EQ(e.conta["doppioni_destinazione"], 1u);
    EXPECT_EQ(e.conta["byte_doppioni_destinazione"], 7u);
    EXPECT_EQ(e.conta["ok"], 1u);
  }
}

TEST(Organizza, DoppioniInCopia) {
  CartellaTemp t;
  scrivi(t / "out/2001/x.jpg", "same");
  scrivi(t / "s/a.jpg", "same");
  scrivi(t / "s/b.jpg", "");  // empty files are never duplicates
  const Esito e = organizza({t / "s"}, t / "out", copia());
  EXPECT_EQ(e.conta.voci(), (Voci{{"gia_presenti", 1},
                                  {"doppioni_destinazione", 1},
                                  {"byte_doppioni_destinazione", 4},
                                  {"doppioni", 1},
                                  {"byte_doppioni", 4},
                                  {"senza_data", 1},
                                  {"byte_spazio", 0},
                                  {"ok", 1},
                                  {"byte_ok", 0}}));
  EXPECT_EQ(e.per_cartella, (Cartelle{{"Unknown date", 1}}));
  EXPECT_EQ(righe(t / "out").size(), 1u);
  EXPECT_EQ(leggi(t / "s/a.jpg"), "same");
}

// A file waiting in the batch is compared with the next file of its size
// before that file's duplicate test: a twin is placed first and found, a file
// that differs (at its start, or only past its first pages) is not taken
// for one.
TEST(Organizza, StessaDimensioneInAttesa) {
  const std::string base(20'000, 'p');
  struct Caso {
    const char* nome;
    std::string secondo;
    std::uint64_t doppioni;
  } casi[] = {
      {"identical", base, 1},
      {"differs at the start", "q" + base.substr(1), 0},
      {"differs only at the end", base.substr(1) + "q", 0},
  };
  for (const Caso& c : casi) {
    for (const bool muovi : {false, true}) {
      SCOPED_TRACE(std::string(c.nome) + (muovi ? ", move" : ", copy"));
      CartellaTemp t;
      scrivi(t / "s/a.jpg", base);
      scrivi(t / "s/b.jpg", c.secondo);
      const Esito e = organizza({t / "s"}, t / "out", muovi ? sposta() : copia());
      EXPECT_EQ(e.conta["doppioni"], c.doppioni);
      EXPECT_EQ(e.conta["ok"], 2 - c.doppioni);
      EXPECT_EQ(leggi(t / "out/Unknown date/a.jpg"), base);
      if (c.doppioni == 0) {
        EXPECT_EQ(leggi(t / "out/Unknown date/b.jpg"), c.secondo);
      } else if (muovi) {
        EXPECT_EQ(leggi(t / "out/_Duplicates/s/b.jpg"), c.secondo);
      }
    }
  }
}

// In move mode a duplicate is set aside under the source folder's name (as
// typed, without its trailing separator) and its path inside the source, and
// keeps its own name, also an extension-less video.
TEST(Organizza, DoppioniInSpostamento) {
  CartellaTemp t;
  scrivi(t / "Photos/a.jpg", "same");
  scrivi(t / "Photos/clip", VIDEO);
  scrivi(t / "Photos/sub/a.jpg", "same");
  scrivi(t / "Photos/sub/clip2", VIDEO);
  const std::string sorgente = (t / "Photos").string() + "/";

  const Esito p = organizza({sorgente}, t / "out", anteprima(true));
  const Esito e = organizza({sorgente}, t / "out", sposta());
  for (const Esito* x : {&p, &e}) {
    EXPECT_EQ(x->conta["doppioni"], 2u);
    EXPECT_FALSE(x->conta.ha("byte_spazio")) << "one disk: moving costs no space";
    EXPECT_EQ(x->per_cartella, (Cartelle{{"Unknown date", 2}}));
  }
  EXPECT_TRUE(elenco(t / "Photos").empty());
  EXPECT_EQ(elenco(t / "out"), (std::vector<std::string>{
                                   "Unknown date/a.jpg", "Unknown date/clip.MOV",
                                   "_Duplicates/Photos/sub/a.jpg", "_Duplicates/Photos/sub/clip2",
                                   std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  const auto r = righe(t / "out");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], (std::vector<std::string>{"DUPLICATE", sorgente + "sub/a.jpg",
                                            (t / "out/_Duplicates/Photos/sub/a.jpg").string(),
                                            (t / "out/Unknown date/a.jpg").string()}));
}

TEST(Organizza, SpostaSulloStessoDiscoESuUnAltro) {
  RICHIEDI_DISCO(altro, 4 << 20);
  CartellaTemp t;
  struct Caso {
    const char* nome;
    fs::path sorgente;
    bool conta_spazio;
  } casi[] = {{"same disk", t / "s", false}, {"other disk", *altro / "s", true}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(c.sorgente / "IMG_20100101.jpg", std::string(100'000, 'a'));
    scrivi(c.sorgente / "deep/IMG_20100102.jpg", std::string(50'000, 'b'));
    const fs::path out = t / "out" / c.nome;
    const Esito e = organizza({c.sorgente}, out, sposta());
    EXPECT_EQ(e.conta.ha("byte_spazio"), c.conta_spazio);
    if (c.conta_spazio) {
      EXPECT_EQ(e.conta["byte_spazio"], 150'000u);
    }
    EXPECT_EQ(elenco(c.sorgente), std::vector<std::string>{});
    EXPECT_EQ(leggi(out / "2010/01 - January/IMG_20100102.jpg"), std::string(50'000, 'b'));
    const auto r = righe(out);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0], "MOVED");
  }
}

// The disk fills up at the third file: the two before it stay placed and
// logged, nothing half-written remains, and the run says why it ended. In
// batches of one file, the first two are still in flight when the third fills
// the disk.
TEST(Organizza, DiscoPieno) {
  RICHIEDI_DISCO(piccolo, 1 << 20);
  RICHIEDI_DISCO(sorgenti, 16 << 20);
  struct Caso {
    const char* nome;
    bool muovi;
    std::optional<std::size_t> file_per_lotto;
  } casi[] = {{"copy", false, {}},
              {"move from another disk", true, {}},
              {"copy, batches in flight", false, 1},
              {"move from another disk, batches in flight", true, 1}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path s = *sorgenti / c.nome;
    const fs::path out = *piccolo / c.nome;
    scrivi(s / "1.jpg", std::string(200'000, '1'));
    scrivi(s / "2.jpg", std::string(200'000, '2'));
    scrivi(s / "3.jpg", std::string(3 << 20, '3'));
    scrivi(s / "4.jpg", "4");
    Opzioni o = c.muovi ? sposta() : copia();
    o.file_per_lotto = c.file_per_lotto;
    const Esito e = organizza({s}, out, o);
    EXPECT_EQ(e.esaminati, 2u);
    EXPECT_TRUE(e.interrotto);
    EXPECT_EQ(e.conta["disco_pieno"], 1u);
    EXPECT_EQ(e.conta["ok"], 2u);
    EXPECT_FALSE(e.conta.ha("errori"));
    EXPECT_TRUE(e.errori.empty());
    EXPECT_EQ(elenco(out),
              (std::vector<std::string>{"Unknown date/1.jpg", "Unknown date/2.jpg",
                                        std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
    EXPECT_EQ(righe(out).size(), 2u);
    EXPECT_EQ(elenco(s), (c.muovi ? std::vector<std::string>{"3.jpg", "4.jpg"}
                                  : std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg", "4.jpg"}));
    fs::remove_all(out);
  }
}

// The log row does not fit: as rows go to the disk before their files move
// or get their final names, nothing is placed, and the run ends as for a full
// disk.
TEST(Organizza, RigaDelRegistroSenzaSpazio) {
  struct Caso {
    const char* nome;
    bool muovi;
    off_t lascia;  // each copy needs a page of its own
    std::vector<std::string> in_sorgente;
    std::vector<std::string> a_destinazione;
  } casi[] = {
      {"move", true, 0, {"x.jpg", "y.jpg"}, {std::string(FILE_REGISTRO), "filler.bin"}},
      // x.jpg's copy takes the last page, y.jpg's finds none; x.jpg's row
      // fails before either could get a final name.
      {"copy", false, 4096, {"x.jpg", "y.jpg"}, {std::string(FILE_REGISTRO), "filler.bin"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    RICHIEDI_DISCO(d, 256 << 10);
    scrivi(*d / "s/x.jpg", "x");
    scrivi(*d / "s/y.jpg", "yy");
    {
      fs::create_directory(*d / "out");
      Registro registro;
      registro.apri(*d / "out");
    }
    // Pad the log to a whole page with empty lines, so that the next row
    // needs a page of its own.
    std::string log = leggi(*d / "out" / FILE_REGISTRO);
    while (log.size() < 4096) log += "\r\n";
    log.resize(4096);
    scrivi(*d / "out" / FILE_REGISTRO, log);
    riempi(*d / "out", c.lascia);

    const Esito e = organizza({*d / "s"}, *d / "out", c.muovi ? sposta() : copia());
    EXPECT_EQ(e.conta["disco_pieno"], 1u);
    EXPECT_EQ(e.esaminati, 0u);
    EXPECT_TRUE(e.errori.empty());
    EXPECT_EQ(elenco(*d / "s"), c.in_sorgente);
    EXPECT_EQ(elenco(*d / "out"), c.a_destinazione);
    EXPECT_EQ(leggi(*d / "out" / FILE_REGISTRO), log);
  }
}

// Moves on one disk in batches of two, the disk full but for two pages: the
// rows of the first batches fit in the log, then a batch in flight finds
// no room for its rows while later batches wait behind it. Those never start:
// every photo is in exactly one place, whole, the moved ones are the first in
// listing order and each has its row, and no partial file remains.
TEST(Organizza, DiscoPienoConLottiInVolo) {
  RICHIEDI_DISCO(d, 2 << 20);
  const int n = 120;
  auto nome = [](int i) { return std::to_string(1000 + i) + ".jpg"; };
  auto dati = [](int i) { return std::string(static_cast<std::size_t>(1 + i), 'a'); };
  for (int i = 0; i < n; ++i) scrivi(*d / "s" / nome(i), dati(i));
  fs::create_directory(*d / "out");
  riempi(*d / "out", 8192);
  Opzioni o = sposta();
  o.file_per_lotto = 2;
  const Esito e = organizza({*d / "s"}, *d / "out", o);
  EXPECT_TRUE(e.interrotto);
  EXPECT_EQ(e.conta["disco_pieno"], 1u);
  EXPECT_TRUE(e.errori.empty());
  const std::size_t mossi = e.conta["ok"];
  ASSERT_GT(mossi, 0u) << "no row fitted in the log";
  ASSERT_LT(mossi, static_cast<std::size_t>(n)) << "every row fitted in the log";
  std::set<std::string> con_riga;
  for (const auto& r : righe(*d / "out")) {
    EXPECT_EQ(r[0], "MOVED");
    con_riga.insert(fs::path(r[2]).filename().string());
  }
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(nome(i));
    const fs::path qui = *d / "s" / nome(i);
    const fs::path la = *d / "out/Unknown date" / nome(i);
    const bool mosso = static_cast<std::size_t>(i) < mossi;
    EXPECT_EQ(fs::exists(qui), !mosso);
    EXPECT_EQ(fs::exists(la), mosso);
    EXPECT_EQ(leggi(mosso ? la : qui), dati(i));
    if (mosso) {
      EXPECT_EQ(con_riga.count(nome(i)), 1u);
    }
  }
  for (const auto& f : elenco(d->path())) EXPECT_EQ(f.find(".kivora-part"), std::string::npos) << f;
}

// 250 files fail: all are counted, the first 200 listed, and the run goes on.
// Files whose names leave no room for the partial file's suffix are placed all
// the same, small (a partial file without a name) and large (a shorter
// partial name of their own).
TEST(Organizza, FileCheFallisconoEErroriLimitati) {
  CartellaTemp t;
  const std::string lungo_grande = "a" + std::string(249, 'n') + ".jpg";  // no room for the suffix
  const std::string lungo = "c" + std::string(249, 'n') + ".jpg";
  const std::string grande(std::size_t{2} << 20, 'g');
  scrivi(t / "s" / lungo, "long");
  scrivi(t / "s" / lungo_grande, grande);
  for (int i = 0; i < 250; ++i) {
    fs::create_directories(t / "s/b");
    fs::create_symlink(t / "nowhere", t / "s/b" / (std::to_string(1000 + i) + ".jpg"));
  }
  scrivi(t / "s/c.jpg", "fine");
  const Esito e = organizza({t / "s"}, t / "out", copia());
  EXPECT_EQ(e.totale, 253u);
  EXPECT_EQ(e.conta["errori"], 250u);
  EXPECT_EQ(e.conta["ok"], 3u);
  ASSERT_EQ(e.errori.size(), MASSIMO_ERRORI);
  EXPECT_EQ(e.errori[0].first, (t / "s/b/1000.jpg").string());
  EXPECT_EQ(e.errori[1].first, (t / "s/b/1001.jpg").string());
  EXPECT_EQ(elenco(t / "out"),
            (std::vector<std::string>{"Unknown date/" + lungo_grande, "Unknown date/c.jpg",
                                      "Unknown date/" + lungo, std::string(FILE_REGISTRO),
                                      std::string(FILE_RESOCONTO)}));
  EXPECT_EQ(leggi(t / "out/Unknown date" / lungo), "long");
  EXPECT_EQ(leggi(t / "out/Unknown date" / lungo_grande), grande);
}

// A file standing where a file's date folder should be fails that file, in
// the preview as in the run, after its date, place and space were counted.
TEST(Organizza, CartellaImpossibileContaIPassiRaggiunti) {
  CartellaTemp t;
  scrivi(t / "cities.csv",
         "lat,lon,name,admin1,population,country\n-8.5069,115.2625,Ubud,02,1000,ID\n");
  Luoghi luoghi(t / "cities.csv", "citta");
  scrivi(t / "s/IMG_20200101.jpg", "12345");
  scrivi(t / "s/IMG_20210101.jpg", "678");
  scrivi(t / "out/2020", "a file, not a folder");
  for (const bool vera : {false, true}) {
    SCOPED_TRACE(vera ? "run" : "preview");
    const Esito e =
        organizza({t / "s"}, t / "out", {.sposta = false, .simulazione = !vera, .luoghi = &luoghi});
    EXPECT_EQ(e.conta["errori"], 1u);
    EXPECT_EQ(e.conta["data_nome"], 2u);
    EXPECT_EQ(e.conta["senza_luogo"], 2u);
    EXPECT_EQ(e.conta["byte_spazio"], 8u) << "both files reached the space they need";
    EXPECT_EQ(e.conta["ok"], 1u);
    ASSERT_EQ(e.errori.size(), 1u);
    EXPECT_EQ(e.errori[0].first, (t / "s/IMG_20200101.jpg").string());
  }
}

// Reports: "scan" first, then the first and the last file at least, the last
// even when that file is a duplicate.
TEST(Organizza, Avanzamento) {
  CartellaTemp t;
  scrivi(t / "s/a.jpg", "same");
  scrivi(t / "s/b.jpg", "other");
  scrivi(t / "s/c.jpg", "same");
  using Rapporto = std::tuple<std::string, std::size_t, std::size_t>;
  std::vector<Rapporto> rapporti;
  Opzioni o = copia();
  o.progress = [&](std::string_view fase, std::size_t fatti, std::size_t totale) {
    rapporti.emplace_back(std::string(fase), fatti, totale);
  };
  const Esito e = organizza({t / "s"}, t / "out", o);
  EXPECT_EQ(e.conta["doppioni"], 1u);
  ASSERT_GE(rapporti.size(), 3u);
  EXPECT_EQ(rapporti.front(), Rapporto("scan", 0, 0));
  EXPECT_EQ(rapporti[1], Rapporto("work", 1, 3));
  EXPECT_EQ(rapporti.back(), Rapporto("work", 3, 3));

  // Again, now that the destination holds files: its indexing is a phase of
  // its own, then the listing goes on as "scan".
  rapporti.clear();
  organizza({t / "s"}, t / "out", o);
  ASSERT_GE(rapporti.size(), 4u);
  EXPECT_EQ(rapporti[0], Rapporto("scan", 0, 0));
  EXPECT_EQ(rapporti[1], Rapporto("destinazione", 0, 0));
  EXPECT_EQ(rapporti[2], Rapporto("scan", 0, 0));
  EXPECT_EQ(rapporti[3], Rapporto("work", 1, 3));
}

TEST(Organizza, StopPrimaDelPrimoFile) {
  CartellaTemp t;
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) scrivi(t / "s" / f, f);
  std::atomic<bool> stop = true;
  Opzioni o = copia();
  o.stop = &stop;
  const Esito e = organizza({t / "s"}, t / "out", o);
  EXPECT_TRUE(e.interrotto);
  EXPECT_EQ(e.totale, 3u);
  EXPECT_EQ(e.esaminati, 0u);
  EXPECT_FALSE(e.conta.ha("ok"));
  EXPECT_EQ(elenco(t / "out"),
            (std::vector<std::string>{std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  EXPECT_TRUE(righe(t / "out").empty());
}

// Stop pressed while the first file is reported ends the run before the next
// file, in every mode, although a real run places files in batches; the file
// taken in hand is placed, logged and counted.
TEST(Organizza, StopDuranteLaCorsa) {
  struct Caso {
    const char* nome;
    Opzioni opzioni;
  } casi[] = {{"preview", anteprima()}, {"copy", copia()}, {"move", sposta()}};
  for (auto& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    // Each file of its own size, so that none waits for the one before it.
    for (std::size_t n = 0; n < 30; ++n)
      scrivi(t / "s" / (std::to_string(100 + n) + ".jpg"),
             std::string(5 + n, static_cast<char>('A' + n)));
    std::atomic<bool> stop = false;
    c.opzioni.stop = &stop;
    c.opzioni.progress = [&](std::string_view fase, std::size_t, std::size_t) {
      if (fase == "work") stop = true;
    };
    const fs::path out = t / "out" / c.nome;
    const Esito e = organizza({t / "s"}, out, c.opzioni);
    EXPECT_TRUE(e.interrotto);
    EXPECT_EQ(e.esaminati, 1u);
    EXPECT_EQ(e.conta["ok"], 1u);
    if (!c.opzioni.simulazione) {
      EXPECT_EQ(righe(out).size(), e.esaminati);
      EXPECT_EQ(elenco(out).size(), e.esaminati + 2);  // and the log and the report
    }
  }
}

// A failure of the progress callback escapes the run; the copies under way
// are dropped whole and the log is closed.
TEST(Organizza, IlRichiamoCheFallisceEsceDallaCorsa) {
  CartellaTemp t;
  for (std::size_t n = 0; n < 20; ++n)
    scrivi(t / "s" / (std::to_string(100 + n) + ".jpg"), std::string(n + 1, 'x'));
  Opzioni o = copia();
  o.progress = [](std::string_view fase, std::size_t, std::size_t) {
    if (fase == "work") throw std::runtime_error("the window went away");
  };
  EXPECT_THROW(organizza({t / "s"}, t / "out", o), std::runtime_error);
  const auto rimasti = elenco(t / "out");
  for (const auto& f : rimasti) EXPECT_EQ(f.find(".kivora-part"), std::string::npos) << f;
  EXPECT_EQ(rimasti.size(), righe(t / "out").size() + 1) << "every placed file is logged";
}

// Leftover partial files go only when a real run has media to place; the
// index of the destination counts pipes too, and never matches them.
TEST(Organizza, LaCorsaVeraTogliGliAvanziDiCopie) {
  CartellaTemp t;
  fs::create_directories(t / "s");
  fs::create_directories(t / "vuota");
  scrivi(t / "out/2020/01 - January/x.jpg.kivora-part", "killed half way");
  scrivi(t / "out/2020/01 - January/x.jpg", "kept");
  ASSERT_EQ(mkfifo((t / "out/pipe.jpg").c_str(), 0644), 0);
  organizza({t / "vuota"}, t / "out", copia());
  organizza({t / "s"}, t / "out", anteprima());
  EXPECT_TRUE(fs::exists(t / "out/2020/01 - January/x.jpg.kivora-part"));

  scrivi(t / "s/a.jpg", "a");
  const Esito e = organizza({t / "s"}, t / "out", copia());
  EXPECT_EQ(e.conta["gia_presenti"], 2u);
  EXPECT_EQ(elenco(t / "out"),
            (std::vector<std::string>{"2020/01 - January/x.jpg", "Unknown date/a.jpg",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
}

}  // namespace
}  // namespace kivora
