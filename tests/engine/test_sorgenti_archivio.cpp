// Archives as sources, through the real `kivora-engine` and `organizza`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kivora/organizza.hpp"
#include "kivora/sorgenti_archivio.hpp"
#include "support.hpp"
#include "support_archivio.hpp"

namespace kivora {
namespace {

using prova::jpeg_del_2008;

using prova::CartellaTemp;
using prova::scrivi_archivio;
using prova::VoceArchivio;

std::string sidecar(long long timestamp) {
  return R"({"photoTakenTime":{"timestamp":")" + std::to_string(timestamp) + R"("}})";
}

std::string casuale(std::size_t n, unsigned seme) {
  std::mt19937 g(seme);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// What the engine printed, without the seconds it took and with `via`
// (where the sources lay) written as "<sources>".
std::string senza_tempi(const std::string& testo, const std::string& via) {
  const std::size_t inizio = testo.find("\n{") + 1;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(testo.substr(inizio));
  j.erase("secondi");
  j.erase("resoconto");  // in each destination
  std::string r = testo.substr(0, inizio) + j.dump(1);
  for (std::size_t k; (k = r.find(via)) != std::string::npos;)
    r.replace(k, via.size(), "<sources>");
  return r;
}

// A two-part export, as the parts would be extracted: the first part stores
// its members in reverse order, so members wait while others are read.
struct Esportazione {
  std::vector<VoceArchivio> prima;
  std::vector<VoceArchivio> seconda;
};

Esportazione esportazione() {
  const std::string grande = casuale(700'000, 1);
  std::string quasi = grande;  // same size, same ends, one byte apart in the middle
  quasi[350'000] ^= 1;
  const std::string g = "Takeout/Google Foto/";
  Esportazione e;
  e.prima = {
      {g + "Viaggio/IMG_0001.jpg", jpeg_del_2008("a")},  // its sidecar is in the other part
      {g + "Viaggio/IMG_0002.jpg", jpeg_del_2008("b")},  // dated by its own EXIF
      {g + "Viaggio/IMG_0003.jpg", "twin"},              // a twin in the other part
      {g + "Viaggio/IMG_0003.jpg.json", sidecar(1563192000)},
      {g + "Viaggio/CLIP", std::string("\0\0\0\x14"
                                       "ftypqt  ",
                                       12) +
                               "movie"},
      {g + "Viaggio/notes.txt", "not a photo"},
      {g + ".thumbs/IMG_0009.jpg", "hidden"},
      {g + "Grandi/VID_1.mp4", grande},
      {g + "Grandi/VID_2.mp4", quasi},
      {g + "Vuota/", "", TipoMembro::cartella},
      {"Takeout/archive_browser.html", "<html>"},
  };
  std::reverse(e.prima.begin(), e.prima.end());
  e.seconda = {
      {g + "Viaggio/IMG_0001.jpg.supplemental-metadata.json", sidecar(1600171200)},
      {g + "Album/IMG_0003.jpg", "twin"},
      {g + "Album/IMG_0002.jpg", jpeg_del_2008("c")},  // same folder and name as IMG_0002
      {g + "Album/PRE.jpg", "already there"},
      {g + "Grandi/VID_1(1).mp4", grande},
      {g + "Album/IMG_0003.jpg", "twin"},  // stored twice: the later one stands
  };
  return e;
}

void estrai(const std::vector<VoceArchivio>& voci, const fs::path& cartella) {
  for (const VoceArchivio& v : voci) {
    if (v.tipo == TipoMembro::cartella) {
      fs::create_directories(cartella / v.nome);
    } else {
      prova::scrivi(cartella / v.nome, v.contenuto);
    }
  }
}

TEST(SorgentiArchivio, AnExportInPartsGivesWhatItsExtractedPartsGive) {
  CartellaTemp t;
  const Esportazione e = esportazione();
  const fs::path cartelle = t / "cartelle", archivi = t / "archivi";
  estrai(e.prima, cartelle / "takeout-001");
  estrai(e.seconda, cartelle / "takeout-002");
  fs::create_directories(archivi);
  scrivi_archivio(archivi / "takeout-001.zip", e.prima);
  scrivi_archivio(archivi / "takeout-002.tgz", e.seconda);

  for (const bool anteprima : {true, false}) {
    SCOPED_TRACE(anteprima ? "preview" : "real run");
    const std::string giro = anteprima ? "preview" : "real";
    std::vector<std::string> uscite;
    for (const auto& [via, parti] :
         {std::pair(cartelle, std::vector<std::string>{"takeout-001", "takeout-002"}),
          std::pair(archivi, std::vector<std::string>{"takeout-001.zip", "takeout-002.tgz"})}) {
      const fs::path dest = t / ("dest-" + giro + "-" + via.filename().string());
      prova::scrivi(dest / "old/PRE.jpg", "already there");
      std::vector<std::string> argomenti;
      for (const std::string& p : parti) {
        argomenti.push_back("--source");
        argomenti.push_back((via / p).string());
      }
      argomenti.insert(argomenti.end(), {"--dest", dest.string(), "--no-place"});
      if (anteprima) argomenti.push_back("--preview");
      const auto r = prova::esegui(prova::motore(), argomenti);
      ASSERT_EQ(r.stato, 0) << r.out << r.err;
      uscite.push_back(senza_tempi(r.out, via.string()));
      if (anteprima) {
        EXPECT_EQ(prova::elenco(dest), std::vector<std::string>{"old/PRE.jpg"});
      }
    }
    EXPECT_EQ(uscite[0], uscite[1]);
    const nlohmann::json j = nlohmann::json::parse(uscite[1].substr(uscite[1].find('{')));
    EXPECT_EQ(j["totale"], 10);
    EXPECT_EQ(j["conta"]["doppioni"], 3) << uscite[1];  // IMG_0003, VID_1(1), PRE
    EXPECT_EQ(j["conta"]["data_json"], 2);
    EXPECT_EQ(j["conta"]["data_metadati"], 2);
    EXPECT_EQ(j["errori"], nlohmann::json::array());
  }

  // The same tree, byte for byte, and rows that differ only in the sources' place.
  const fs::path da_cartelle = t / "dest-real-cartelle", da_archivi = t / "dest-real-archivi";
  const std::vector<std::string> albero = prova::elenco(da_archivi);
  EXPECT_EQ(albero, prova::elenco(da_cartelle));
  EXPECT_EQ(albero,
            (std::vector<std::string>{
                "2008/10 - October/IMG_0002.jpg", "2008/10 - October/IMG_0002_1.jpg",
                "2019/07 - July/IMG_0003.jpg", "2020/09 - September/IMG_0001.jpg",
                "Unknown date/CLIP.MOV", "Unknown date/VID_1.mp4", "Unknown date/VID_2.mp4",
                "_kivora_albums.csv", "_kivora_log.csv", "_kivora_report.csv", "old/PRE.jpg"}));
  for (const std::string& f : albero) {
    if (f == "_kivora_log.csv" || f == "_kivora_report.csv") continue;
    EXPECT_EQ(prova::leggi(da_archivi / f), prova::leggi(da_cartelle / f)) << f;
  }
  auto righe = [&](const fs::path& dest, const fs::path& via, bool resoconto = false) {
    std::string log = prova::leggi(dest / (resoconto ? "_kivora_report.csv" : "_kivora_log.csv"));
    std::string r;
    const std::size_t tempo = resoconto ? 0 : 19;
    for (std::size_t a = log.find('\n') + 1; a < log.size();) {
      std::size_t b = log.find('\n', a);
      r += log.substr(a + tempo, b - a - tempo) + "\n";  // without the time
      a = b + 1;
    }
    for (const std::string& s : {via.string(), da_cartelle.string(), da_archivi.string()}) {
      for (std::size_t k; (k = r.find(s)) != std::string::npos;) r.replace(k, s.size(), "<>");
    }
    return r;
  };
  EXPECT_EQ(righe(da_archivi, archivi), righe(da_cartelle, cartelle));
  // Every file of the parts, extracted or not, with the same outcome.
  EXPECT_EQ(righe(da_archivi, archivi, true), righe(da_cartelle, cartelle, true));
}

TEST(SorgentiArchivio, HostileMembersFailOneByOneAndNothingLeavesTheDestination) {
  CartellaTemp t;
  scrivi_archivio(t / "ostile.tar",
                  {{"../../fuori.jpg", "climbs"},
                   {"/assoluto.jpg", "absolute"},
                   {"dentro/link.jpg", "", TipoMembro::collegamento, "/etc/passwd"},
                   {"dentro/rigido.jpg", "", TipoMembro::collegamento, "dentro/buono.jpg", true},
                   {"dentro/buono.jpg", jpeg_del_2008("ok")}});
  scrivi_archivio(t / "segreto.zip", {{"secret.jpg", "secret data"}, {"aperto.jpg", "open"}},
                  "zip:encryption=zipcrypt", "password");
  const std::string buono = casuale(300'000, 3);
  scrivi_archivio(t / "tronco.tgz", {{"a.jpg", "first"}, {"b.jpg", buono}, {"c.jpg", buono + "c"}});
  const std::string tgz = prova::leggi(t / "tronco.tgz");
  prova::scrivi(t / "tronco.tgz", tgz.substr(0, tgz.size() * 3 / 4));

  const fs::path dest = t / "out" / "dest";
  Opzioni o;
  o.simulazione = false;
  const Esito r = organizza({t / "ostile.tar", t / "segreto.zip", t / "tronco.tgz"}, dest, o);
  EXPECT_EQ(r.conta["ok"], 3u);  // buono.jpg, and a.jpg and b.jpg before the damage
  std::vector<std::string> errori;
  for (const auto& [file, testo] : r.errori) errori.push_back(file + " | " + testo);
  const std::string a = (t / "ostile.tar").string(), z = (t / "segreto.zip").string();
  EXPECT_EQ(errori.size(), 8u) << ::testing::PrintToString(errori);
  const std::vector<std::string> attesi = {
      a + "/../../fuori.jpg | the archive member's name leads outside the archive: ../../fuori.jpg",
      a + "//assoluto.jpg | the archive member has an absolute path: /assoluto.jpg",
      a + "/dentro/link.jpg | the archive member is a link: dentro/link.jpg",
      a + "/dentro/rigido.jpg | the archive member is a link: dentro/rigido.jpg",
      z + "/secret.jpg | the archive member is encrypted: secret.jpg",
      z + "/aperto.jpg | the archive member is encrypted: aperto.jpg",
  };
  for (const std::string& atteso : attesi) {
    EXPECT_NE(std::find(errori.begin(), errori.end(), atteso), errori.end()) << atteso;
  }
  // The truncated archive is named, and so is the member cut short.
  const std::string tronco = (t / "tronco.tgz").string();
  for (const std::string& inizio :
       {tronco + " | the archive '" + tronco + "' is damaged",
        (t / "tronco").string() + "/c.jpg | cannot read the archive member 'c.jpg' of '" + tronco +
            "'"}) {
    EXPECT_TRUE(std::any_of(errori.begin(), errori.end(), [&](const std::string& e) {
      return e.starts_with(inizio);
    })) << inizio;
  }
  EXPECT_EQ(prova::elenco(t / "out"),
            (std::vector<std::string>{"dest/2008/10 - October/buono.jpg", "dest/Unknown date/a.jpg",
                                      "dest/Unknown date/b.jpg", "dest/_kivora_log.csv",
                                      "dest/_kivora_report.csv"}));
  EXPECT_FALSE(fs::exists(t / "fuori.jpg"));
  EXPECT_FALSE(fs::exists("/assoluto.jpg"));
}

TEST(SorgentiArchivio, AFullDiskEndsTheRunWithTheMembersBeforeItPlaced) {
  auto disco = prova::DiscoTemp::monta(1 << 20);
  if (!disco) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  CartellaTemp t;
  // Stored out of order, so that the large member waits as a partial file
  // while the one listed before it is read.
  scrivi_archivio(t / "parte.tgz", {{"c.jpg", casuale(2'000'000, 5)},
                                    {"a.jpg", "first"},
                                    {"b.jpg", "second"},
                                    {"d.jpg", "after"}});
  Opzioni o;
  o.simulazione = false;
  const Esito r = organizza({t / "parte.tgz"}, disco->path() / "dest", o);
  EXPECT_TRUE(r.interrotto);
  EXPECT_EQ(r.conta["disco_pieno"], 1u);
  EXPECT_EQ(r.esaminati, 2u);
  EXPECT_EQ(prova::elenco(disco->path()),
            (std::vector<std::string>{"dest/Unknown date/a.jpg", "dest/Unknown date/b.jpg",
                                      "dest/_kivora_log.csv", "dest/_kivora_report.csv"}));
}

TEST(SorgentiArchivio, RequestsThatCannotRunAreRefusedBeforeAnythingIsRead) {
  CartellaTemp t;
  scrivi_archivio(t / "parte.zip", {{"a.jpg", "a"}});
  fs::create_directories(t / "parte");
  fs::create_directories(t / "altro");
  struct Caso {
    const char* nome;
    std::vector<fs::path> sorgenti;
    fs::path dest;
    bool sposta;
    std::string messaggio;
  };
  const std::vector<Caso> casi = {
      {"move",
       {t / "parte.zip"},
       t / "d",
       true,
       "Files cannot be moved out of an archive (parte.zip): copy them instead."},
      {"missing",
       {t / "manca.tgz"},
       t / "d",
       false,
       "Archive not found: " + (t / "manca.tgz").string()},
      {"its own folder as destination",
       {t / "parte.zip"},
       t / "parte",
       false,
       "The destination must be a different folder from the ones to organize."},
      {"destination around it",
       {t / "parte.zip"},
       t.path(),
       false,
       "The destination cannot contain a folder to organize (parte): choose a destination next "
       "to it instead."},
      {"a folder around it that holds its folder",
       {t.path(), t / "parte.zip"},
       t / "d",
       false,
       "The archive parte.zip stands for a folder that another source also covers: give only one "
       "of them."},
      {"its folder given too",
       {t / "parte", t / "parte.zip"},
       t / "d",
       false,
       "The archive parte.zip stands for a folder that another source also covers: give only one "
       "of them."},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    Opzioni o;
    o.simulazione = false;
    o.sposta = c.sposta;
    try {
      organizza(c.sorgenti, c.dest, o);
      ADD_FAILURE() << "accepted";
    } catch (const KivoraError& e) {
      EXPECT_EQ(std::string(e.what()), c.messaggio);
    }
    EXPECT_FALSE(fs::exists(t / "d"));
  }
  // A folder around an archive, with nothing where the archive's folder would be.
  fs::create_directories(t / "altro");
  scrivi_archivio(t / "altro/x.zip", {{"b.jpg", "b"}});
  prova::scrivi(t / "altro/c.jpg", "c");
  const Esito r = organizza({t / "altro", t / "altro/x.zip"}, t / "d", {.luoghi = nullptr});
  EXPECT_EQ(r.conta["ok"], 2u);
}

}  // namespace
}  // namespace kivora
