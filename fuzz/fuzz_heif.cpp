#include <cstdio>
#include <cstdlib>

#include "kivora/exif_rapido.hpp"
#include "scratch.hpp"

// The short way to a HEIF file's Exif item, walked in memory. Wherever it
// answers, the library reading the same bytes as a file must give the same
// date, position and offset: a difference stops the target like a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto rapida = kivora::interno::_exif_heif_rapido({data, size});
  if (!rapida) return 0;
  const auto libreria =
      kivora::interno::_leggi_exif_libreria(kivora::fuzz::write_scratch("a.heic", data, size));
  if (rapida->data != libreria.data || rapida->gps != libreria.gps ||
      rapida->scarto != libreria.scarto) {
    std::fprintf(stderr, "the short way and the library differ (date %d/%d, position %d/%d)\n",
                 rapida->data.has_value(), libreria.data.has_value(), rapida->gps.has_value(),
                 libreria.gps.has_value());
    std::abort();
  }
  return 0;
}
