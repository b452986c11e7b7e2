// Loaded into the real kivora program (LD_PRELOAD) by the signal tests, it
// plays the user's part: it presses Preview, Organize, the confirmation's OK
// and the window's close as KIVORA_DRIVE asks, and writes a line to standard
// error for every box that opens, so the test knows when to send its signal.
// It only uses the window through Qt and the widgets' object names; the
// program itself is not changed for it.
//   KIVORA_DRIVE=start-now      Preview, then Organize: "Start now?" stays open.
//   KIVORA_DRIVE=still-working  Preview, Organize, OK, then close the window
//                               once files are being copied.
//   KIVORA_DRIVE=chooser        "+ Add folder": the folder chooser stays open.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

QWidget* window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "App") return w;
  }
  return nullptr;
}

QPushButton* button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(name); }

void say(const QString& line) {
  std::fprintf(stderr, "KIVORA-DRIVE %s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

enum class Step { preview, previewing, confirm, copying, closed };

void drive() {
  const char* wanted = std::getenv("KIVORA_DRIVE");
  const std::string plan = wanted ? wanted : "";
  auto* timer = new QTimer(QCoreApplication::instance());
  auto step = std::make_shared<Step>(Step::preview);
  auto last_box = std::make_shared<QPointer<QWidget>>();
  QObject::connect(timer, &QTimer::timeout, [=] {
    // Every box that opens is announced once; a plan's own step may answer it.
    QWidget* open = QApplication::activeModalWidget();
    auto* box = qobject_cast<QMessageBox*>(open);
    if (open != nullptr && open != *last_box) {
      *last_box = open;
      // A chooser by its title, a message box by its text.
      say("box: " + (box ? box->text() : open->windowTitle()).replace('\n', ' '));
      if (box && plan == "still-working" && *step == Step::confirm) {
        *step = Step::copying;
        // The confirmation's verb ("Copy", "Move"): its accepting button.
        QAbstractButton* go = box->button(QMessageBox::Ok);
        for (QAbstractButton* b : box->buttons()) {
          if (box->buttonRole(b) == QMessageBox::AcceptRole) go = b;
        }
        QTimer::singleShot(0, go, &QAbstractButton::click);
      }
      return;
    }
    QWidget* w = window();
    if (w == nullptr || plan.empty() || open != nullptr) return;
    if (plan == "chooser") {
      if (*step == Step::preview) {
        *step = Step::closed;
        QTimer::singleShot(0, button(w, "add_button"), &QAbstractButton::click);
      }
      return;
    }
    auto* preview = button(w, "preview_button");
    auto* run = button(w, "run_button");
    auto* stop = button(w, "stop_button");
    switch (*step) {
      case Step::preview:
        if (preview && preview->isEnabled()) {
          *step = Step::previewing;
          preview->click();
        }
        break;
      case Step::previewing:
        if (run && run->isEnabled()) {
          *step = Step::confirm;
          QTimer::singleShot(0, run, &QAbstractButton::click);
        }
        break;
      case Step::copying: {
        // Copying, with files left: the close question finds a run under way.
        auto* bar = w->findChild<QProgressBar*>("bar");
        if (stop && stop->isVisible() && bar && bar->maximum() > 0 && bar->value() > 0) {
          *step = Step::closed;
          QTimer::singleShot(0, w, &QWidget::close);
        }
        break;
      }
      case Step::confirm:
      case Step::closed:
        break;
    }
  });
  timer->start(5);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
