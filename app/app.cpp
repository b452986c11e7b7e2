// Placeholder until the window lands.
#include "app/app.hpp"

#include <QApplication>
#include <QLabel>

namespace kivora::app {

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QLabel label("KIVORA");
  label.show();
  return qt.exec();
}

}  // namespace kivora::app
