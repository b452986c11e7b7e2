// The check the short ways' targets share: wherever a short way answers, the
// library reading the same bytes as a file named `nome` must give the same
// date, position and offset; a difference stops the target like a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kivora/exif_rapido.hpp"
#include "scratch.hpp"

namespace kivora::fuzz {

inline void come_la_libreria(const std::optional<Lettura>& rapida, const std::string& nome,
                             const std::uint8_t* data, std::size_t size) {
  if (!rapida) return;
  const auto libreria = interno::_leggi_exif_libreria(write_scratch(nome, data, size));
  if (rapida->data != libreria.data || rapida->gps != libreria.gps ||
      rapida->scarto != libreria.scarto) {
    std::fprintf(stderr, "the short way and the library differ (date %d/%d, position %d/%d)\n",
                 rapida->data.has_value(), libreria.data.has_value(), rapida->gps.has_value(),
                 libreria.gps.has_value());
    std::abort();
  }
}

}  // namespace kivora::fuzz
