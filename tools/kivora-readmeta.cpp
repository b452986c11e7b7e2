// Prints what the metadata readers return for each file named on the command
// line, one tab-separated line per file: path, date, latitude, longitude
// (empty fields for nothing), and the way the answer came: "short" (the EXIF
// reader's short way for plain JPEGs), "library" (the EXIF library) or
// "video" (movie atoms or another container's header). Files go to the reader
// the organize run would choose by extension.
//
//   kivora-readmeta [--library] FILE...
//
// With --library the EXIF reader's library alone answers every photo, as it
// did before the short way existed, so the two ways can be compared.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kivora/comune.hpp"
#include "kivora/exif.hpp"
#include "kivora/exif_rapido.hpp"
#include "kivora/propri.hpp"

int main(int argc, char** argv) {
  int primo = 1;
  const bool libreria = argc > 1 && std::strcmp(argv[1], "--library") == 0;
  if (libreria) ++primo;
  for (int i = primo; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    const std::string est = kivora::estensione(file);
    const bool video = kivora::contiene(kivora::ESTENSIONI_QUICKTIME, est) ||
                       kivora::contiene(kivora::ESTENSIONI_VIDEO, est);
    const char* via = "video";
    kivora::Lettura r;
    if (video) {
      r = kivora::leggi_propri(file, est);
    } else if (libreria) {
      r = kivora::interno::_leggi_exif_libreria(file);
      via = "library";
    } else {
      r = kivora::leggi_exif(file);
      via = kivora::interno::_leggi_exif_rapido(file) ? "short" : "library";
    }
    std::printf("%s\t", argv[i]);
    if (r.data) {
      std::printf("%04d:%02d:%02d %02d:%02d:%02d", r.data->anno, r.data->mese, r.data->giorno,
                  r.data->ora, r.data->minuto, r.data->secondo);
    }
    if (r.gps) {
      std::printf("\t%.9f\t%.9f", r.gps->lat, r.gps->lon);
    } else {
      std::printf("\t\t");
    }
    std::printf("\t%s\n", via);
  }
  return 0;
}
