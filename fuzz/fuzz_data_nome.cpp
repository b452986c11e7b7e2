#include <string>

#include "kivora/data_nome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  kivora::leggi_data_nome(std::filesystem::path("folder") / name);
  return 0;
}
