// The window program's start-up.
#include <QApplication>
#include <QPointer>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/app.hpp"
#include "app/theme.hpp"
#include "i18n/i18n.hpp"

namespace kivora::app {

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setApplicationName(APP);
  // Light or dark comes from the system's palette; the toolkit's own look
  // supplies whatever the window leaves unset.
  apply_default_theme();

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) {
      try {
        return selftest();
      } catch (const std::exception& e) {
        // A package without its cities list fails here, loudly.
        std::cerr << e.what() << '\n';
        return 1;
      }
    }
  }

  i18n::load();
  QPointer<App> window = new App;
  window->show();
  const int status = qt.exec();
  // Joins a worker that is still finishing, should the loop end first.
  delete window.data();
  return status;
}

}  // namespace kivora::app
