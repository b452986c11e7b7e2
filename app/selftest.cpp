// A check, without a user, that an installation carries what the window needs.
#include <QApplication>
#include <memory>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "kivora/fuso.hpp"
#include "kivora/luoghi.hpp"

namespace kivora::app {

int selftest() {
  // English, as at start: the remembered language is neither read nor written.
  auto window = std::make_unique<App>();
  QCoreApplication::processEvents();

  // Throws when the cities list is missing or empty; the caller reports it.
  { const Luoghi places(file_luoghi(), "citta"); }
  // The system's time zones date photos by the clock of their place.
  if (!data_nel_fuso(0, "Europe/Paris")) return 1;

  for (const auto& language : i18n::LANGUAGES) {
    i18n::current = std::string(language.code);
    window->_rebuild();
    QCoreApplication::processEvents();
    window->grab();  // paints every widget, as showing would
  }
  return window->drop_ok && window->logo ? 0 : 1;
}

}  // namespace kivora::app
