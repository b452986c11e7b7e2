#include <filesystem>

#include "kivora/registro.hpp"
#include "scratch.hpp"

// Only the reading side: an undo driven by arbitrary rows would move and
// create files wherever the rows point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dest = kivora::fuzz::scratch_folder() / "dest";
  std::filesystem::create_directories(dest);
  kivora::fuzz::write_scratch("dest/_kivora_log.csv", data, size);
  kivora::si_puo_annullare(dest);
  return 0;
}
