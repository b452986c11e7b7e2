// The translation layer: the current language and `_`.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kivora::i18n {

struct Language {
  std::string_view code;
  std::string_view name;  // the language's name in itself
};

// The window's languages, in the order of its language menu.
inline constexpr std::array<Language, 6> LANGUAGES = {{
    {"en", "English"},
    {"it", "Italiano"},
    {"fr", "Français"},
    {"es", "Español"},
    {"de", "Deutsch"},
    {"zh", "中文"},
}};

// The current language's code; "en" until `load` runs.
extern std::string current;

using Value = std::pair<std::string_view, std::string>;

// `text` in the current language (English when there is no translation),
// with every {name} placeholder filled from `values` when any are given.
std::string _(std::string_view text, std::initializer_list<Value> values = {});

// Marks an English text kept in a table for translation when it is shown.
constexpr std::string_view N_(std::string_view text) { return text; }

// The system's interface language when it is one of `LANGUAGES`, else "en".
std::string system_language();

// Sets `current` from the settings file, else the system; returns it.
std::string load();

// Makes `code` current and remembers it in the settings file.
void choose(const std::string& code);

}  // namespace kivora::i18n
