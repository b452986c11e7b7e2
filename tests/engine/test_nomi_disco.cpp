#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kivora/nomi_disco.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;

// Two names have one key exactly when the disk would take them for one; the
// pairs were worked out by hand from Unicode's case folding and composition.
TEST(Piegatura, UnaChiavePerINomiCheIlDiscoConfonde) {
  const Piegatura non_chiesto;
  const Piegatura esatta(false, false);
  const Piegatura maiuscole(true, false);
  const Piegatura normalizza(false, true);
  const Piegatura entrambe(true, true);
  struct Caso {
    const char* nome;
    const Piegatura& piega;
    std::string a, b;
    bool stessa;
  } casi[] = {
      {"ASCII case, for a disk not asked", non_chiesto, "D/IMG_0001.JPG", "d/img_0001.jpg", true},
      {"accented case, for a disk not asked", non_chiesto, "\xC3\x89t\xC3\xA9.jpg",
       "\xC3\xA9t\xC3\xA9.jpg", false},
      {"ASCII case on a disk that keeps it", esatta, "IMG_0001.JPG", "img_0001.jpg", false},
      {"ASCII case on a normalizing disk", Piegatura(false, true), "IMG.jpg", "img.jpg", false},
      {"accented case", maiuscole, "\xC3\x89t\xC3\xA9.jpg", "\xC3\xA9T\xC3\xA9.jpg", true},
      {"sharp s folds to ss", maiuscole,
       "Stra\xC3\x9F"
       "e.jpg",
       "STRASSE.jpg", true},
      {"Greek sigma", maiuscole, "\xCE\xA3\xCE\xBF.jpg", "\xCF\x83\xCE\xBF.jpg", true},
      {"composed and decomposed, case only", maiuscole, "caf\xC3\xA9.jpg", "cafe\xCC\x81.jpg",
       false},
      {"composed and decomposed", normalizza, "caf\xC3\xA9.jpg", "cafe\xCC\x81.jpg", true},
      {"accented case, normalizing only", normalizza, "\xC3\x89.jpg", "\xC3\xA9.jpg", false},
      {"both at once", entrambe, "CAF\xC3\x89.jpg", "cafe\xCC\x81.jpg", true},
      {"bytes that are not UTF-8 stay apart", entrambe, "a\xFF.jpg", "a\xFE.jpg", false},
      {"different names", entrambe, "IMG_0001.jpg", "IMG_0002.jpg", false},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(c.piega.chiave(c.a) == c.piega.chiave(c.b), c.stessa);
  }
}

// A name held aside while a companion's is tried, then let go, must not free
// the same name reserved for good by another file; names that differ by one
// byte, or by length alone, stay apart.
TEST(NomiPianificati, PreseContateENomiViciniDistinti) {
  NomiPianificati n{"/d/2020/a.jpg"};
  n.rilascia("/d/2020/b.jpg");  // never reserved: nothing happens
  EXPECT_TRUE(n.contiene("/d/2020/a.jpg"));
  n.riserva("/d/2020/a.jpg");
  n.rilascia("/d/2020/a.jpg");
  EXPECT_TRUE(n.contiene("/d/2020/a.jpg"));
  n.rilascia("/d/2020/a.jpg");
  EXPECT_FALSE(n.contiene("/d/2020/a.jpg"));

  for (int i = 0; i < 20'000; ++i) n.riserva("/d/2020/IMG_" + std::to_string(i) + ".jpg");
  for (const char* libero : {"/d/2020/IMG_20000.jpg", "/d/2020/IMG_1.jpg_", "/d/2020/IMG_.jpg",
                             "/d/2021/IMG_1.jpg", "", "/d/2020/IMG_1.jpeg"}) {
    EXPECT_FALSE(n.contiene(libero)) << libero;
  }
  EXPECT_TRUE(n.contiene("/d/2020/IMG_19999.jpg"));
}

TEST(LimitiDisco, UnNomeTroppoLungoOUnFileTroppoGrande) {
  CartellaTemp t;
  const LimitiDisco qui = limiti_disco(t.path());
  EXPECT_EQ(qui.nome_massimo, 255U);  // every Linux disk the tests run on
  EXPECT_FALSE(qui.file_massimo);
  const LimitiDisco fat{255, (std::uint64_t{1} << 32) - 1};
  struct Caso {
    const char* nome;
    std::string file;
    std::uint64_t byte;
    int codice;
  } casi[] = {
      {"a name of 255 bytes", std::string(251, 'n') + ".jpg", 1, 0},
      {"a name of 256 bytes", std::string(252, 'n') + ".jpg", 1, ENAMETOOLONG},
      {"just below 4 GiB", "a.mp4", (std::uint64_t{1} << 32) - 1, 0},
      {"4 GiB", "a.mp4", std::uint64_t{1} << 32, EFBIG},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    int codice = 0;
    try {
      controlla_limiti(fat, t / "2023" / c.file, c.byte);
    } catch (const std::system_error& e) {
      codice = e.code().value();
      EXPECT_NE(std::string(e.what()).find("cannot create '" + (t / "2023" / c.file).string()),
                std::string::npos);
    }
    EXPECT_EQ(codice, c.codice);
  }
}

}  // namespace
}  // namespace kivora
