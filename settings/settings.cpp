#include "settings/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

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
  // Without a home folder there is nowhere to keep settings: the path stays
  // empty, reads give nothing and writes are dropped.
  static fs::path path = [] {
    fs::path home = home_folder();
    return home.empty() ? fs::path() : home / ".kivora" / "settings.json";
  }();
  return path;
}

// The file holds a flat record; writing it back walks values recursively, so
// a file nested deeper than this is treated as damaged rather than followed.
constexpr size_t MAX_DEPTH = 64;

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
  std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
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

}  // namespace

const fs::path& file() { return the_file(); }

void set_file_for_testing(const fs::path& path) { the_file() = path; }

Record read() {
  try {
    const fs::path& path = file();
    std::error_code ec;
    if (path.empty() || fs::is_directory(path, ec)) return Record::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return Record::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Record::object();
    // The parser would quietly skip a byte-order mark; such a file is not
    // plain JSON text, so it reads as damaged.
    if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text) || nesting_depth(text) > MAX_DEPTH) {
      return Record::object();
    }
    Record record = Record::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return Record::object();
    return record;
  } catch (...) {
    return Record::object();
  }
}

void remember(const std::string& name, const nlohmann::ordered_json& value) {
  try {
    const fs::path& path = file();
    if (path.empty()) return;
    Record record = read();
    record[name] = value;
    std::string text;
    write_value(text, record);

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
