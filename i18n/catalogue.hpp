// The translation catalogue, compiled in from the PO files in i18n/po.
#pragma once

#include <span>
#include <string_view>

namespace kivora::i18n {

// One row: an English text exactly as the window writes it, and its translation.
struct Entry {
  std::string_view english;
  std::string_view translated;
};

// The rows of one language, in the order of its PO file.
struct Catalogue {
  std::string_view code;
  std::span<const Entry> entries;
};

// One table per language other than English ("it", "fr", "es", "de", "zh").
// A row that a PO file leaves untranslated or marks fuzzy is not in it.
extern const std::span<const Catalogue> TRANSLATIONS;

}  // namespace kivora::i18n
