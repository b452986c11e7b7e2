#include "kivora/exif.hpp"
#include "scratch.hpp"

// The first byte picks the kind, so both the library's opener and the raw
// HEIC scan get exercised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const NAMES[] = {"a.jpg", "a.heic", "a.png", "a.tif", "a.webp", "a.heif"};
  const char* name = NAMES[data[0] % 6];
  kivora::leggi_exif(kivora::fuzz::write_scratch(name, data + 1, size - 1));
  return 0;
}
