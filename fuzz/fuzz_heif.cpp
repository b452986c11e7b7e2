#include "come_la_libreria.hpp"

// The short way to a HEIF file's Exif item, walked in memory, beside the
// library reading the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivora::fuzz::come_la_libreria(kivora::interno::_exif_heif_rapido({data, size}), "a.heic", data,
                                 size);
  return 0;
}
