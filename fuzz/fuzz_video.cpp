#include "kivora/video.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivora::leggi_video(kivora::fuzz::write_scratch("clip.mov", data, size));
  return 0;
}
