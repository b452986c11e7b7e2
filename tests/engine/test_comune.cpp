/*
 * Pins down the edge cases of the shared helpers for coordinates, dates, file extensions and the
 * data folder, with only the last of these touching the disk.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kivora/comune.hpp"
#include "support.hpp"

namespace kivora {
namespace {

TEST(Comune, CoordinateValide) {
  // Rows two and three bracket the cutoff around zero: 0.000001 in one coordinate is enough to be
  // accepted, 0.0000009 in both is not. NaN needs its own row because it compares false with both
  // limits, so a check for "beyond 90" alone would let it through.
  struct Caso {
    const char* nome;
    double lat, lon;
    bool valide;
  } casi[] = {
      {"zero zero", 0, 0, false},
      {"just off zero", 0.000001, 0, true},
      {"both tiny", 0.0000009, -0.0000009, false},
      {"poles and date line", 90, -180, true},
      {"lat beyond", 90.0001, 0, false},
      {"lon beyond", 10, 180.5, false},
      {"nan", std::nan(""), 10, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(coordinate_valide(c.lat, c.lon), c.valide);
  }
}

TEST(Comune, DataValida) {
  EXPECT_TRUE(data_valida({2024, 2, 29}));
  EXPECT_FALSE(data_valida({2023, 2, 29}));
  // Century years are leap only when divisible by 400, so 2000 has a 29 February and 1900 does
  // not.
  EXPECT_TRUE(data_valida({2000, 2, 29}));
  EXPECT_FALSE(data_valida({1900, 2, 29}));
  EXPECT_FALSE(data_valida({2023, 4, 31}));
  EXPECT_FALSE(data_valida({2023, 13, 1}));
  EXPECT_FALSE(data_valida({2023, 1, 1, 24, 0, 0}));
}

TEST(Comune, Estensione) {
  EXPECT_EQ(estensione("a/IMG_1.JPG"), ".jpg");
  EXPECT_EQ(estensione("a.b/IMG_1"), "");
  // A trailing dot yields ".", distinct from the empty result for a name without a dot.
  EXPECT_EQ(estensione("IMG_1."), ".");
  EXPECT_EQ(estensione("x.tar.GZ"), ".gz");
}

// One binary serves both a build tree (data beside it) and an installation
// (data in ../share/kivora); data beside the program wins over an installed copy.
TEST(Comune, CartellaDati) {
  struct Caso {
    const char* nome;
    std::vector<const char*> file;  // under the scratch root; bin/ holds the program
    // Also "bin" when neither place has data: the program's own folder is the fallback.
    const char* attesa;
  } casi[] = {
      {"build tree: cities beside", {"bin/cities.csv", "share/kivora/cities.csv"}, "bin"},
      {"build tree: assets beside", {"bin/assets/icon.png", "share/kivora/cities.csv"}, "bin"},
      {"installed", {"bin/kivora", "share/kivora/cities.csv"}, "share/kivora"},
      {"nothing anywhere", {"bin/kivora"}, "bin"},
      {"share without kivora", {"bin/kivora", "share/other/cities.csv"}, "bin"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // A fresh root for each row, or files left by an earlier one would decide the answer.
    prova::CartellaTemp t;
    for (const char* f : c.file) prova::scrivi(t / f, "x");
    EXPECT_EQ(cartella_dati(t / "bin"), t / c.attesa);
  }
}

}  // namespace
}  // namespace kivora
