// Placeholder until the translation layer lands.
#include "i18n/i18n.hpp"

namespace kivora::i18n {

std::string current = "en";
std::string _(std::string_view text, std::initializer_list<Value>) { return std::string(text); }
std::string system_language() { return "en"; }
std::string load() { return current; }
void choose(const std::string& code) { current = code; }

}  // namespace kivora::i18n
