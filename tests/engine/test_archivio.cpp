#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "kivora/archivio.hpp"
#include "support.hpp"
#include "support_archivio.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;

using Voce = prova::VoceArchivio;
using prova::scrivi_archivio;

std::string casuale(std::size_t n, unsigned seme) {
  std::mt19937 g(seme);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// Every entry under `cartella`, files and folders, relative to it.
std::vector<std::string> tutto(const fs::path& cartella) {
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(cartella)) {
    r.push_back(fs::relative(e.path(), cartella).string());
  }
  std::sort(r.begin(), r.end());
  return r;
}

TEST(Archivio, NameKindAndNameWithoutEnding) {
  struct Caso {
    const char* nome;
    TipoArchivio tipo;
    const char* senza;
  } casi[] = {
      {"takeout-001.zip", TipoArchivio::zip, "takeout-001"},
      {"Takeout-002.TGZ", TipoArchivio::tgz, "Takeout-002"},
      {"takeout.part3.tar.gz", TipoArchivio::tgz, "takeout.part3"},
      {"x.tar", TipoArchivio::tar, "x"},
      {"photo.jpg", TipoArchivio::nessuno, "photo.jpg"},
      {"notes.gz", TipoArchivio::nessuno, "notes.gz"},
      {"Takeout", TipoArchivio::nessuno, "Takeout"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(tipo_archivio(fs::path("/x") / c.nome), c.tipo);
    EXPECT_EQ(nome_archivio(fs::path("/x") / c.nome), c.senza);
  }
}

TEST(Archivio, ListsNamesSizesAndKindsInEveryFormat) {
  CartellaTemp t;
  const std::vector<Voce> voci = {
      {"Takeout/", "", TipoMembro::cartella},
      {"Takeout/Google Photos/Album/IMG_1.jpg", std::string(1000, 'a')},
      {"./Takeout/Google Photos/Album/IMG_1.jpg.json", "{}"},
      {"Takeout/Google Photos/Élan été.mp4", ""},
  };
  for (const char* nome : {"a.zip", "a.tar", "a.tgz", "a.tar.gz"}) {
    SCOPED_TRACE(nome);
    scrivi_archivio(t / nome, voci);
    const std::vector<Membro> m = elenca_archivio(t / nome);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].tipo, TipoMembro::cartella);
    EXPECT_EQ(m[0].relativo, "Takeout");
    EXPECT_EQ(m[1].tipo, TipoMembro::file);
    EXPECT_EQ(m[1].relativo, "Takeout/Google Photos/Album/IMG_1.jpg");
    EXPECT_EQ(m[1].dimensione, 1000u);
    EXPECT_EQ(m[2].relativo, "Takeout/Google Photos/Album/IMG_1.jpg.json");
    EXPECT_EQ(m[3].relativo, "Takeout/Google Photos/Élan été.mp4");
    EXPECT_EQ(m[3].dimensione, 0u);
    for (const Membro& x : m) EXPECT_EQ(x.problema, "") << x.nome;
    ASSERT_TRUE(m[1].modificato);
    EXPECT_EQ(m[1].modificato->tv_sec, 1'600'000'000);
  }
}

