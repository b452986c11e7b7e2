#include <system_error>

#include "kivora/archivio.hpp"
#include "scratch.hpp"

// The first byte picks the kind the rest is opened as; every member is listed,
// small ones read, and the others streamed to a partial file and dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const nomi[] = {"a.zip", "a.tar", "a.tgz"};
  const auto archivio = kivora::fuzz::write_scratch(nomi[data[0] % 3], data + 1, size - 1);
  const auto dest = kivora::fuzz::scratch_folder() / "dest";
  std::filesystem::create_directories(dest);
  try {
    kivora::Archivio a(archivio);
    for (int n = 0; n < 10'000; ++n) {
      const auto m = a.prossimo();
      if (!m) break;
      if (m->tipo != kivora::TipoMembro::file || !m->problema.empty()) continue;
      if (n % 2 == 0) {
        a.leggi_piccolo(65'536);
      } else if (m->dimensione <= (1u << 20)) {
        try {
          kivora::MembroEstratto e = a.estrai(*m, dest);
        } catch (const std::system_error&) {
        }
      }
    }
  } catch (const std::system_error&) {
  }
  return 0;
}
