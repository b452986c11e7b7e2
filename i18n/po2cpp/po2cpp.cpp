// Turns gettext PO files into a C++ source that defines the catalogue, so the
// translations are part of the program and need no installed locales.
//
//   kivora_po2cpp OUTPUT.cpp it.po fr.po ...
//
// Each file's name without extension is its language code; the tables keep
// the order of the arguments and each file's row order. A malformed file stops
// the build with the file name and line, rather than losing rows quietly.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Row {
  std::string english;
  std::string translated;
};

struct Language {
  std::string code;
  std::vector<Row> rows;
};

class Failure : public std::runtime_error {
 public:
  Failure(const std::string& file, int line, const std::string& what)
      : std::runtime_error(file + ":" + std::to_string(line) + ": " + what) {}
};

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t length = c < 0x80                   ? 1
                    : (c >= 0xC2 && c <= 0xDF) ? 2
                    : (c >= 0xE0 && c <= 0xEF) ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4
                                               : 0;
    if (length == 0 || s.size() - i < length) return false;
    unsigned cp = length == 1 ? c : c & (0x7Fu >> length);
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

// The text of one quoted PO string, `"..."`, with its escapes resolved.
std::string unquote(std::string_view quoted, const std::string& file, int line) {
  while (!quoted.empty() && (quoted.back() == ' ' || quoted.back() == '\t'))
    quoted.remove_suffix(1);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    throw Failure(file, line, "expected a string in double quotes");
  }
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string text;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') throw Failure(file, line, "unescaped double quote inside a string");
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == quoted.size()) throw Failure(file, line, "string ends in a backslash");
    switch (quoted[i]) {
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case '"':
        text += '"';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        throw Failure(file, line, std::string("unsupported escape \\") + quoted[i]);
    }
  }
  return text;
}

Language parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  Language language;
  const size_t slash = path.find_last_of("/\\");
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  language.code = name.substr(0, name.find('.'));
  if (language.code.empty() ||
      language.code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
    throw std::runtime_error(path + ": the file name must be a lower-case language code");
  }

  enum class Field { none, msgid, msgstr } field = Field::none;
  std::string msgid, msgstr;
  bool has_msgid = false, has_msgstr = false, fuzzy = false, seen_header = false;
  int entry_line = 0;
  std::set<std::string> seen;

  auto finish = [&] {
    if (!has_msgid && !has_msgstr) {
      fuzzy = false;
      return;
    }
    if (!has_msgid || !has_msgstr) throw Failure(path, entry_line, "entry without msgid or msgstr");
    if (!valid_utf8(msgid) || !valid_utf8(msgstr)) throw Failure(path, entry_line, "not UTF-8");
    if (msgid.empty()) {
      if (seen_header) throw Failure(path, entry_line, "second header entry");
      seen_header = true;
      const size_t charset = msgstr.find("charset=");
      if (charset != std::string::npos && msgstr.compare(charset + 8, 5, "UTF-8") != 0) {
        throw Failure(path, entry_line, "the charset must be UTF-8");
      }
    } else {
      if (!seen.insert(msgid).second) throw Failure(path, entry_line, "msgid given twice");
      // Untranslated and fuzzy rows fall back to English, as gettext does.
      if (!msgstr.empty() && !fuzzy) language.rows.push_back({msgid, msgstr});
    }
    msgid.clear();
    msgstr.clear();
    has_msgid = has_msgstr = fuzzy = false;
    field = Field::none;
  };

  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      finish();
      continue;
    }
    line.remove_prefix(start);
    if (line.front() == '#') {
      if (has_msgstr) finish();
      if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos) fuzzy = true;
      continue;
    }
    if (line.front() == '"') {
      if (field == Field::none) throw Failure(path, number, "string outside an entry");
      (field == Field::msgid ? msgid : msgstr) += unquote(line, path, number);
      continue;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string_view keyword = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (keyword == "msgid") {
      if (has_msgstr) finish();
      if (has_msgid) throw Failure(path, number, "msgid without msgstr");
      has_msgid = true;
      entry_line = number;
      field = Field::msgid;
      msgid = unquote(rest, path, number);
    } else if (keyword == "msgstr") {
      if (!has_msgid || has_msgstr) throw Failure(path, number, "msgstr without its msgid");
      has_msgstr = true;
      field = Field::msgstr;
      msgstr = unquote(rest, path, number);
    } else {
      throw Failure(path, number,
                    "unsupported keyword '" + std::string(keyword) +
                        "' (contexts and plural forms are not used)");
    }
  }
  finish();
  return language;
}

// A C++ string literal holding `text` byte for byte. Bytes outside printable
// ASCII become three-digit octal escapes, which never swallow a following
// character the way hex escapes can, and keep the output free of any source
// encoding question.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", u);
      out += escape;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Language>& languages) {
  std::ostringstream out;
  out << "// Generated by kivora_po2cpp from the PO files in i18n/po. Edit those instead.\n"
         "#include \"i18n/catalogue.hpp\"\n\n"
         "namespace kivora::i18n {\n\nnamespace {\n\n";
  for (const Language& language : languages) {
    if (language.rows.empty()) continue;
    out << "constexpr Entry ROWS_" << language.code << "[] = {\n";
    for (const Row& row : language.rows) {
      out << "    {" << literal(row.english) << ",\n     " << literal(row.translated) << "},\n";
    }
    out << "};\n\n";
  }
  out << "constexpr Catalogue TABLES[] = {\n";
  for (const Language& language : languages) {
    out << "    {\"" << language.code << "\", "
        << (language.rows.empty() ? "{}" : "ROWS_" + language.code) << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "constinit const std::span<const Catalogue> TRANSLATIONS{TABLES};\n\n"
         "}  // namespace kivora::i18n\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kivora_po2cpp OUTPUT.cpp FILE.po...\n";
    return 2;
  }
  try {
    std::vector<Language> languages;
    std::set<std::string> codes;
    for (int i = 2; i < argc; ++i) {
      languages.push_back(parse(argv[i]));
      if (!codes.insert(languages.back().code).second) {
        throw std::runtime_error(std::string(argv[i]) + ": language given twice");
      }
    }
    const std::string source = generate(languages);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) throw std::runtime_error(std::string(argv[1]) + ": cannot be written");
  } catch (const std::exception& e) {
    std::cerr << "kivora_po2cpp: " << e.what() << "\n";
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
