// Shows KIVORA's window on the current X display in a series of states and
// saves a picture of each: screenshots <folder> <language> <prefix>.
// Run through tools/screenshots.sh, which starts Xvfb and sets the appearance.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/qt_language.hpp"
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

// Saves the window; with `around_it`, the screen around every window shown,
// so an open list or a message box is in the picture too.
void snap(QWidget* w, const QString& name, bool around_it = false) {
  QTest::qWait(400);
  QPixmap shot;
  if (around_it) {
    QRect area;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->isVisible()) area |= top->frameGeometry();
    }
    shot = w->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  } else {
    shot = w->screen()->grabWindow(w->winId());
  }
  const QString file = out_folder + "/" + prefix + "-" + name + ".png";
  if (!shot.save(file)) std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
  std::printf("%s\n", qPrintable(file));
}

App* fresh(QSize size = {1040, 700}) {
  auto* w = new App;
  w->resize(size);
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) std::fprintf(stderr, "window not shown\n");
  // Active, as under a desktop, so keyboard focus shows its ring.
  w->activateWindow();
  if (!QTest::qWaitForWindowActive(w)) std::fprintf(stderr, "window not active\n");
  return w;
}

Message done(Esito s) {
  Message m;
  m.kind = Message::Kind::done;
  m.summary = std::move(s);
  m.dest = "/home/ana/Pictures/KIVORA Organized";
  return m;
}

std::string under(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += char(fs::path::preferred_separator);
    out += p;
  }
  return out;
}

