// Shows KIVORA's window on the current X display in a series of states and
// saves a picture of each: screenshots <folder> <language> <prefix>.
// Run through tools/screenshots.sh, which starts Xvfb and sets the appearance.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/theme.hpp"
#include "app/util.hpp"
#include "i18n/i18n.hpp"
#include "settings/settings.hpp"

using namespace kivora;
using namespace kivora::app;
namespace fs = std::filesystem;

namespace {

QString out_folder, prefix;
fs::path scratch;

fs::path folder(const std::string& relative) {
  const fs::path p = scratch / relative;
  fs::create_directories(p);
  return fs::canonical(p);
}

void snap(App* w, const QString& name) {
  QTest::qWait(400);
  const QPixmap shot = w->screen()->grabWindow(w->winId());
  const QString file = out_folder + "/" + prefix + "-" + name + ".png";
  if (!shot.save(file)) std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
  std::printf("%s\n", qPrintable(file));
}

App* fresh(QSize size = {1040, 700}) {
  auto* w = new App;
  w->resize(size);
  w->show();
  QTest::qWaitForWindowExposed(w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  apply_default_theme();
  if (argc < 4) {
    std::fprintf(stderr, "usage: screenshots <folder> <language> <prefix>\n");
    return 2;
  }
  out_folder = QString::fromLocal8Bit(argv[1]);
  i18n::current = argv[2];
  prefix = QString::fromLocal8Bit(argv[3]);
  QTemporaryDir temp;
  scratch = fs::path(temp.path().toStdString());
  settings::set_file_for_testing(scratch / "settings.json");
  dialogs::set_automatic(true);

  {  // A new window.
    App* w = fresh();
    snap(w, "start");
    delete w;
  }
  {  // Folders chosen, some with long paths; then more than three.
    App* w = fresh();
    w->_add_folders({folder("Pictures/Google Takeout/Takeout/Google Photos/Photos from 2023"),
                     folder("Pictures/iCloud Photos/Exported on a rainy afternoon"),
                     folder("Desktop/Old phone")});
    w->structure->pick("place-date");
    w->mode->pick("move");
    snap(w, "folders");
    w->_add_folders({folder("Desktop/Camera card")});
    w->structure->pick("date");
    snap(w, "more-folders");
    delete w;
  }
  {  // A larger window: only the right panel grows.
    App* w = fresh({1400, 900});
    w->_add_folders({folder("Pictures/Holidays")});
    snap(w, "wide");
    delete w;
  }
  return 0;
}
