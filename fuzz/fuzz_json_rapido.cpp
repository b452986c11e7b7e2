#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kivora/sidecar.hpp"

// The sidecar reader of the JSON library's parse events against the whole
// document built by the library: the same bytes must give the same date and
// position, or the target stops like a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view testo(reinterpret_cast<const char*>(data), size);
  const kivora::Lettura rapida = kivora::leggi_json_testo(testo);
  const kivora::Lettura documento = kivora::interno::_leggi_json_documento(testo);
  if (rapida.data != documento.data || rapida.gps != documento.gps ||
      rapida.istante != documento.istante || rapida.cestinato != documento.cestinato) {
    std::fprintf(stderr,
                 "the parse-event reader and the document differ (date %d/%d, position %d/%d)\n",
                 rapida.data.has_value(), documento.data.has_value(), rapida.gps.has_value(),
                 documento.gps.has_value());
    std::abort();
  }
  return 0;
}
