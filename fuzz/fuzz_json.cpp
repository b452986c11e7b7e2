#include "kivora/sidecar.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivora::leggi_json(kivora::fuzz::write_scratch("IMG_1.jpg.json", data, size));
  return 0;
}
