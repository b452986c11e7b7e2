#include "scratch.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto p = kivora::fuzz::write_scratch("settings.json", data, size);
  kivora::settings::set_file_for_testing(p);
  kivora::settings::Record expected = kivora::settings::read();
  expected["language"] = "fr";
  // Whatever the file held, what is written back must read again as the
  // same members with the new choice among them.
  kivora::settings::remember("language", "fr");
  if (kivora::settings::read() != expected) __builtin_trap();
  return 0;
}
