// Placeholder until the settings store lands.
#include "settings/settings.hpp"

namespace kivora::settings {

namespace {
std::filesystem::path& percorso() {
  static std::filesystem::path p;
  return p;
}
}  // namespace

const std::filesystem::path& file() { return percorso(); }
void set_file_for_testing(const std::filesystem::path& path) { percorso() = path; }
Record read() { return Record::object(); }
void remember(const std::string&, const nlohmann::ordered_json&) {}

}  // namespace kivora::settings
