#include "settings/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "kivora/json_leggibile.hpp"

namespace kivora::settings {

namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return fs::path(profile);
  }
  const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
  const wchar_t* path = _wgetenv(L"HOMEPATH");
  if (drive != nullptr && path != nullptr) return fs::path(std::wstring(drive) + path);
  return {};
#else
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return {};
#endif
}

fs::path& the_file() {
  static fs::path path = file_from_home();
  return path;
}

// Parsing and writing back are iterative, but a record handed to a caller may
// be copied, compared or printed, which recurses: deeper files read as
// damaged. Other programs sharing the file may nest; nothing real nests this deep.
constexpr size_t MAX_DEPTH = 512;

// Deepest nesting of arrays and objects in JSON text `s`, brackets inside
// strings left out.
size_t nesting_depth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Decodes one character at `i`, advancing past it; a malformed byte becomes
// U+FFFD so a bad value from a caller still writes as valid JSON.
std::uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (length == 0 || s.size() - i < length || !valid_utf8(s.substr(i, length))) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = length == 1 ? c : c & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

void write_escape(std::string& out, std::uint32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          write_escape(out, cp);
        } else {
          const std::uint32_t v = cp - 0x10000;
          write_escape(out, 0xD800 + (v >> 10));
          write_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

// One line, ", " between members and items, ": " after names, ASCII only.
void write_value(std::string& out, const Record& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      write_string(out, name);
      out += ": ";
      write_value(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_value(out, item);
    }
    out += ']';
  } else if (value.is_string()) {
    write_string(out, value.get_ref<const std::string&>());
  } else {
    out += value.dump();  // numbers, true, false, null
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string that starts at `i` of valid JSON text `s`.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return std::min(i + 1, s.size());
}

// One member of the file's object as the text it was read from.
struct RawMember {
  std::string key;  // the decoded name, or the raw name when it holds a lone surrogate
  std::string_view name;
  std::string_view value;
};

// A name that no decoded name can equal: 0xFF never occurs in UTF-8.
constexpr char RAW_KEY = '\xFF';

// The members of the object that valid JSON text `s` holds, in order; a
// repeated name keeps its first place and takes its last value, as parsing does.
std::vector<RawMember> raw_members(std::string_view s) {
  std::vector<RawMember> members;
  size_t i = s.find('{') + 1;
  for (;;) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] != '"') break;
    const size_t name_end = string_end(s, i);
    const std::string_view name = s.substr(i, name_end - i);
    i = s.find(':', name_end) + 1;
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t value_start = i;
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) break;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++i;
    }
    size_t value_end = i;
    while (value_end > value_start && is_space(s[value_end - 1])) --value_end;

    const auto fixed = kivora::json_leggibile(name);
    std::string key = fixed ? RAW_KEY + std::string(name) : Record::parse(name).get<std::string>();
    const std::string_view value = s.substr(value_start, value_end - value_start);
    const auto same = std::find_if(members.begin(), members.end(),
                                   [&](const RawMember& m) { return m.key == key; });
    if (same != members.end()) {
      same->value = value;
    } else {
      members.push_back({std::move(key), name, value});
    }
  }
  return members;
}

// Valid JSON text `raw` in the written form: one line, ", " and ": " between
// parts, characters outside ASCII as \u escapes. Escapes and numbers stay as
// they were written, so values the program cannot hold come back unchanged.
void write_raw(std::string& out, std::string_view raw) {
  bool in_string = false;
  for (size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (in_string) {
      if (c == '\\') {
        out.append(raw.substr(i, 2));
        i += 2;
      } else if (static_cast<unsigned char>(c) >= 0x7F) {
        const std::uint32_t cp = next_code_point(raw, i);
        if (cp < 0x10000) {
          write_escape(out, cp);
        } else {
          write_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
          write_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
      } else {
        if (c == '"') in_string = false;
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == ',') {
      out += ", ";
    } else if (c == ':') {
      out += ": ";
    } else if (!is_space(c)) {
      out += c;
    }
    ++i;
  }
}

// The text of the settings file when it holds one JSON object; nothing when
// it is missing, unreadable or damaged.
std::optional<std::string> object_text() {
  const fs::path& path = file();
  std::error_code ec;
  if (path.empty() || fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  // The parser would quietly skip a byte-order mark; such a file is not
  // plain JSON text, so it reads as damaged.
  if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text) || nesting_depth(text) > MAX_DEPTH) {
    return std::nullopt;
  }
  const auto fixed = kivora::json_leggibile(text);
  if (!Record::accept(fixed ? *fixed : text)) return std::nullopt;
  const size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  return text;
}

}  // namespace

fs::path file_from_home() {
  // Without a home folder there is nowhere to keep settings: the path stays
  // empty, reads give nothing and writes are dropped.
  const fs::path home = home_folder();
  return home.empty() ? fs::path() : home / ".kivora" / "settings.json";
}

const fs::path& file() { return the_file(); }

void set_file_for_testing(const fs::path& path) { the_file() = path; }

Record read() {
  try {
    const auto text = object_text();
    if (!text) return Record::object();
    const auto fixed = kivora::json_leggibile(*text);
    return Record::parse(fixed ? *fixed : *text);
  } catch (...) {
    return Record::object();
  }
}

void remember(const std::string& name, const nlohmann::ordered_json& value) {
  try {
    const fs::path& path = file();
    if (path.empty()) return;
    // Members are carried over as the text they were read from, so numbers
    // beyond a double and lone surrogates of other programs survive.
    const auto old_text = object_text();
    std::vector<RawMember> members;
    if (old_text) members = raw_members(*old_text);

    std::string new_value;
    write_value(new_value, value);
    std::string new_name;
    write_string(new_name, name);
    const auto same = std::find_if(members.begin(), members.end(),
                                   [&](const RawMember& m) { return m.key == name; });
    if (same != members.end()) {
      same->value = new_value;
    } else {
      members.push_back({name, new_name, new_value});
    }

    std::string text = "{";
    for (const RawMember& m : members) {
      if (text.size() > 1) text += ", ";
      write_raw(text, m.name);
      text += ": ";
      write_raw(text, m.value);
    }
    text += '}';

    // Only the one folder: a missing home folder is not made up.
    std::error_code ec;
    fs::create_directory(path.parent_path(), ec);
    if (ec || !fs::is_directory(path.parent_path(), ec)) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
    // A value that cannot be written is simply not remembered.
  }
}

}  // namespace kivora::settings
