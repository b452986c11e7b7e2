/*
 * Picks the metadata reader for a media file from its extension alone, with one overload working
 * from a path and the other from an already opened file.
 */
#include "kivora/propri.hpp"

#include "kivora/contenitori.hpp"
#include "kivora/exif.hpp"
#include "kivora/video.hpp"

namespace kivora {

Lettura leggi_propri(const fs::path& file, std::string_view estensione_minuscola) {
  // Tested first, so an extension in both lists goes to leggi_video.
  if (contiene(ESTENSIONI_QUICKTIME, estensione_minuscola)) return leggi_video(file);
  if (contiene(ESTENSIONI_VIDEO, estensione_minuscola)) return leggi_contenitore(file);
  return leggi_exif(file, estensione_minuscola);
}

Lettura leggi_propri(const FileAperto& aperto, const fs::path& file,
                     std::string_view estensione_minuscola) {
  if (contiene(ESTENSIONI_QUICKTIME, estensione_minuscola)) return leggi_video(aperto, file);
  if (contiene(ESTENSIONI_VIDEO, estensione_minuscola)) return leggi_contenitore(aperto, file);
  // Any extension in neither list ends here, even an empty or unknown one.
  return leggi_exif(aperto, file, estensione_minuscola);
}

}  // namespace kivora
