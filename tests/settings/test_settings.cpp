#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.hpp"
#include "support.hpp"

namespace kivora::settings {
namespace {

namespace fs = std::filesystem;
using prova::leggi;
using prova::scrivi;

// The whole process runs with a home folder of its own, so the real ~/.kivora
// is never touched even before a test points the store elsewhere.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    first_path = file();
  }
  prova::CartellaTemp home;
  fs::path first_path;
};
OwnHome* const own_home = static_cast<OwnHome*>(::testing::AddGlobalTestEnvironment(new OwnHome));

// Each test gets a home folder of its own.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { set_file_for_testing(kivora_dir / "settings.json"); }

  prova::CartellaTemp home;
  fs::path kivora_dir = home / ".kivora";
  fs::path settings = kivora_dir / "settings.json";
};

TEST_F(Settings, PathIsSettingsJsonInDotKivora) { EXPECT_EQ(file(), settings); }

// Restores HOME as it was when the test began.
class HomeVariable {
 public:
  HomeVariable() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeVariable() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SettingsPath, FromHomeElseFromThePasswordEntry) {
  // Worked out once, from the HOME that the process started with.
  EXPECT_EQ(own_home->first_path, own_home->home / ".kivora" / "settings.json");

  HomeVariable restore;
  setenv("HOME", "/srv/somebody", 1);
  EXPECT_EQ(file_from_home(), fs::path("/srv/somebody/.kivora/settings.json"));

  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path from_password = fs::path(pw->pw_dir) / ".kivora" / "settings.json";
  unsetenv("HOME");
  EXPECT_EQ(file_from_home(), from_password);
  setenv("HOME", "", 1);
  EXPECT_EQ(file_from_home(), from_password);
}

TEST_F(Settings, NoFileReadsEmptyAndFirstRememberCreatesIt) {
  EXPECT_EQ(read(), Record::object());
  EXPECT_FALSE(fs::exists(kivora_dir));

  remember("language", "it");
  EXPECT_EQ(leggi(settings), R"({"language": "it"})");
  EXPECT_EQ(read().dump(), R"({"language":"it"})");
}

TEST_F(Settings, DamagedOrNonObjectFileReadsEmptyAndIsReplaced) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"array", "[1, 2]"},
      {"lone string", R"("de")"},
      {"number", "42"},
      {"null", "null"},
      {"not JSON", "language = it"},
      {"truncated", R"({"language": "it")"},
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\": \"it\"}"},
      {"invalid UTF-8 in a string", "{\"language\": \"it\", \"x\": \"\xC3\x28\"}"},
      {"encoded surrogate", "{\"x\": \"\xED\xA0\x80\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scrivi(settings, c.content);
    EXPECT_EQ(read(), Record::object());
    remember("language", "de");
    EXPECT_EQ(leggi(settings), R"({"language": "de"})");
  }
}

TEST_F(Settings, FolderInPlaceOfTheFileReadsEmpty) {
  fs::create_directories(settings);
  EXPECT_EQ(read(), Record::object());
  remember("language", "fr");  // cannot write over a folder; must not throw
  EXPECT_TRUE(fs::is_directory(settings));
}

TEST_F(Settings, OtherMembersKeepTheirPlacesAndValues) {
  scrivi(settings, R"({"theme":"dark","language":"fr","sizes":[1,2.5,null,true,{"a":{}}],"n":-7})");
  remember("language", "de");
  EXPECT_EQ(
      leggi(settings),
      R"({"theme": "dark", "language": "de", "sizes": [1, 2.5, null, true, {"a": {}}], "n": -7})");

  remember("window", Record::array());  // a new member goes at the end
  EXPECT_EQ(
      leggi(settings),
      R"({"theme": "dark", "language": "de", "sizes": [1, 2.5, null, true, {"a": {}}], "n": -7, "window": []})");

  const Record record = read();
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record.begin().key(), "theme");
  EXPECT_EQ(record["sizes"][1], 2.5);
}

