#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "scratch.hpp"

// The first byte picks the kind, so the library's openers of each kind, the
// RAW ones among them, and the raw HEIC scan get exercised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const NAMES[] = {"a.jpg", "a.heic", "a.png",  "a.tif", "a.webp", "a.heif",
                                      "a.cr2", "a.nef",  "a.orf",  "a.rw2", "a.raf",  "a.mrw",
                                      "a.cr3", "a.crw",  "a.avif", "a.jxl"};
  const char* name = NAMES[data[0] % std::size(NAMES)];
  const auto file = kivora::fuzz::write_scratch(name, data + 1, size - 1);
  const kivora::Lettura r = kivora::leggi_exif(file);
  // A TIFF-based RAW file whose tags all lie in its head is read from the head
  // alone: the answer must be the library's on the whole file.
  if (data[0] % std::size(NAMES) == 6 || data[0] % std::size(NAMES) == 7 ||
      data[0] % std::size(NAMES) == 8) {
    const kivora::Lettura intera = kivora::interno::_leggi_exif_libreria(file);
    if (r.data != intera.data || r.gps != intera.gps) __builtin_trap();
  }
  return 0;
}
