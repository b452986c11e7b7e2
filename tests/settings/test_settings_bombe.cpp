// A settings file nested far deeper than any record the program writes: it
// reads as damaged, and remembering a value replaces it instead of walking
// the nesting (which would exhaust the stack).
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.hpp"
#include "support.hpp"

namespace kivora::settings {
namespace {

TEST(SettingsBombe, NestingFarTooDeep) {
  constexpr std::size_t DEEP = 100'000;
  std::string objects;
  for (std::size_t i = 0; i < DEEP; ++i) objects += R"({"a":)";
  objects += "1" + std::string(DEEP, '}');
  struct Case {
    const char* name;
    std::string content;
    std::string read_back;  // what read() gives, as compact JSON
  } cases[] = {
      {"arrays",
       R"({"language": "de", "x": )" + std::string(DEEP, '[') + std::string(DEEP, ']') + "}", "{}"},
      {"objects", R"({"language": "de", "x": )" + objects + "}", "{}"},
      {"never closed", R"({"language": "de", "x": )" + std::string(DEEP, '['), "{}"},
      // Brackets inside a string are text.
      {"brackets in a string", R"({"language": "de", "x": ")" + std::string(DEEP, '[') + "\"}",
       R"({"language":"de","x":")" + std::string(DEEP, '[') + "\"}"},
      {"a record of ordinary depth", R"({"language": "de", "x": [[{"y": [1]}]]})",
       R"({"language":"de","x":[[{"y":[1]}]]})"},
  };
  prova::CartellaTemp home;
  const auto file = home / ".kivora" / "settings.json";
  set_file_for_testing(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prova::scrivi(file, c.content);
    EXPECT_EQ(read().dump(), c.read_back);
    remember("language", "it");
    EXPECT_EQ(read()["language"], "it");
  }
}

// Other programs sharing the file may nest their members: up to 512 levels,
// the outer object included, read; one more reads as damaged.
TEST(SettingsBombe, NestingLimit) {
  prova::CartellaTemp home;
  const auto file = home / ".kivora" / "settings.json";
  set_file_for_testing(file);
  const auto nested = [](std::size_t levels) {
    return R"({"language": "de", "x": )" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };

  prova::scrivi(file, nested(512));
  EXPECT_EQ(read()["language"], "de");
  remember("language", "it");
  EXPECT_EQ(prova::leggi(file),
            R"({"language": "it", "x": )" + std::string(511, '[') + std::string(511, ']') + "}");

  prova::scrivi(file, nested(513));
  EXPECT_EQ(read(), Record::object());
  remember("language", "it");
  EXPECT_EQ(prova::leggi(file), R"({"language": "it"})");
}

}  // namespace
}  // namespace kivora::settings
