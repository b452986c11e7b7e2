/*
 * Passes the process's arguments to the window program's start-up and returns its exit status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return kivora::app::main(argc, argv); }
