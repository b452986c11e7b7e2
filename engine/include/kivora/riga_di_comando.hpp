// The engine's command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kivora {

// What the command line knows of where it prints.
struct Terminale {
  // Standard error is a terminal someone watches: a run shows its progress
  // there and every run, preview and undo ends with a summary in plain words.
  bool errori = false;
};

// Runs the command line with `argomenti` (without the program name), printing
// to `out` and `err`. Returns the exit status: 0, 1 (a KivoraError), 2
// (usage) or, with --strict, 3 (a file failed, the disk filled, a preview
// foresaw a problem, or an undo left files behind).
int riga_di_comando(const std::vector<std::string>& argomenti, std::ostream& out, std::ostream& err,
                    Terminale terminale = {});

}  // namespace kivora
