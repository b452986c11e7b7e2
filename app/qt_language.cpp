#include "app/qt_language.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>
#include <string>

#include "i18n/i18n.hpp"

namespace kivora::app {

namespace {

std::unique_ptr<QTranslator> translator;
std::string followed = "en";  // the language Qt's texts were last set for
bool followed_ok = true;

// Qt names its files by locale; the window's Chinese is simplified Chinese.
QString qt_locale(const std::string& code) {
  if (code == "zh") return QStringLiteral("zh_CN");
  return QString::fromStdString(code);
}

}  // namespace

bool follow_language() {
  if (QCoreApplication::instance() == nullptr) return false;
  const std::string code = i18n::current;
  if (code == followed) return followed_ok;
  if (translator) {
    QCoreApplication::removeTranslator(translator.get());
    translator.reset();
  }
  followed = code;
  followed_ok = true;
  if (code == "en") return true;
  auto loaded = std::make_unique<QTranslator>();
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Without the system's Qt translations the buttons stay in English; the
  // window's own texts come from its catalogue either way.
  followed_ok = loaded->load(QStringLiteral("qtbase_") + qt_locale(code), folder) &&
                QCoreApplication::installTranslator(loaded.get());
  if (followed_ok) translator = std::move(loaded);
  return followed_ok;
}

}  // namespace kivora::app
