// Real boxes and choosers, shown off screen, closed from outside the way a
// logout closes them: by `close_all`, or by their parent going first.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "app/dialogs.hpp"

using namespace kivora::app;

class TestDialogs : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dialogs::set_automatic(false);
    dialogs::forget_shown();
  }
  void cleanup() { dialogs::set_automatic(true); }

  // Each kind of box gives its negative answer, or nothing chosen, however it
  // was closed, and none stays open or is freed twice (the sanitizer build
  // catches the second free).
  void closed_from_outside_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("parent_goes");
    for (const char* kind :
         {"tell", "ask ok/cancel", "ask yes/no", "ask labelled", "folder", "files"}) {
      QTest::newRow((QString(kind) + ", close_all").toUtf8()) << QString(kind) << false;
      QTest::newRow((QString(kind) + ", parent deleted").toUtf8()) << QString(kind) << true;
    }
  }
  void closed_from_outside() {
    QFETCH(QString, kind);
    QFETCH(bool, parent_goes);
    QPointer<QWidget> parent = new QWidget;
    parent->show();
    bool was_open = false;
    QTimer closer;
    closer.setInterval(10);
    connect(&closer, &QTimer::timeout, this, [&] {
      if (dialogs::open_count() == 0 || QApplication::activeModalWidget() == nullptr) return;
      was_open = true;
      closer.stop();
      if (parent_goes) {
        delete parent.data();
      } else {
        dialogs::close_all();
      }
    });
    closer.start();
    // A box that never closes would hold the test: it fails instead.
    QTimer::singleShot(20000, this, [] {
      if (auto* w = QApplication::activeModalWidget()) w->hide();
    });

    // Opens the box of this row; its answer must be the negative one.
    const auto open_box = [&] {
      if (kind == "tell") {
        dialogs::tell(parent, dialogs::Kind::error, "Something went wrong");
      } else if (kind == "ask ok/cancel") {
        const auto answer =
            dialogs::ask(parent, "Start now?", QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(answer, QMessageBox::Cancel);
      } else if (kind == "ask yes/no") {
        const auto answer =
            dialogs::ask(parent, "Stop and quit?", QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(answer, QMessageBox::No);
      } else if (kind == "ask labelled") {
        const auto answer = dialogs::ask_labelled(
            parent, "Undo?",
            {{QMessageBox::YesToAll, "Undo all"}, {QMessageBox::No, "Don't undo"}});
        QCOMPARE(answer, QMessageBox::No);
      } else if (kind == "folder") {
        QCOMPARE(dialogs::choose_folder(parent, "Choose a folder"), QString());
      } else {
        QCOMPARE(dialogs::choose_files(parent, "Choose archives", "Archives (*.zip)"),
                 QStringList());
      }
    };
    open_box();
    QVERIFY(was_open);
    QCOMPARE(parent.isNull(), parent_goes);
    QCOMPARE(dialogs::open_count(), 0);
    QCOMPARE(dialogs::shown().size(), std::size_t(kind == "tell" || kind.startsWith("ask")));
    if (!parent_goes) {
      // On the way out a box opened later would hold the exit: it answers at
      // once instead, unseen. One that opens all the same is seen and closed.
      bool opened_again = false;
      QTimer spy;
      connect(&spy, &QTimer::timeout, this, [&] {
        if (auto* w = QApplication::activeModalWidget()) {
          opened_again = true;
          w->hide();
        }
      });
      spy.start(10);
      dialogs::forget_shown();
      open_box();
      QVERIFY(!opened_again);
      QVERIFY(dialogs::shown().empty());
    }
    delete parent.data();
  }

  // A labelled box shows its verbs, in order, and answers with the one pressed.
  void labelled_buttons_answer_by_their_verb() {
    QWidget parent;
    parent.show();
    QStringList seen;
    QTimer presser;
    presser.setInterval(10);
    connect(&presser, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      presser.stop();
      for (QMessageBox::StandardButton b :
           {QMessageBox::Yes, QMessageBox::YesToAll, QMessageBox::No}) {
        seen << box->button(b)->text();
      }
      box->button(QMessageBox::YesToAll)->click();
    });
    presser.start();
    const auto answer = dialogs::ask_labelled(&parent, "Undo?",
                                              {{QMessageBox::Yes, "Undo last run"},
                                               {QMessageBox::YesToAll, "Undo all"},
                                               {QMessageBox::No, "Don't undo"}});
    QCOMPARE(answer, QMessageBox::YesToAll);
    QCOMPARE(seen, (QStringList{"Undo last run", "Undo all", "Don't undo"}));
    QCOMPARE(dialogs::last_labels(), seen);
  }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
