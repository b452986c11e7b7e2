/*
 * Exercises text lookup, detection of the system language, and loading and saving the user's
 * choice. The tests act on process-wide state: `current`, the HOME and LANG variables, and the
 * settings file path. An environment object replaces HOME before the first test, and the
 * Translation fixture gives each test its own settings file and restores LANG and `current`
 * afterwards. The detection tests feed raw platform answers through a parser and then
 * known_or_english, so they need no particular operating system setting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "i18n/i18n.hpp"
#include "i18n/system_language.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

namespace kivora::i18n {
namespace {

namespace fs = std::filesystem;

// Nothing here may reach the real ~/.kivora, even before a fixture runs.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
  prova::CartellaTemp home;
};
// Registration happens while globals are initialised, ahead of RUN_ALL_TESTS, as gtest requires.
// gtest owns and deletes the object, so nothing here may delete it; the variable exists only to
// make the call.
[[maybe_unused]] auto* const own_home = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Every test gets its own settings file and LANG, and leaves `current` as it found it.
class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::set_file_for_testing(settings_file);
    // Copied into a string because the pointer from getenv may become invalid at the next setenv.
    if (const char* lang = std::getenv("LANG")) saved_lang = lang;
  }
  void TearDown() override {
    current = "en";
    // An unset LANG is not the same as an empty one, so a variable that was absent is removed
    // again.
    if (saved_lang) {
      setenv("LANG", saved_lang->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }

  prova::CartellaTemp home;
  // Built from `home`, which must stay declared above it, since members are initialised in
  // declaration order.
  fs::path settings_file = home / ".kivora" / "settings.json";
  std::optional<std::string> saved_lang;
};

TEST_F(Translation, LanguagesInMenuOrder) {
  std::string codes;
  for (const auto& l : LANGUAGES) codes += std::string(l.code) + " ";
  EXPECT_EQ(codes, "en it fr es de zh ");
  // Index 5 is zh in the order checked just above.
  EXPECT_EQ(LANGUAGES[5].name, "\xE4\xB8\xAD\xE6\x96\x87");
}

TEST_F(Translation, PlaceholdersAreFilledOnlyWhenValuesAreGiven) {
  const char* back = "{n} files are back where they were.";
  EXPECT_EQ(_(back, {{"n", "3"}}), "3 files are back where they were.");
  EXPECT_EQ(_(back), back);

  // Filled after the lookup, in the translation's own order; unknown names ignored.
  current = "zh";
  EXPECT_EQ(_("{done} of {total} files", {{"total", "1,234"}, {"done", "5"}, {"x", "?"}}),
            "\xE7\xAC\xAC 5 \xE4\xB8\xAA\xEF\xBC\x8C\xE5\x85\xB1 1,234 "
            "\xE4\xB8\xAA\xE6\x96\x87\xE4\xBB\xB6");
  current = "de";
  EXPECT_EQ(_("{done} of {total} files", {{"done", "5"}, {"total", "9"}}), "5 von 9 Dateien");
  EXPECT_EQ(_("{done} of {total} files"), "{done} von {total} Dateien");

  // A missing value leaves its placeholder; a value is not read as a placeholder.
  current = "en";
  EXPECT_EQ(_("Stopped after {done} of {total} files. Start again to continue.", {{"done", "2"}}),
            "Stopped after 2 of {total} files. Start again to continue.");
  // The text must be filled in a single pass. Replacing one name after another would put {folder}
  // in for {n} and then turn that into "Unknown date" as well.
  EXPECT_EQ(_("{n} without a date \xE2\x86\x92 \xE2\x80\x9C{folder}\xE2\x80\x9D",
              {{"n", "{folder}"}, {"folder", "Unknown date"}}),
            "{folder} without a date \xE2\x86\x92 \xE2\x80\x9CUnknown date\xE2\x80\x9D");
}

// The English text is both key and fallback: a failed lookup returns it, and its placeholders are
// still filled.
TEST_F(Translation, TextWithoutRowIsShownInEnglish) {
  for (const auto& language : LANGUAGES) {
    SCOPED_TRACE(language.code);
    current = language.code;
    EXPECT_EQ(_("A text the window added later"), "A text the window added later");
    EXPECT_EQ(_("Later text with {n}", {{"n", "7"}}), "Later text with 7");
  }
  current = "pt";  // a code without a table
  EXPECT_EQ(_("DISK FULL"), "DISK FULL");
  // Going back to a known code works at once, so an unknown one must leave nothing behind.
  current = "it";
  EXPECT_EQ(_("DISK FULL"), "DISCO PIENO");
}

// The language part decides and the region does not, so zh_TW gives zh. Case matters, as IT_it
// shows, and an unsupported, empty or unset value ends in English.
TEST_F(Translation, SystemLanguageFromLang) {
  struct Case {
    const char* lang;  // nullptr: unset
    const char* code;
  } cases[] = {
      {"it_IT.UTF-8", "it"}, {"zh_TW.UTF-8", "zh"}, {"pt_BR.UTF-8", "en"},
      {"C.UTF-8", "en"},     {"de", "de"},          {"fr_CA", "fr"},
      {"IT_it", "en"},       {"C", "en"},           {"", "en"},
      {nullptr, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    if (c.lang) {
      setenv("LANG", c.lang, 1);
    } else {
      unsetenv("LANG");
    }
    EXPECT_EQ(system_language(), c.code);
  }
}

// The first language listed decides, even an English one ahead of Italian. A code must be a whole
// lower-case word: the "ue" in "yue" may not count, and "it_IT" is passed over in favour of "es".
TEST_F(Translation, AppleLanguagesOutput) {
  struct Case {
    const char* name;
    const char* output;
    const char* code;
  } cases[] = {
      {"Chinese first", "(\n    \"zh-Hans-CN\",\n    \"en-GB\"\n)\n", "zh"},
      {"English before Italian", "(\n    \"en-GB\",\n    \"it-IT\"\n)\n", "en"},
      {"bare codes", "(\n    de,\n    fr\n)", "de"},
      {"code at the very end", "fr", "fr"},
      {"three-letter code ends in two letters", "(\n    \"yue-Hant-HK\"\n)", "en"},
      {"letters followed by a digit or underscore are skipped", "ab1 it_IT es", "es"},
      {"upper case only", "(\n    \"EN\"\n)", "en"},
      {"empty output", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_or_english(code_from_apple_languages(c.output)), c.code);
  }
}

// The low ten bits of a Windows identifier give the language and the higher bits the region.
// 0x0807 and 0x7c04 thus reduce to 0x07 and 0x04, German and Chinese; identifiers without a region
// must work too.
TEST_F(Translation, WindowsLanguageIdentifiers) {
  struct Case {
    unsigned id;
    const char* code;
  } cases[] = {
      {0x0410, "it"},
      {0x040c, "fr"},
      {0x0c0a, "es"},
      {0x0807, "de"},
      {0x0804, "zh"},
      {0x0404, "zh"},
      {0x0409, "en"},
      {0x0416, "en"} /* pt_BR */,
      {0x0000, "en"},
      {0x0004, "zh"} /* zh-Hans */,
      {0x7c04, "zh"} /* zh-Hant */,
      {0x0010, "it"} /* it, no country */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(known_or_english(code_from_windows_language(c.id)), c.code);
  }
}

