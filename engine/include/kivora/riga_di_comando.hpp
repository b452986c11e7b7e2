// The engine's command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kivora {

// Runs the command line with `argomenti` (without the program name), printing
// to `out` and `err`. Returns the exit status: 0, 1 (a KivoraError) or 2
// (usage).
int riga_di_comando(const std::vector<std::string>& argomenti, std::ostream& out,
                    std::ostream& err);

}  // namespace kivora
