#include "app/app.hpp"

namespace kivora::app {

int selftest() { return 1; }

}  // namespace kivora::app
