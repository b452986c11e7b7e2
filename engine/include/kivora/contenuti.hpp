// The content index: exact duplicates by size, quick digest and full digest.
#pragma once

#include <cstdint>
#include <optional>

#include "kivora/comune.hpp"

namespace kivora {

class Contenuti {
 public:
  explicit Contenuti(bool veloce = false);

  // Registers the files already in `cartella` (sizes only; digests are read
  // when needed). Returns their number; 0 when `cartella` is not a folder.
  std::size_t carica_cartella(const fs::path& cartella);

  // A registered file with the same content as `file` of size `dim`, or
  // nothing. An empty file never has one.
  std::optional<fs::path> identico_a(const fs::path& file, std::uint64_t dim);

  // Registers `dove`; with `letto_da`, the digests already read from that path
  // are carried over to `dove`.
  void aggiungi(const fs::path& dove, std::uint64_t dim,
                const std::optional<fs::path>& letto_da = std::nullopt);

  // Drops what was cached about `file`.
  void dimentica(const fs::path& file);

 private:
  bool veloce_;
};

}  // namespace kivora
