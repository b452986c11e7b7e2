#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivora/csv.hpp"

namespace kivora::csv {
namespace {

TEST(Csv, WritesQuotesOnlyWhereNeeded) {
  struct Caso {
    const char* nome;
    std::vector<std::string> campi;
    std::string atteso;
  };
  const Caso casi[] = {
      {"bare", {"a", "b c", "é"}, "a,b c,é\r\n"},
      {"comma", {"a,b", "c"}, "\"a,b\",c\r\n"},
      {"quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {"line feed", {"x\ny"}, "\"x\ny\"\r\n"},
      {"carriage return", {"x\ry"}, "\"x\ry\"\r\n"},
      {"empty fields bare", {"a", "", ""}, "a,,\r\n"},
      {"lone empty field", {""}, "\"\"\r\n"},
      {"no field", {}, "\r\n"},
      {"bytes that are not UTF-8", {"\xff\xfe/\x80.jpg"}, "\xff\xfe/\x80.jpg\r\n"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    std::string out;
    scrivi_riga(out, std::span<const std::string>(c.campi));
    EXPECT_EQ(out, c.atteso);
  }
}

TEST(Csv, ReadsEitherLineEndAndOddQuoting) {
  struct Caso {
    const char* nome;
    std::string testo;
    std::vector<Riga> righe;
  };
  const Caso casi[] = {
      {"mixed line ends", "a,b\nc\r\nd\re", {{"a", "b"}, {"c"}, {"d"}, {"e"}}},
      {"last row without line end", "a,b", {{"a", "b"}}},
      {"trailing empty field", "a,\r\n", {{"a", ""}}},
      {"empty lines are rows without fields", "\r\n\nx\r\n", {{}, {}, {"x"}}},
      {"quoted with doubled quote", "\"a\"\"b\",c\r\n", {{"a\"b", "c"}}},
      {"quoted line ends and comma", "\"x\r\ny,z\"\r\n", {{"x\r\ny,z"}}},
      {"quoted empty field", "\"\"\r\n", {{""}}},
      {"quote inside a bare field", "ab\"c,d", {{"ab\"c", "d"}}},
      {"text after a closing quote", "\"ab\"c,d", {{"abc", "d"}}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    std::vector<Riga> righe;
    ASSERT_TRUE(leggi_righe(c.testo, righe));
    EXPECT_EQ(righe, c.righe);
  }
}

TEST(Csv, UnclosedQuoteIsReported) {
  std::vector<Riga> righe;
  EXPECT_FALSE(leggi_righe("a,b\r\nc,\"d\r\ne,f\r\n", righe));
}

// The reader is fed in pieces of whatever size a read() returns; every cut
// point must give the same rows.
TEST(Csv, RoundTripSurvivesAnyCutBetweenPieces) {
  const std::vector<Riga> righe = {
      {"when", "action", "from", "to", "identical_to"},
      {"2024-07-15T10:31:05", "MOVED", "/a,b/\"q\".jpg", "/d/x\r\ny.jpg", ""},
      {},
      {""},
      {"\xff\xfe", "DUPLICATE", "\"", "\"\"", ","},
  };
  std::string testo;
  for (const Riga& r : righe) scrivi_riga(testo, std::span<const std::string>(r));

  struct Raccogli {
    std::vector<Riga> righe;
    Riga corrente;
    std::string campo;
    void testo(std::string_view s) { campo += s; }
    void fine_campo() { corrente.push_back(std::exchange(campo, {})); }
    bool fine_riga() {
      righe.push_back(std::exchange(corrente, {}));
      return true;
    }
  };
  for (std::size_t taglio = 0; taglio <= testo.size(); ++taglio) {
    SCOPED_TRACE(taglio);
    Raccogli r;
    Lettore lettore(r);
    lettore.consuma(std::string_view(testo).substr(0, taglio));
    lettore.consuma(std::string_view(testo).substr(taglio));
    ASSERT_TRUE(lettore.fine());
    ASSERT_EQ(r.righe, righe);
  }
}

}  // namespace
}  // namespace kivora::csv