// `defaults` is run through this on macOS; here it is exercised with ordinary programs.
TEST_F(Translation, ProgramOutputWithinTimeLimit) {
  using namespace std::chrono_literals;
  // Only standard output is returned, with its line breaks intact; the "oops" on standard error
  // must not appear.
  EXPECT_EQ(run_for_output({"sh", "-c", "printf '(\\n    \"it-IT\"\\n)'; echo oops >&2"}, 3s),
            "(\n    \"it-IT\"\n)");
  EXPECT_EQ(run_for_output({"kivora-no-such-program"}, 3s), std::nullopt);
  // A non-zero exit status discards the output, even though "it" was printed.
  EXPECT_EQ(run_for_output({"sh", "-c", "echo it; exit 3"}, 3s), std::nullopt);

  // A program that does not answer in time is given up and killed, whether it
  // keeps its output open or not.
  for (const char* script : {"sleep 30", "exec >&-; sleep 30"}) {
    SCOPED_TRACE(script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_for_output({"sh", "-c", script}, 200ms), std::nullopt);
    // Well under the 30 seconds of sleep, yet generous to a slow machine: it proves the call did
    // not wait for the program to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// LANG is French, which no case saves and which differs from the "en" set before each load, so
// "fr" can only come from the fallback.
TEST_F(Translation, LoadPrefersTheSavedLanguage) {
  setenv("LANG", "fr_FR.UTF-8", 1);
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* code;
  } cases[] = {
      {"saved Italian", R"({"language": "it"})", "it"},
      {"saved Chinese among others", R"({"x": 1, "language": "zh"})", "zh"},
      {"unknown code", R"({"language": "pt"})", "fr"},
      {"upper case code", R"({"language": "IT"})", "fr"},
      {"number", R"({"language": 5})", "fr"},
      {"null", R"({"language": null})", "fr"},
      {"no member", R"({"other": "it"})", "fr"},
      {"no file", nullptr, "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that "no file" really starts without one.
    fs::remove_all(settings_file.parent_path());
    if (c.file) prova::scrivi(settings_file, c.file);
    current = "en";
    EXPECT_EQ(load(), c.code);
    EXPECT_EQ(current, c.code);
    // The language found in the system is not written down.
    EXPECT_EQ(fs::exists(settings_file), c.file != nullptr);
  }
}

// The other settings must survive a choice, here with the file's exact text and member order.
TEST_F(Translation, ChooseIsRememberedAndLoadedAgain) {
  prova::scrivi(settings_file, R"({"theme": "dark", "language": "it"})");
  choose("es");
  EXPECT_EQ(current, "es");
  EXPECT_EQ(_("Undo"), "Deshacer");
  EXPECT_EQ(prova::leggi(settings_file), R"({"theme": "dark", "language": "es"})");

  // Imitates a new start: neither the reset value nor LANG is Spanish, so "es" must come from the
  // file.
  current = "en";
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(load(), "es");
}

}  // namespace
}  // namespace kivora::i18n
