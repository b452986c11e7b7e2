#include "kivora/exif.hpp"
#include "scratch.hpp"

// The first byte picks the kind, so the library's openers of each kind, the
// RAW ones among them, and the raw HEIC scan get exercised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const NAMES[] = {"a.jpg", "a.heic", "a.png", "a.tif", "a.webp", "a.heif",
                                      "a.cr2", "a.nef", "a.orf", "a.rw2", "a.raf", "a.mrw",
                                      "a.cr3", "a.crw", "a.avif", "a.jxl"};
  const char* name = NAMES[data[0] % std::size(NAMES)];
  kivora::leggi_exif(kivora::fuzz::write_scratch(name, data + 1, size - 1));
  return 0;
}
