#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "kivora/data_nome.hpp"

namespace kivora {
namespace {

int anno_corrente() {
  const std::time_t ora = std::time(nullptr);
  std::tm tm{};
  localtime_r(&ora, &tm);
  return tm.tm_year + 1900;
}

TEST(LeggiDataNome, Casi) {
  const int prossimo = anno_corrente() + 1;
  const std::string p1 = std::to_string(prossimo);
  const std::string p2 = std::to_string(prossimo + 1);
  struct Caso {
    std::string nome;
    std::optional<Data> atteso;
  } casi[] = {
      {"IMG_20230415_101500.jpg", Data{2023, 4, 15}},
      {"Screenshot 2019-11-05 at 10.00.00.png", Data{2019, 11, 5}},
      {"IMG_19851224_20190102.jpg", Data{2019, 1, 2}},
      {"IMG_20231345.jpg", std::nullopt},
      {"IMG_20230231.jpg", std::nullopt},  // no 31 February
      {"leap 20240229.jpg", Data{2024, 2, 29}},
      {"not leap 19000229 20230229.jpg", std::nullopt},
      {"1990.01.01.jpg", Data{1990, 1, 1}},
      {"19891231.jpg", std::nullopt},
      {"x" + p1 + "0101.jpg", Data{prossimo, 1, 1}},
      {"x" + p2 + "0101.jpg", std::nullopt},
      {"mixed 2021_0607.jpg", Data{2021, 6, 7}},
      {"double separator 2021--06-07.jpg", std::nullopt},
      {"preceded by a digit 120210607.jpg", std::nullopt},
      {"followed by digits 2021060799.jpg", Data{2021, 6, 7}},
      // The rejected 2099-13-20 ends at its day; the search resumes behind it,
      // so the 2019... that overlaps it is never a candidate.
      {"20991320190102.jpg", std::nullopt},
      {"only the last extension goes: 2018.03.04.jpg", Data{2018, 3, 4}},
      {"20200101", Data{2020, 1, 1}},
      {"no date.jpg", std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(leggi_data_nome(fs::path("some/folder") / c.nome), c.atteso);
  }
  EXPECT_EQ(leggi_data_nome("2020-01-01/IMG_1.jpg"), std::nullopt) << "only the file's name";
}

}  // namespace
}  // namespace kivora
