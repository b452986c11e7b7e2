// The window without a mouse: the Tab chain, the keys that move and press,
// the message boxes, the focus ring, and what a screen reader is told.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/theme.hpp"
#include "window.hpp"

using namespace kivora;
using namespace kivora::app;
using namespace kivora::app::prova;

namespace {

// A control as the tests name it: a segment by its choice and value.
QString name_of(QWidget* w) {
  if (w == nullptr) return "(none)";
  if (w->property("role") == "segment")
    return w->parentWidget()->objectName() + "/" + w->objectName();
  return w->objectName();
}

QStringList tab_chain(App* app) {
  QStringList out;
  QCoreApplication::processEvents();  // rows made since are shown
  app->language->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 40; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (i > 0 && focus == app->language) break;
    out << name_of(focus);
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  return out;
}

Message report_message() {
  Message m;
  m.kind = Message::Kind::done;
  m.summary.totale = m.summary.esaminati = 12;
  m.summary.simulazione = true;
  m.summary.conta.imposta("ok", 10);
  m.summary.conta.imposta("doppioni", 2);
  m.summary.per_cartella["2024"] = 10;
  return m;
}

// A shown, active window with two sources, a destination that exists and a
// preview's report on the right.
struct Shown {
  Window w;
  explicit Shown(const CartellaTemp& scratch) {
    w->_add_folders({make_folder(scratch / "a"), make_folder(scratch / "b")});
    make_folder(*w->dest);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
  }
  void report() {
    w->last = report_message();
    w->preview_ok = true;
    w->_render(*w->last);
    w->_refresh();
  }
};

// Every interactive element that a screen reader would reach without a name
// it can say (a symbol alone is no name).
void nameless(QAccessibleInterface* node, QStringList& out) {
  if (node == nullptr || node->state().invisible) return;
  static const QList<QAccessible::Role> interactive = {
      QAccessible::Button,   QAccessible::CheckBox,    QAccessible::RadioButton,
      QAccessible::ComboBox, QAccessible::ProgressBar, QAccessible::EditableText,
      QAccessible::SpinBox,  QAccessible::Slider,      QAccessible::Link,
      QAccessible::PageTab,  QAccessible::ButtonMenu,  QAccessible::ButtonDropDown};
  if (interactive.contains(node->role()) || node->state().focusable) {
    const QString name = node->text(QAccessible::Name);
    const bool spoken =
        std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); });
    if (!spoken) {
      QObject* o = node->object();
      out << QString("%1 '%2' (role %3)").arg(o ? o->objectName() : "?", name).arg(node->role());
    }
  }
  for (int i = 0; i < node->childCount(); ++i) nameless(node->child(i), out);
}

QAccessibleInterface* accessible(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

}  // namespace

class TestAccess : public QObject {
  Q_OBJECT

  std::unique_ptr<CartellaTemp> scratch;

 private slots:
  void init() {
    scratch = std::make_unique<CartellaTemp>();
    reset(*scratch);
  }
  void cleanup() {
    reset_appearance_for_testing();
    dialogs::set_automatic(true);
    scratch.reset();
  }

  void tab_follows_reading_order() {
    Shown s(*scratch);
    // Opened with the mouse in mind: no control holds the focus yet.
    QCOMPARE(QApplication::focusWidget(), s.w->centralWidget());
    s.report();
    QCOMPARE(tab_chain(s.w.get()).join(", "),
             QString("language, remove_button, remove_button, add_button, add_archive_button, "
                     "dest_button, "
                     "structure/date-place, detail/citta, clock/place, mode/copy, trash/leave, "
                     "sidecars/carry, "
                     "preview_button, "
                     "run_button, "
                     "open_button, folders"));
    // A disabled choice drops out; the chosen segment is the one that takes Tab.
    s.w->structure->pick("date");
    s.w->mode->pick("move");
    QCOMPARE(tab_chain(s.w.get()),
             (QStringList{"language", "remove_button", "remove_button", "add_button",
                          "add_archive_button", "dest_button", "structure/date", "clock/place",
                          "mode/move", "trash/leave", "sidecars/carry", "preview_button",
                          "open_button", "folders"}));
  }