// What the record cannot hold exactly (integers beyond a double, lone
// surrogates, numbers too large for a double) belongs to other programs and
// is written back as it was read; the file is still rewritten in its form.
TEST_F(Settings, MembersNotUsedAreWrittenBackAsRead) {
  struct Case {
    const char* name;
    std::string content;
    std::string written;  // after choosing "de"
  } cases[] = {
      {"large integer", R"({"n": 123456789012345678901234567890, "language": "it"})",
       R"({"n": 123456789012345678901234567890, "language": "de"})"},
      {"lone surrogates", R"({"s": "\ud800", "t": ["x\udc00", "\ud83d\u0041"], "language": "it"})",
       R"({"s": "\ud800", "t": ["x\udc00", "\ud83d\u0041"], "language": "de"})"},
      {"lone surrogate in a name", R"({"\udbff": 1, "language": "it"})",
       R"({"\udbff": 1, "language": "de"})"},
      {"numbers too large for a double", R"({"a": {"b": [1e400, -1E+999]}, "language": "it"})",
       R"({"a": {"b": [1e400, -1E+999]}, "language": "de"})"},
      {"numbers as written", R"({"x": [1.50, -0, 1E5, 0.1e-400], "language": "it"})",
       R"({"x": [1.50, -0, 1E5, 0.1e-400], "language": "de"})"},
      {"spread over lines, not ASCII",
       "{\n  \"theme\" :\t\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\n  \"k\": { \"a\" : [ ] }\n}\n",
       R"({"theme": "caf\u00e9 \ud83d\ude00", "k": {"a": []}, "language": "de"})"},
      {"escapes kept", R"({"p": "a\/b\u0041\"", "language": "it"})",
       R"({"p": "a\/b\u0041\"", "language": "de"})"},
      {"name written with an escape", R"({"lang\u0075age": "it", "z": 0})",
       R"({"lang\u0075age": "de", "z": 0})"},
      {"repeated name: first place, last value", R"({"language": "es", "x": 1, "language": "pt"})",
       R"({"language": "de", "x": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scrivi(settings, c.content);
    EXPECT_NE(read(), Record::object());
    remember("language", "de");
    EXPECT_EQ(leggi(settings), c.written);
    EXPECT_EQ(read()["language"], "de");
  }

  // The program still reads its own member beside such values.
  scrivi(settings, R"({"s": "\ud800", "n": 1e400, "language": "it"})");
  EXPECT_EQ(read()["language"], "it");
}

TEST_F(Settings, TextIsWrittenAsAsciiWithEscapes) {
  // é, a CJK character, an emoji beyond the BMP, and characters JSON must escape.
  const std::string value = "Zo\xC3\xAB \xE4\xB8\xAD \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01\x7F";
  remember("name", value);
  EXPECT_EQ(leggi(settings),
            R"({"name": "Zo\u00eb \u4e2d \ud83d\ude00 \"q\" \\ \n\t\u0001\u007f"})");
  EXPECT_EQ(read()["name"], value);

  // Names are escaped like values.
  remember("\xC3\xA9t\xC3\xA9", 1);
  EXPECT_NE(leggi(settings).find(R"("\u00e9t\u00e9": 1)"), std::string::npos);
}

TEST_F(Settings, UnwritablePlacesAreSilentlySkipped) {
  // ".kivora" is a file: nothing is written and nothing is reported.
  scrivi(kivora_dir, "not a folder");
  EXPECT_NO_THROW(remember("language", "es"));
  EXPECT_EQ(leggi(kivora_dir), "not a folder");
  EXPECT_EQ(read(), Record::object());

  // The home folder itself is missing: only ".kivora" would be created, so nothing is.
  const fs::path missing_home = home / "nobody";
  set_file_for_testing(missing_home / ".kivora" / "settings.json");
  EXPECT_NO_THROW(remember("language", "es"));
  EXPECT_FALSE(fs::exists(missing_home));
}

}  // namespace
}  // namespace kivora::settings
