/*
 * Passes the arguments and standard streams on; the result becomes the exit status.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "kivora/riga_di_comando.hpp"

int main(int argc, char** argv) {
  // Redirecting standard output alone leaves `errori` unchanged.
  return kivora::riga_di_comando(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                 std::cerr, {.errori = ::isatty(STDERR_FILENO) == 1});
}