  void arrow_keys_move_the_choice() {
    Shown s(*scratch);
    s.w->preview_ok = true;
    QWidget* first = s.w->structure->segments().at(0);
    first->setFocus(Qt::TabFocusReason);
    const struct {
      Qt::Key key;
      const char* value;
    } steps[] = {{Qt::Key_Right, "place-date"},
                 {Qt::Key_Right, "date"},
                 {Qt::Key_Left, "place-date"},
                 {Qt::Key_Up, "date-place"}};
    for (const auto& step : steps) {
      QTest::keyClick(QApplication::focusWidget(), step.key);
      QCOMPARE(s.w->opt.structure, std::string(step.value));
      QCOMPARE(name_of(QApplication::focusWidget()), "structure/" + QString(step.value));
    }
    QVERIFY(!s.w->preview_ok);
    QCOMPARE(s.w->example->text(), QString("e.g.  2024  /  07 - July  /  Indonesia - Ubud\n"
                                           "Dated by the clock where each photo was taken"));
  }

  void enter_and_ctrl_o_add_a_folder() {
    Shown s(*scratch);
    const fs::path c = make_folder(*scratch / "c"), d = make_folder(*scratch / "d");
    s.w->add_button->setFocus(Qt::TabFocusReason);
    dialogs::set_next_folder(qpath(c));
    QTest::keyClick(s.w->add_button, Qt::Key_Return);
    QCOMPARE(s.w->sources.back(), c);

    dialogs::set_next_folder(qpath(d));
    QTest::keyClick(s.w.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(s.w->sources.back(), d);

    // While a run is under way the shortcut does nothing, as the button.
    s.w->running = true;
    s.w->_refresh();
    dialogs::set_next_folder(qpath(make_folder(*scratch / "e")));
    QTest::keyClick(s.w.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(s.w->sources.size(), std::size_t(4));
    s.w->running = false;
  }

  // Real boxes: Escape gives the negative answer, and text that looks like
  // markup is shown as written.
  void message_boxes_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("escape");
    QTest::newRow("information") << int(QMessageBox::Ok) << int(QMessageBox::Ok);
    QTest::newRow("OK or Cancel") << int(QMessageBox::Ok | QMessageBox::Cancel)
                                  << int(QMessageBox::Cancel);
    QTest::newRow("Yes or No") << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::No);
  }
  void message_boxes() {
    QFETCH(int, buttons);
    Window w;
    dialogs::set_automatic(false);
    const QString text = "cannot open '/photos/<b>trip</b>/<i>holiday'";
    Qt::TextFormat format = Qt::AutoText;
    QString shown_text;
    std::function<void()> answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) {
        QTimer::singleShot(10, answer);
        return;
      }
      format = box->textFormat();
      shown_text = box->text();
      QTest::keyClick(box, Qt::Key_Escape);
    };
    QTimer::singleShot(0, answer);
    int result = QMessageBox::Ok;
    if (buttons == QMessageBox::Ok) {
      dialogs::tell(w.get(), dialogs::Kind::error, text);
    } else {
      result = dialogs::ask(w.get(), text, QMessageBox::StandardButtons(buttons));
    }
    QTEST(result, "escape");
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown_text, text);
  }

  // Each control, focused, changes its look against itself unfocused by at
  // least 3:1 somewhere, in both appearances.
  void focus_ring_is_visible_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void focus_ring_is_visible() {
    QFETCH(bool, dark);
    set_dark_for_testing(dark);
    Shown s(*scratch);
    s.report();
    const QStringList order = tab_chain(s.w.get());
    QList<QWidget*> chain;
    s.w->language->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < order.size(); ++i) {
      chain << QApplication::focusWidget();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (int i = 0; i < chain.size(); ++i) {
      QWidget* control = chain[i];
      QWidget* other = chain[(i + 1) % chain.size()];
      control->setFocus(Qt::TabFocusReason);
      const QImage on = control->grab().toImage();
      other->setFocus(Qt::TabFocusReason);
      const QImage off = control->grab().toImage();
      QCOMPARE(on.size(), off.size());
      double strongest = 1;
      for (int y = 0; y < on.height(); ++y) {
        for (int x = 0; x < on.width(); ++x) {
          strongest = std::max(strongest, contrast(on.pixelColor(x, y), off.pixelColor(x, y)));
        }
      }
      QVERIFY2(strongest >= 3, qPrintable(name_of(control) + QString(": %1").arg(strongest)));
    }
  }

  void screen_readers_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << "en";
    QTest::newRow("German") << "de";
    QTest::newRow("Chinese") << "zh";
  }
  void screen_readers() {
    QFETCH(QString, language);
    i18n::current = language.toStdString();
    Window w;
    std::vector<fs::path> four;
    for (const char* n : {"a", "b", "c", "d"}) four.push_back(make_folder(*scratch / n));
    w->_add_folders(four);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QStringList missing;

    // Idle: the remove buttons say what they do and which folder they take.
    nameless(accessible(w.get()), missing);
    QVERIFY2(missing.isEmpty(), qPrintable("idle: " + missing.join(", ")));
    const auto removes = w->sources_box->findChildren<QPushButton*>("remove_button");
    QCOMPARE(removes.size(), 2);
    QCOMPARE(accessible(removes[1])->text(QAccessible::Name), T("Remove this folder"));
    QCOMPARE(accessible(removes[1])->text(QAccessible::Description), qpath(four[1]));
    // The row that folds the others away names them.
    auto* more = w->sources_box->findChild<QPushButton*>("more_button");
    QVERIFY(more != nullptr);
    QCOMPARE(accessible(more)->text(QAccessible::Description),
             qpath(four[2]) + "\n" + qpath(four[3]));
    QCOMPARE(
        tab_chain(w.get()).mid(0, 5),
        (QStringList{"language", "remove_button", "remove_button", "more_button", "add_button"}));
    // Where the platform names a menu by its current entry, the description
    // says what the menu is.
    QCOMPARE(accessible(w->language)->text(QAccessible::Description), T("Language"));
    const auto numbers = w->findChildren<QLabel*>("card_number");
    QCOMPARE(accessible(numbers.at(1))->text(QAccessible::Name),
             T("Step {n} of {total}", {{"n", "2"}, {"total", "3"}}));
    QCOMPARE(accessible(w->detail->segments().at(1))->text(QAccessible::Description),
             T("Places by"));
    if (language != "en") QVERIFY(T("Remove this folder") != QString("Remove this folder"));

    // Busy: the progress bar is one, with its value.
    {
      Gate gate;
      w->opt.structure = "date";
      w->_start(true);
      Message m;
      m.kind = Message::Kind::progress;
      m.phase = "work";
      m.done = 12'345;
      m.total = 67'890;
      w->messages.put(m);
      QTRY_COMPARE(w->bar->value(), 181);
      missing.clear();
      nameless(accessible(w.get()), missing);
      QVERIFY2(missing.isEmpty(), qPrintable("busy: " + missing.join(", ")));
      QAccessibleInterface* bar = accessible(w->bar);
      QCOMPARE(bar->role(), QAccessible::ProgressBar);
      QCOMPARE(bar->text(QAccessible::Name), T("Preparing your preview"));
      QCOMPARE(bar->valueInterface()->currentValue().toInt(), 181);
      QCOMPARE(bar->valueInterface()->maximumValue().toInt(), 1000);
      QCOMPARE(bar->text(QAccessible::Description),
               T("{done} of {total} files", {{"done", "12,345"}, {"total", "67,890"}}));
      gate.open();
      QVERIFY(QTest::qWaitFor([&] { return !w->running; }, 30000));
    }

    // A report: every tile reads as its number and what it counts.
    w->_render(report_message());
    missing.clear();
    nameless(accessible(w.get()), missing);
    QVERIFY2(missing.isEmpty(), qPrintable("report: " + missing.join(", ")));
    QCOMPARE(accessible(w->findChild<QWidget*>("tile2"))->text(QAccessible::Name),
             "2 " + T("exact duplicates"));
    QCOMPARE(accessible(w->failures)->text(QAccessible::Name),
             T("Files that could not be organized"));
    QCOMPARE(accessible(w->folders)->text(QAccessible::Name), T("Folders"));
  }
};

QTEST_MAIN(TestAccess)
#include "test_access.moc"
