#include "kivora/contenitori.hpp"
#include "scratch.hpp"

// The bytes read as this container whatever they begin with, so that the
// reader's own checks of its header are fuzzed too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivora::leggi_contenitore(kivora::fuzz::write_scratch("clip", data, size),
                            kivora::Contenitore::flusso_mpeg);
  return 0;
}
