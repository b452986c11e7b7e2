#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "kivora/organizza.hpp"
#include "scratch.hpp"

// A whole run over one archive, as a preview and then as a real copy into a
// scratch destination: the members listed, the sidecars read, every member
// made ready in stored order and placed. Whatever the bytes, nothing may
// appear beside the archive but the destination, and no partial file may stay.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  if (size == 0) return 0;
  static const char* const nomi[] = {"a.zip", "a.tar", "a.tgz"};
  const fs::path archivio = kivora::fuzz::write_scratch(nomi[data[0] % 3], data + 1, size - 1);
  const fs::path dest = kivora::fuzz::scratch_folder() / "dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  for (const bool anteprima : {true, false}) {
    kivora::Opzioni o;
    o.simulazione = anteprima;
    o.lettori = 0;
    try {
      kivora::organizza({archivio}, dest, o);
    } catch (const std::exception&) {
      // a request refused, or the destination that could not be made: no harm
    }
  }
  for (const auto& e : fs::directory_iterator(kivora::fuzz::scratch_folder())) {
    const std::string n = e.path().filename().string();
    if (n != "dest" && n != nomi[0] && n != nomi[1] && n != nomi[2]) std::abort();
  }
  if (fs::is_directory(dest)) {
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.path().filename().string().ends_with(".kivora-part") || e.is_symlink()) std::abort();
    }
  }
  fs::remove_all(dest, ec);
  return 0;
}
