// The outcome of a finished run or undo, in the right panel.
#include "app/app.hpp"

namespace kivora::app {

void App::_render(const Message&) {}
void App::_report(const Esito&) {}
void App::_show_result(const QString&, const char*, const QString&,
                       const std::vector<std::pair<QString, QString>>&, const QString&,
                       const QString&) {}

}  // namespace kivora::app