// One summary of each kind that the report shows.
std::vector<std::pair<std::string, Message>> reports() {
  std::vector<std::pair<std::string, Message>> out;
  Esito preview;
  preview.totale = preview.esaminati = 48'210;
  preview.simulazione = true;
  preview.sposta = true;
  preview.conta.imposta("ok", 47'012);
  preview.conta.imposta("byte_ok", 96'400'000'000);
  preview.conta.imposta("doppioni", 1'187);
  preview.conta.imposta("doppioni_destinazione", 650);
  preview.conta.imposta("byte_doppioni", 3'870'000'000);
  preview.conta.imposta("senza_data", 312);
  preview.conta.imposta("senza_luogo", 9'044);
  preview.conta.imposta("errori", 11);
  preview.conta.imposta("lasciati", 1'352);
  preview.lasciati_per_tipo = {{".cr3", 40}, {".mts", 12}, {".xmp", 1'290}, {"", 10}};
  preview.resoconto = "/tmp/list.csv";
  for (int i = 0; i < 11; ++i) {
    preview.errori.emplace_back("/photos/broken/IMG_" + std::to_string(4000 + i) + ".HEIC",
                                i % 3 == 0
                                    ? "cannot open '/photos/broken/IMG_" +
                                          std::to_string(4000 + i) + ".HEIC': Permission denied"
                                    : "the file is shorter than its header says");
  }
  const char* months[] = {"01 - January", "02 - February", "03 - March", "04 - April",
                          "05 - May",     "06 - June",     "07 - July",  "08 - August"};
  const char* places[] = {"Indonesia - Ubud", "Italy - Rome", "Japan - Kyoto", "No location"};
  std::uint64_t n = 7;
  for (const char* year : {"2022", "2023", "2024"}) {
    for (const char* month : months) {
      for (const char* place : places) {
        preview.per_cartella[under({year, month, place})] = (n = n * 37 % 2'003) + 1;
      }
    }
  }
  preview.per_cartella["Unknown date"] = 1'234'567;
  out.emplace_back("preview", done(preview));

  Esito organized = preview;
  organized.simulazione = false;
  organized.secondi = 2'475;
  out.emplace_back("done", done(organized));

  // A rerun: every file is already in the destination.
  Esito rerun;
  rerun.totale = rerun.esaminati = 2'265;
  rerun.simulazione = true;
  rerun.conta.imposta("gia_presenti", 2'265);
  rerun.conta.imposta("doppioni", 2'265);
  rerun.conta.imposta("doppioni_destinazione", 2'265);
  rerun.conta.imposta("byte_doppioni", 2'700'000'000);
  out.emplace_back("already-there", done(rerun));

  // Run-wide warnings: a read-only destination, a disk too small.
  Esito read_only = preview;
  read_only.avvisi.push_back({Avviso::Tipo::non_scrivibile, "", "/media/ana/CARD/Sorted"});
  out.emplace_back("read-only", done(read_only));
  Esito no_room = preview;
  no_room.avvisi.push_back(
      {Avviso::Tipo::spazio, "", "/media/ana/USB", false, 96'400'000'000, 12'300'000'000});
  out.emplace_back("no-room", done(no_room));

  // A move from a locked card: every file failed.
  Esito failed;
  failed.totale = failed.esaminati = 65;
  failed.sposta = true;
  failed.conta.imposta("errori", 65);
  for (int i = 0; i < 65; ++i) {
    failed.errori.emplace_back(
        "/media/ana/CARD/DCIM/100CANON/IMG_" + std::to_string(1000 + i) + ".JPG",
        "cannot move files out of the folder '/media/ana/CARD/DCIM/"
        "100CANON': Read-only file system");
  }
  out.emplace_back("all-failed", done(failed));

  Esito stopped_run = organized;
  stopped_run.interrotto = true;
  stopped_run.esaminati = 20'001;
  out.emplace_back("stopped-run", done(stopped_run));

  Esito stopped = preview;
  stopped.interrotto = true;
  stopped.esaminati = 20'001;
  out.emplace_back("stopped", done(stopped));

  Esito full = organized;
  full.interrotto = true;
  full.conta.imposta("disco_pieno", 1);
  out.emplace_back("disk-full", done(full));

  Esito empty;
  empty.simulazione = true;
  out.emplace_back("nothing", done(empty));

  Message undone;
  undone.kind = Message::Kind::undone;
  undone.back = 45'118;
  undone.failed = 3;
  undone.back_into = {folder("Pictures/Google Takeout/Takeout/Google Photos/Photos from 2023"),
                      folder("Pictures/Phone")};
  out.emplace_back("undone", undone);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  apply_default_theme();
  if (argc < 4) {
    std::fprintf(stderr, "usage: screenshots <folder> <language> <prefix>\n");
    return 2;
  }
  // With a fourth argument "few", only the pictures that show the window's
  // density (the run at twice the scale).
  const bool few = argc > 4 && std::string(argv[4]) == "few";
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
  {  // Folders chosen, some with long paths and names that look like markup;
     // then more than three.
    App* w = fresh();
    w->_add_folders({folder("Pictures/Google Takeout/Takeout/Google Photos/Photos from 2023"),
                     folder("Pictures/<b>trip</b>"), folder("Desktop/<i>holiday")});
    w->structure->pick("place-date");
    w->mode->pick("move");
    snap(w, "folders");
    if (few) {
      delete w;
      goto reports;
    }
    // The keyboard on the choices: the focus ring on the chosen segment.
    w->structure->segments().at(1)->setFocus(Qt::TabFocusReason);
    snap(w, "focus-segment");
    w->preview_button->setFocus(Qt::TabFocusReason);
    snap(w, "focus-preview");
    // An engine message that quotes such a path, in its box.
    dialogs::set_automatic(false);
    QTimer::singleShot(300, [w] {
      snap(w, "error-box", true);
      if (auto* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Escape);
    });
    dialogs::tell(w, dialogs::Kind::error,
                  "cannot open '" + QString::fromStdString(folder("Desktop/<i>holiday").string()) +
                      "/<b>IMG_0001.jpg'");
    dialogs::set_automatic(true);
    // The open language list, an entry under the pointer.
    w->language->showPopup();
    w->language->view()->setCurrentIndex(w->language->model()->index(3, 0));
    snap(w, "language-list", true);
    w->language->hidePopup();
    w->_add_folders({folder("Desktop/Camera card")});
    w->structure->pick("date");
    snap(w, "more-folders");
    // The folded folders shown, each with its own ✕.
    if (auto* more = w->findChild<QPushButton*>("more_button")) more->click();
    snap(w, "more-folders-open");
    {  // Folders dragged over the window: the list shows that it takes them.
      QMimeData mime;
      mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder("Desktop/New").string()))});
      QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &mime, Qt::LeftButton,
                            Qt::NoModifier);
      QCoreApplication::sendEvent(w, &enter);
      snap(w, "drop-offered");
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(w, &leave);
    }
    delete w;
  }
  {  // A larger window: only the right panel grows, the report's text stays
     // at its left.
    App* w = fresh({1400, 900});
    w->_add_folders({folder("Pictures/Holidays")});
    snap(w, "wide");
    w->_render(reports().front().second);
    snap(w, "wide-report");
    delete w;
  }
  {  // A run under way: held at its start, then shown with a count.
    App* w = fresh();
    w->_add_folders({folder("Pictures/Holidays")});
    std::promise<void> release;
    auto held = release.get_future().share();
    App::worker_started_for_testing = [held] { held.wait(); };
    w->preview_button->click();
    snap(w, "busy-scan");
    Message m;
    m.kind = Message::Kind::progress;
    m.phase = "work";
    m.done = 12'345;
    m.total = 67'890;
    w->messages.put(m);
    snap(w, "busy-work");
    // A real run: bytes of the total, the rate and the time left.
    w->run_bytes = 96'400'000'000;
    w->work_since =
        App::Since{std::chrono::steady_clock::now() - std::chrono::seconds(600), 2'000, 0};
    m.bytes = 24'100'000'000;
    w->messages.put(m);
    snap(w, "busy-bytes");
    m.phase = "destinazione";
    w->messages.put(m);
    snap(w, "busy-destination");
    release.set_value();
    if (!QTest::qWaitFor([w] { return !w->running; }, 30000)) std::fprintf(stderr, "run hung\n");
    App::worker_started_for_testing = nullptr;
    delete w;
  }
  {  // Two real runs moved files into one destination: the Undo question,
     // then the last run put back.
    set_open_folder_for_testing([](const fs::path&) {});
    App* w = fresh();
    const auto photos = [](const fs::path& where, const std::string& stem) {
      for (int i = 0; i < 3; ++i) {
        std::ofstream(where / (stem + std::to_string(i) + ".jpg")) << stem << i;
      }
    };
    const fs::path phone = folder("Pictures/Phone");
    photos(phone, "IMG_2024071");
    w->_add_folders({phone});
    w->structure->pick("date");
    w->mode->pick("move");
    const auto organize = [w] {
      w->preview_button->click();
      if (!QTest::qWaitFor([w] { return !w->running; }, 30000)) std::fprintf(stderr, "run hung\n");
      dialogs::set_next_answer(QMessageBox::Ok);
      w->run_button->click();
      if (!QTest::qWaitFor([w] { return !w->running; }, 30000)) std::fprintf(stderr, "run hung\n");
    };
    organize();
    const fs::path card = folder("Desktop/Camera card/DCIM");
    photos(card, "IMG_2024081");
    w->_add_folders({card});
    organize();
    dialogs::set_automatic(false);
    QTimer::singleShot(300, [w] {
      snap(w, "undo-question", true);
      if (auto* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Escape);
    });
    w->_undo();
    dialogs::set_automatic(true);
    dialogs::set_next_answer(QMessageBox::Yes);
    w->_undo();
    if (!QTest::qWaitFor([w] { return !w->running; }, 30000)) std::fprintf(stderr, "undo hung\n");
    snap(w, "report-undone-last");
    set_open_folder_for_testing({});
    delete w;
  }
reports:
  for (const auto& [name, message] : reports()) {
    if (few && name != "preview" && name != "stopped") continue;
    App* w = fresh();
    w->_add_folders({folder("Pictures/Holidays")});
    w->_render(message);
    w->_refresh();
    snap(w, QString::fromStdString("report-" + name));
    delete w;
  }
  {  // Qt's own texts in the window's language: standard buttons and the folder chooser.
    follow_language();
    App* w = fresh();
    const auto text = [](std::string_view english) {
      return QString::fromStdString(i18n::_(english));
    };
    {  // the dialogs go before their parent window
      QMessageBox undo(QMessageBox::Question, APP,
                       text("Put the moved files back where they were?"),
                       QMessageBox::Ok | QMessageBox::Cancel, w);
      undo.show();
      snap(&undo, "dialog-ok-cancel");
      undo.hide();
      // The question before a real run: its buttons say what they do.
      QMessageBox start(QMessageBox::Question, APP,
                        QString::fromStdString(
                            i18n::_("Copy {n} photos and videos ({size}) into “{dest}”?\n\nThe "
                                    "originals stay exactly where they are.",
                                    {{"n", "2,265"},
                                     {"size", "2.7 GB"},
                                     {"dest", "/home/ana/Pictures/KIVORA Organized"}})),
                        QMessageBox::NoButton, w);
      start.addButton(text("Copy"), QMessageBox::AcceptRole);
      start.addButton(text("Don't organize"), QMessageBox::RejectRole);
      start.show();
      snap(&start, "dialog-start");
      start.hide();
      QMessageBox quit(QMessageBox::Question, APP,
                       text("KIVORA is still working. Stop and quit?\n\nFiles already organized "
                            "stay where they are."),
                       QMessageBox::Yes | QMessageBox::No, w);
      quit.show();
      snap(&quit, "dialog-yes-no");
      quit.hide();
      folder("Pictures/Holidays");
      folder("Pictures/Google Takeout");
      folder("Desktop/Old phone");
      QFileDialog chooser(w, text("Choose a folder with photos"), QString::fromStdString(scratch));
      chooser.setFileMode(QFileDialog::Directory);
      chooser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
      chooser.resize(820, 520);
      chooser.show();
      snap(&chooser, "folder-chooser");
      chooser.hide();
    }
    delete w;
  }
  return 0;
}
