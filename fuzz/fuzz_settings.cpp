#include "scratch.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto p = kivora::fuzz::write_scratch("settings.json", data, size);
  kivora::settings::set_file_for_testing(p);
  kivora::settings::read();
  // Whatever the file held, what is written back must read again, with the
  // new choice in it.
  kivora::settings::remember("language", "fr");
  if (kivora::settings::read().value("language", "") != "fr") __builtin_trap();
  return 0;
}
