// Prints what the metadata readers return for each file named on the command
// line, one tab-separated line per file: path, date, latitude, longitude
// (empty fields for nothing). Files go to the reader the organize run would
// choose by extension.
#include <cstdio>
#include <filesystem>

#include "kivora/comune.hpp"
#include "kivora/exif.hpp"
#include "kivora/video.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    const bool video = kivora::contiene(kivora::ESTENSIONI_QUICKTIME, kivora::estensione(file));
    const kivora::Lettura r = video ? kivora::leggi_video(file) : kivora::leggi_exif(file);
    std::printf("%s\t", argv[i]);
    if (r.data) {
      std::printf("%04d:%02d:%02d %02d:%02d:%02d", r.data->anno, r.data->mese, r.data->giorno,
                  r.data->ora, r.data->minuto, r.data->secondo);
    }
    if (r.gps) {
      std::printf("\t%.9f\t%.9f\n", r.gps->lat, r.gps->lon);
    } else {
      std::printf("\t\t\n");
    }
  }
  return 0;
}
