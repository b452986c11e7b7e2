#include "i18n/i18n.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "i18n/catalogue.hpp"
#include "i18n/system_language.hpp"
#include "settings/settings.hpp"

namespace kivora::i18n {

std::string current = "en";

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table* table_of(std::string_view code) {
  static const auto tables = [] {
    std::unordered_map<std::string_view, Table> all;
    for (const Catalogue& catalogue : TRANSLATIONS) {
      Table& table = all[catalogue.code];
      for (const Entry& entry : catalogue.entries) table.emplace(entry.english, entry.translated);
    }
    return all;
  }();
  const auto found = tables.find(code);
  return found == tables.end() ? nullptr : &found->second;
}

// Each {name} becomes its value; a placeholder without a value is left as it
// stands rather than failing the whole text. Values are not scanned again.
std::string fill(std::string_view text, std::initializer_list<Value> values) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (from < text.size()) {
    const size_t open = text.find('{', from);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text, from, open - from);
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const Value* value = nullptr;
    for (const Value& v : values) {
      if (v.first == name) {
        value = &v;
        break;
      }
    }
    if (value != nullptr) {
      out += value->second;
    } else {
      out.append(text, open, close - open + 1);
    }
    from = close + 1;
  }
  out.append(text.substr(std::min(from, text.size())));
  return out;
}

bool is_language(std::string_view code) {
  for (const Language& language : LANGUAGES) {
    if (language.code == code) return true;
  }
  return false;
}

}  // namespace

std::string _(std::string_view text, std::initializer_list<Value> values) {
  std::string_view chosen = text;
  if (const Table* table = table_of(current)) {
    if (const auto row = table->find(text); row != table->end()) chosen = row->second;
  }
  if (values.size() == 0) return std::string(chosen);
  return fill(chosen, values);
}

std::string load() {
  const settings::Record record = settings::read();
  const auto saved = record.find("language");
  if (saved != record.end() && saved->is_string() &&
      is_language(saved->get_ref<const std::string&>())) {
    current = saved->get<std::string>();
  } else {
    current = system_language();
  }
  return current;
}

void choose(const std::string& code) {
  current = code;
  settings::remember("language", code);
}

}  // namespace kivora::i18n
