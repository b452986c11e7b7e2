// Placeholder until the command line lands.
#include "kivora/riga_di_comando.hpp"

namespace kivora {

int riga_di_comando(const std::vector<std::string>&, std::ostream& out, std::ostream&) {
  out << "KIVORA engine\n";
  return 0;
}

}  // namespace kivora
