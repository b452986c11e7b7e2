#include "kivora/luoghi.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto p = kivora::fuzz::write_scratch("cities.csv", data, size);
  try {
    kivora::Luoghi luoghi(p, "citta");
    luoghi.nome(kivora::Posizione{45.4642, 9.19});
    luoghi.nome(kivora::Posizione{-33.9, 151.2});
  } catch (const kivora::KivoraError&) {
    // An empty or invalid list is reported to the user; that is the expected outcome.
  }
  return 0;
}
