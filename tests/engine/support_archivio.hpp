// Writing test archives with libarchive's own writer.
#pragma once

#include <string>
#include <vector>

#include "kivora/archivio.hpp"

namespace kivora::prova {

// One entry to write into a test archive.
struct VoceArchivio {
  std::string nome;
  std::string contenuto;
  TipoMembro tipo = TipoMembro::file;
  std::string bersaglio = {};  // target of a link
  bool rigido = false;         // a hard link instead of a symbolic one
};

// Writes `voci` into `archivio` with libarchive's writer, in the kind its name
// says; `opzioni` go to the writer (an encryption method, for instance).
void scrivi_archivio(const fs::path& archivio, const std::vector<VoceArchivio>& voci,
                     const char* opzioni = nullptr, const char* chiave = nullptr);

}  // namespace kivora::prova