TEST(Archivio, StreamsAMemberWithTheIndexsDigestsAndItsTime) {
  CartellaTemp t;
  // Around the digests' window sizes: whole, exactly two windows, one byte
  // more (first and last window only), and several megabytes.
  const std::vector<std::size_t> dimensioni = {
      0, 1, BLOCCO_VELOCE, 2 * BLOCCO_VELOCE, 2 * BLOCCO_VELOCE + 1, 3'000'017};
  std::vector<Voce> voci;
  for (std::size_t i = 0; i < dimensioni.size(); ++i) {
    voci.push_back(
        {"d/" + std::to_string(i) + ".jpg", casuale(dimensioni[i], static_cast<unsigned>(i))});
  }
  for (const char* nome : {"b.zip", "b.tgz"}) {
    SCOPED_TRACE(nome);
    scrivi_archivio(t / nome, voci);
    const fs::path dest = t / (std::string(nome) + "-dest");
    fs::create_directories(dest / "2020");
    Archivio a(t / nome);
    for (const Voce& v : voci) {
      SCOPED_TRACE(v.nome);
      const std::optional<Membro> m = a.prossimo();
      ASSERT_TRUE(m);
      MembroEstratto e = a.estrai(*m, dest);
      EXPECT_EQ(e.percorso(), dest / (m->relativo.filename().string() + ".kivora-part"));
      EXPECT_EQ(e.dimensione(), v.contenuto.size());
      EXPECT_EQ(prova::leggi(e.percorso()), v.contenuto);
      EXPECT_EQ(e.rapida(), impronta_rapida(e.percorso(), v.contenuto.size()));
      const Impronta completa = v.contenuto.size() <= 2 * BLOCCO_VELOCE
                                    ? impronta_rapida(e.percorso(), v.contenuto.size())
                                    : impronta_intera(e.percorso());
      EXPECT_EQ(e.completa(), completa);
      const fs::path finale = dest / "2020" / m->relativo.filename();
      e.colloca(finale);
      EXPECT_EQ(prova::leggi(finale), v.contenuto);
      struct stat st;
      ASSERT_EQ(stat(finale.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    }
    EXPECT_FALSE(a.prossimo());
    EXPECT_EQ(prova::elenco(dest).size(), voci.size());  // no partial file left
  }
}

TEST(Archivio, APartialFileGoesUnlessPlacedAndNeverReplacesAFile) {
  CartellaTemp t;
  scrivi_archivio(t / "c.zip", {{"x/IMG_1.jpg", "new"}, {"x/IMG_2.jpg", "two"}});
  fs::create_directories(t / "dest");
  prova::scrivi(t / "dest/IMG_1.jpg", "old");
  Archivio a(t / "c.zip");
  {
    MembroEstratto e = a.estrai(*a.prossimo(), t / "dest");
    try {
      e.colloca(t / "dest/IMG_1.jpg");
      FAIL() << "replaced a file";
    } catch (const std::system_error& err) {
      EXPECT_EQ(err.code().value(), EEXIST);
    }
  }
  {
    MembroEstratto e = a.estrai(*a.prossimo(), t / "dest");
    EXPECT_TRUE(fs::exists(e.percorso()));
  }  // dropped without a place, as when the content turns out a duplicate
  EXPECT_EQ(tutto(t / "dest"), std::vector<std::string>{"IMG_1.jpg"});
  EXPECT_EQ(prova::leggi(t / "dest/IMG_1.jpg"), "old");
}

// A file standing at a member's partial name may be another copy's, in
// flight: the member takes a name of its own, and a failure to place it
// removes only that name.
TEST(Archivio, AFileAtTheMembersPartialNameIsLeftAlone) {
  CartellaTemp t;
  scrivi_archivio(t / "p.zip", {{"x/IMG_1.jpg", "new"}, {"x/IMG_2.jpg", "two"}});
  fs::create_directories(t / "dest");
  prova::scrivi(t / "dest/IMG_1.jpg.kivora-part", "another's");
  prova::scrivi(t / "dest/IMG_2.jpg", "old");
  Archivio a(t / "p.zip");
  {
    MembroEstratto e = a.estrai(*a.prossimo(), t / "dest");
    EXPECT_NE(e.percorso(), t / "dest/IMG_1.jpg.kivora-part");
    e.chiudi();
    e.colloca(t / "dest/IMG_1.jpg");
  }
  {
    MembroEstratto e = a.estrai(*a.prossimo(), t / "dest");
    EXPECT_THROW(e.colloca(t / "dest/IMG_2.jpg"), std::system_error);
  }
  EXPECT_EQ(tutto(t / "dest"),
            (std::vector<std::string>{"IMG_1.jpg", "IMG_1.jpg.kivora-part", "IMG_2.jpg"}));
  EXPECT_EQ(prova::leggi(t / "dest/IMG_1.jpg"), "new");
  EXPECT_EQ(prova::leggi(t / "dest/IMG_1.jpg.kivora-part"), "another's");
  EXPECT_EQ(prova::leggi(t / "dest/IMG_2.jpg"), "old");
}

TEST(Archivio, ReadsSmallMembersUnderTheCapAndGoesOn) {
  CartellaTemp t;
  scrivi_archivio(
      t / "s.tgz",
      {{"a.json", R"({"x":1})"}, {"big.json", std::string(5000, ' ')}, {"after.jpg", "jpg"}});
  Archivio a(t / "s.tgz");
  a.prossimo();
  EXPECT_EQ(a.leggi_piccolo(4096), R"({"x":1})");
  a.prossimo();
  EXPECT_EQ(a.leggi_piccolo(4096), std::nullopt);
  const auto ultimo = a.prossimo();
  ASSERT_TRUE(ultimo);
  EXPECT_EQ(ultimo->relativo, "after.jpg");
  EXPECT_EQ(a.leggi_piccolo(4096), "jpg");
  EXPECT_FALSE(a.prossimo());
}

TEST(Archivio, HostileMembersAreReportedAndNeverWritten) {
  struct Caso {
    const char* archivio;
    Voce voce;
  } casi[] = {
      {"climb.tar", {"../evil.jpg", "x"}},
      {"climb-deep.zip", {"a/b/../../../evil.jpg", "x"}},
      {"absolute.tgz", {"/tmp/evil.jpg", "x"}},
      {"symlink.tar", {"link.jpg", "", TipoMembro::collegamento, "/etc/passwd"}},
      {"hardlink.tar", {"hard.jpg", "", TipoMembro::collegamento, "/etc/passwd", true}},
      {"symlink.zip", {"link.jpg", "", TipoMembro::collegamento, "../../x.jpg"}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.archivio);
    CartellaTemp t;
    const fs::path dentro = t / "box/in/dest";
    fs::create_directories(dentro);
    scrivi_archivio(t / "box" / c.archivio, {c.voce, {"ok.jpg", "fine"}});
    Archivio a(t / "box" / c.archivio);
    const std::optional<Membro> m = a.prossimo();
    ASSERT_TRUE(m);
    EXPECT_NE(m->problema, "");
    EXPECT_TRUE(m->relativo.empty());
    EXPECT_THROW(a.estrai(*m, dentro), std::system_error);
    // The archive goes on after a refused member.
    const std::optional<Membro> ok = a.prossimo();
    ASSERT_TRUE(ok);
    a.estrai(*ok, dentro).colloca(dentro / "ok.jpg");
    std::vector<std::string> atteso = {c.archivio, "in", "in/dest", "in/dest/ok.jpg"};
    std::sort(atteso.begin(), atteso.end());
    EXPECT_EQ(tutto(t / "box"), atteso);
  }
}

TEST(Archivio, AnEncryptedMemberIsReportedAndNotRead) {
  CartellaTemp t;
  scrivi_archivio(t / "e.zip", {{"secret.jpg", "secret data"}}, "zip:encryption=zipcrypt",
                  "password");
  Archivio a(t / "e.zip");
  const std::optional<Membro> m = a.prossimo();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->cifrato);
  EXPECT_NE(m->problema.find("encrypted"), std::string::npos);
  fs::create_directories(t / "dest");
  EXPECT_THROW(a.estrai(*m, t / "dest"), std::system_error);
  EXPECT_TRUE(fs::is_empty(t / "dest"));
}

// Overwrites the 32-bit little-endian value at every offset of `bytes` that
// holds `da` with `a`.
void sostituisci_u32(std::string& bytes, std::uint32_t da, std::uint32_t a) {
  const std::string vecchio{static_cast<char>(da), static_cast<char>(da >> 8),
                            static_cast<char>(da >> 16), static_cast<char>(da >> 24)};
  const std::string nuovo{static_cast<char>(a), static_cast<char>(a >> 8),
                          static_cast<char>(a >> 16), static_cast<char>(a >> 24)};
  for (auto p = bytes.find(vecchio); p != std::string::npos; p = bytes.find(vecchio, p + 4)) {
    bytes.replace(p, 4, nuovo);
  }
}

TEST(Archivio, LyingDamagedOrTruncatedArchivesFailCleanly) {
  CartellaTemp t;
  const std::string dati = casuale(300'000, 7);
  const std::string zeri(20'000'000, '\0');
  scrivi_archivio(t / "good.zip", {{"a.jpg", dati}});
  scrivi_archivio(t / "good.tgz", {{"a.jpg", dati}});
  scrivi_archivio(t / "bomb.zip", {{"a.jpg", zeri}});
  const std::string zip = prova::leggi(t / "good.zip");
  const std::string tgz = prova::leggi(t / "good.tgz");

  struct Caso {
    const char* nome;
    std::string bytes;
  };
  std::vector<Caso> casi;
  {
    // A compressed member that claims to be small: a bomb must stop at the
    // size it claimed.
    std::string b = prova::leggi(t / "bomb.zip");
    sostituisci_u32(b, 20'000'000, 1000);
    casi.push_back({"bomb.zip", b});
  }
  {
    std::string b = zip;
    sostituisci_u32(b, 300'000, 400'000);
    casi.push_back({"claims-more.zip", b});
  }
  {
    std::string b = zip;
    b[b.size() / 2] ^= 0x55;
    b[b.size() / 2 + 1] ^= 0x55;
    casi.push_back({"damaged.zip", b});
  }
  casi.push_back({"truncated.zip", zip.substr(0, zip.size() / 2)});
  casi.push_back({"truncated.tgz", tgz.substr(0, tgz.size() / 2)});
  {
    std::string b = tgz;
    b[b.size() / 2] ^= 0x55;
    casi.push_back({"damaged.tgz", b});
  }
  casi.push_back({"empty.zip", ""});
  casi.push_back({"text.tgz", "this is not an archive"});

  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path dest = t / (std::string(c.nome) + "-dest");
    fs::create_directories(dest);
    prova::scrivi(t / c.nome, c.bytes);
    bool fallito = false;
    try {
      Archivio a(t / c.nome);
      while (const auto m = a.prossimo()) {
        if (m->tipo != TipoMembro::file || !m->problema.empty()) continue;
        try {
          a.estrai(*m, dest).colloca(dest / m->relativo.filename());
        } catch (const std::system_error& e) {
          fallito = true;
          EXPECT_NE(std::string(e.what()), "");
        }
      }
    } catch (const std::system_error& e) {
      fallito = true;
      EXPECT_NE(std::string(e.what()).find(c.nome), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fallito);
    EXPECT_TRUE(fs::is_empty(dest)) << prova::elenco(dest).front();
  }
}

TEST(Archivio, AMissingArchiveNamesItself) {
  CartellaTemp t;
  try {
    Archivio a(t / "missing.zip");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing.zip"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivora
