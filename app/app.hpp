// The window program's entry.
#pragma once

namespace kivora::app {

// Runs the window program; returns its exit status.
int main(int argc, char** argv);

}  // namespace kivora::app
