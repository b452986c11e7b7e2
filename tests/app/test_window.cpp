// The window before a run: its first look, folder choice, the enabling of
// every control, drops and a change of language.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QUrl>

#include "app/theme.hpp"
#include "window.hpp"

using namespace kivora;
using namespace kivora::app;
using namespace kivora::app::prova;

namespace {

// Collects the source rows in child order, which the tests compare with the order of the sources.
// isVisibleTo asks whether a label would show if sources_box itself were shown, so it also works
// in the tests that never show the window; a row that is folded away or hidden is left out.
QStringList row_texts(App* app) {
  QStringList out;
  for (auto* label : app->sources_box->findChildren<QLabel*>("source_label")) {
    if (label->isVisibleTo(app->sources_box)) out << label->text();
  }
  return out;
}

// The row that folds sources away, or unfolds them; null when there is none.
QPushButton* more_button(App* app) {
  for (auto* b : app->sources_box->findChildren<QPushButton*>("more_button")) {
    if (b->isVisibleTo(app->sources_box)) return b;
  }
  return nullptr;
}

// Uses the same visibility filter as row_texts, so position i in one list goes with position i in
// the other: at(2) here removes the folder read at index 2 there.
QList<QPushButton*> remove_buttons(App* app) {
  QList<QPushButton*> out;
  for (auto* b : app->sources_box->findChildren<QPushButton*>("remove_button")) {
    if (b->isVisibleTo(app->sources_box)) out << b;
  }
  return out;
}

// Gives the label the user sees, not the stored value that Segmented::value() returns. With no
// button checked it gives an empty string, so a comparison with a real label fails instead of
// crashing.
QString checked(Segmented* s) {
  for (auto* b : s->findChildren<QPushButton*>()) {
    if (b->isChecked()) return b->text();
  }
  return {};
}

// Builds the end of a simulated run without running one, for _render. The counts agree with each
// other: ok and doppioni make up the 9 examined (7 + 2), the 3 of senza_data come on top of that
// sum, and per_cartella puts the same 7 under 2024.
Message a_report() {
  Message m;
  m.kind = Message::Kind::done;
  m.summary.totale = m.summary.esaminati = 9;
  m.summary.simulazione = true;
  m.summary.conta.imposta("ok", 7);
  m.summary.conta.imposta("doppioni", 2);
  m.summary.conta.imposta("senza_data", 3);
  m.summary.per_cartella["2024"] = 7;
  return m;
}

// Plays a whole drag and drop on the window itself, with the paths turned into file URLs as a file
// manager sends them. sendEvent delivers at once, so the mime data on the stack outlives both
// handlers. A failed check in here leaves only this helper: the test is marked as failed, but the
// caller still goes on to its next line.
void drop(App* app, const std::vector<fs::path>& paths) {
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
  QMimeData mime;
  mime.setUrls(urls);
  // The window must first take the drag, as it does when the file manager
  // brings one over it.
  QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(app, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent event(QPointF(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(app, &event);
  // A copy tells the program the drag came from that its files stay where they are; a move would
  // allow it to delete them.
  QCOMPARE(event.dropAction(), Qt::CopyAction);
  // Gives the event loop 20 ms, so that anything put off until after the drop event is done before
  // the caller looks at the sources or the messages.
  QTest::qWait(20);
}

}  // namespace

// Qt Test calls every private slot here as a test, except init and cleanup, which it runs around
// each test, and the slots ending in _data, which fill the table for the test of the same name.
// Each test builds its own Window, sets its fields or calls its methods directly, then reads the
// widgets back, so no test depends on the order of the others.
class TestWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<CartellaTemp> scratch;

 private slots:
  // Runs before each test and, where there is a table, before each of its rows. That is why rows
  // can create folders of the same name without meeting those of the row before.
  void init() {
    scratch = std::make_unique<CartellaTemp>();
    reset(*scratch);
  }
  // The colours are reset here as well as at the end of the test that forces them, because a
  // failed check returns early and would skip that last line. By now the test's local Window is
  // gone, so the folder is released only after the window that pointed into it.
  void cleanup() {
    reset_appearance_for_testing();
    scratch.reset();
  }

  void first_look_data() {
    QTest::addColumn<bool>("with_logo");
    QTest::newRow("with the logo") << true;
    QTest::newRow("without the logo") << false;
  }
  void first_look() {
    QFETCH(bool, with_logo);
    if (with_logo) {
      // The icon has to be in place before the Window is built: the logo is checked right after
      // construction, with nothing in between that could load it later.
      fs::create_directories(*scratch / "data" / "assets");
      fs::copy_file(fs::path(KIVORA_SOURCE_DIR) / "assets" / "icon.png",
                    *scratch / "data" / "assets" / "icon.png");
    }
    Window w;
    QCOMPARE(w->windowTitle(), QString("KIVORA"));
    QCOMPARE(w->size(), QSize(1040, 700));
    QCOMPARE(w->minimumSize(), QSize(980, 670));
    QCOMPARE(w->logo.has_value(), with_logo);
    QCOMPARE(w->findChild<QLabel*>("logo") != nullptr, with_logo);
    QCOMPARE(w->findChild<QLabel*>("empty_logo") != nullptr, with_logo);
    if (with_logo) {
      // Drawn for the screen's density, so it stays sharp on a dense one.
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      // The pixmap's size is in physical pixels: at a ratio of 2 the 46 px logo must hold 92 x 92
      // of them and the 96 px one 192 x 192, each marked with that ratio so that it still takes up
      // its nominal side.
      const qreal ratio = w->devicePixelRatioF();
      for (const auto& [name, side] : {std::pair{"logo", 46}, {"empty_logo", 96}}) {
        const QPixmap shown = w->findChild<QLabel*>(name)->pixmap();
        QCOMPARE(shown.devicePixelRatio(), ratio);
        QCOMPARE(shown.size(), QSize(side, side) * ratio);
      }
    }
    // From here on come the defaults a new window offers. The example line further down must agree
    // with the structure, detail and clock checked here, since it is made from the three together.
    QCOMPARE(checked(w->structure), QString("Date, then place"));
    QCOMPARE(checked(w->detail), QString("City"));
    QCOMPARE(checked(w->mode), QString("Copy"));
    QCOMPARE(w->mode_hint->text(), QString("Your originals stay exactly where they are."));
    QCOMPARE(checked(w->clock), QString("Where taken"));
    QCOMPARE(w->example->text(), QString("e.g.  2024  /  07 - July  /  Indonesia - Ubud\n"
                                         "Dated by the clock where each photo was taken"));
    QCOMPARE(w->dest_label->text(), QString("No folder chosen yet"));
    QCOMPARE(w->findChild<QLabel*>("pill")->text(), QString("Everything stays on this computer"));
    QCOMPARE(w->findChild<QLabel*>("sources_hint")->text(),
             QString("Drag your folders here, or use the button.\n"
                     "Google Takeout, iCloud, or any other folder."));
    QCOMPARE(w->language->currentText(), QString("English"));
    QCOMPARE(w->language->count(), 6);
    QCOMPARE(w->shown_panel(), std::string("empty"));
    QVERIFY(w->drop_ok);
  }

  // The left column keeps its width; the right panel takes what is left.
  void enlarging_widens_only_the_panel() {
    Window w;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    auto* left = w->findChild<QWidget*>("left");
    // Both positions are taken before the resize, so the test checks the growth and not the
    // absolute layout: 1400 - 1040 gives the panel 360 px more, and 900 - 700 moves the buttons
    // down by 200.
    const int panel_before = w->panel->width();
    const int preview_top = w->preview_button->mapTo(w.get(), QPoint()).y();
    w->resize(1400, 900);
    // The layout may settle only after resize returns, so this check is retried; once it holds,
    // the ones below can be read directly.
    QTRY_COMPARE(w->panel->width(), panel_before + 360);
    QCOMPARE(left->width(), 400);
    QCOMPARE(left->mapTo(w.get(), QPoint()).x(), 24);
    // The extra height goes above the action buttons.
    QCOMPARE(w->preview_button->mapTo(w.get(), QPoint()).y(), preview_top + 200);
    QCOMPARE(w->preview_button->width(), w->run_button->width());
  }

  // Each row holds a state of five inputs and then, on its second line, the four expected answers.
  // Preview needs a source and a destination, Organize needs a preview that still counts as well,
  // "Places by" goes off when the structure has no place in it, and a run turns all of them off.
  void enabling_data() {
    QTest::addColumn<int>("sources");
    QTest::addColumn<bool>("destination");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("preview_ok");
    QTest::addColumn<QString>("structure");
    // Expected: idle controls, "Places by", Preview, Organize.
    QTest::addColumn<bool>("idle_controls");
    QTest::addColumn<bool>("places_by");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("organize");
    QTest::newRow("nothing chosen") << 0 << false << false << false << "date-place"  //
                                    << true << true << false << false;
    QTest::newRow("destination only") << 0 << true << false << false << "date-place"  //
                                      << true << true << false << false;
    QTest::newRow("ready to preview") << 1 << true << false << false << "date-place"  //
                                      << true << true << true << false;
    QTest::newRow("previewed") << 2 << true << false << true << "place-date"  //
                               << true << true << true << true;
    QTest::newRow("date only") << 1 << true << false << true << "date"  //
                               << true << false << true << true;
    QTest::newRow("running") << 1 << true << true << true << "date-place"  //
                             << false << false << false << false;
  }
  // Writes the state straight into the window's fields, so nothing changes on screen until
  // _refresh works the controls out from them. The paths s0, s1 and out are never created, which
  // shows that Preview and Organize do not wait for the folders to exist.
  void enabling() {
    QFETCH(int, sources);
    QFETCH(bool, destination);
    QFETCH(bool, running);
    QFETCH(bool, preview_ok);
    QFETCH(QString, structure);
    Window w;
    for (int i = 0; i < sources; ++i) w->sources.push_back(*scratch / ("s" + std::to_string(i)));
    if (destination) w->dest = *scratch / "out";
    w->running = running;
    w->preview_ok = preview_ok;
    w->opt.structure = structure.toStdString();
    w->_refresh();

    QFETCH(bool, idle_controls);
    // The element type is spelled out because the controls are pointers to different classes, from
    // which the compiler could not deduce a common type.
    for (QWidget* c :
         std::initializer_list<QWidget*>{w->add_button, w->add_archive_button, w->dest_button,
                                         w->structure, w->mode, w->language}) {
      QVERIFY2(c->isEnabled() == idle_controls, qPrintable(c->objectName()));
    }
    // Checks nothing in the rows without sources, as there are no rows to remove then.
    for (auto* b : remove_buttons(w.get())) QCOMPARE(b->isEnabled(), idle_controls);
    // QTEST compares with the named column of the current row, so these three need no QFETCH of
    // their own.
    QTEST(w->detail->isEnabled(), "places_by");
    QTEST(w->preview_button->isEnabled(), "preview");
    QTEST(w->run_button->isEnabled(), "organize");
    // Nothing has been organized into the destination, so nothing to undo.
    QVERIFY(!w->undo_button->isEnabled());
  }

  // Open folder follows the destination's existence, also during a run.
  void open_folder_button() {
    Window w;
    // The path is set but not yet on disk, so the button must be off. After the folder is created
    // it takes another _refresh for the button to notice.
    w->dest = *scratch / "out";
    w->_refresh();
    QVERIFY(!w->open_button->isEnabled());
    fs::create_directories(*scratch / "out");
    w->running = true;
    w->_refresh();
    QVERIFY(w->open_button->isEnabled());
  }

  // The folded folders are named, and once shown each goes by its own ✕,
  // never by a ✕ standing for the others.
  void many_sources_fold_into_one_row() {
    Window w;
    std::vector<fs::path> four;
    QStringList all;
    for (const char* n : {"a", "b", "c", "d"}) {
      four.push_back(make_folder(*scratch / n));
      all << qpath(four.back());
    }
    w->_add_folders(four);
    QCOMPARE(w->sources, four);
    // Four sources leave two rows in view and fold the other two. Further down, three are shown in
    // full with no folding row, so four is where folding starts.
    QCOMPARE(row_texts(w.get()), all.mid(0, 2));
    QCOMPARE(remove_buttons(w.get()).size(), 2);
    QPushButton* more = more_button(w.get());
    QVERIFY(more != nullptr);
    QCOMPARE(more->text(), QString("+ 2 more folders"));
    // The tooltip names just the folded folders, one path to a line, in the order of the sources.
    QCOMPARE(more->toolTip(), all[2] + "\n" + all[3]);

    more->click();
    QCOMPARE(row_texts(w.get()), all);
    QCOMPARE(more_button(w.get())->text(), QString("Show fewer folders"));
    // With the list unfolded, the third button must take away the third folder and no other; "c"
    // goes and "d" moves up into its place.
    remove_buttons(w.get()).at(2)->click();
    // Runs whatever the click left in the event queue before the rows are read again.
    QCoreApplication::processEvents();
    QCOMPARE(w->sources, (std::vector<fs::path>{four[0], four[1], four[3]}));
    QCOMPARE(row_texts(w.get()), (QStringList{all[0], all[1], all[3]}));
    QCOMPARE(more_button(w.get()), nullptr);

    // A fourth folder folds the list again.
    w->_add_folders({four[2]});
    QCOMPARE(row_texts(w.get()).size(), 2);
    QVERIFY(told().isEmpty());
  }

  // The choosers open in the user's home, then where the user last chose.
  void folder_choosers_open_home_then_at_the_last_choice() {
    Window w;
    const fs::path a = make_folder(*scratch / "a");
    // Sets the answer the next chooser will give, so no real dialog opens. The answer serves once:
    // the _choose_dest below finds none and behaves as if the user had cancelled.
    dialogs::set_next_folder(qpath(a));
    w->_add_source();
    QCOMPARE(dialogs::last_chooser_start(), QDir::homePath());
    w->_choose_dest();  // cancelled
    // The place is shared between the two choosers: a folder picked as a source is where the
    // destination chooser opens, and that start is recorded even though the choice was cancelled.
    QCOMPARE(dialogs::last_chooser_start(), qpath(a));
  }

  // A destination that is a source, or holds one, is refused when chosen, and
  // a source that is the destination or lies inside it when it is added.
  void a_destination_clashing_with_a_source_is_refused_at_once() {
    const QString same = "The destination must be a different folder from the ones to organize.";
    // Builds the message with the folder's bare name, as in "trip", not with its full path.
    const auto holds = [](const char* name) {
      return QString(
                 "The destination cannot contain a folder to organize (%1): choose a "
                 "destination next to it instead.")
          .arg(name);
    };
    const fs::path photos = make_folder(*scratch / "photos");
    const fs::path trip = make_folder(*scratch / "photos" / "trip");
    const fs::path out = make_folder(*scratch / "out");
    struct Case {
      const char* name;
      std::vector<fs::path> sources;
      fs::path dest;
      QString told;
    };
    const Case dests[] = {
        {"the destination is a source", {trip}, trip, same},
        {"the destination holds a source", {trip}, photos, holds("trip")},
    };
    // Sources first, destination second. Each case gets a new window, as a source or destination
    // kept from the case before would change the outcome.
    for (const Case& c : dests) {
      Window w;
      w->_add_folders(c.sources);
      // Adding the sources has already set a default destination. It is kept here to show that a
      // refused choice leaves it as it was instead of clearing it.
      const fs::path before = *w->dest;
      // Forgets earlier messages, so that told() holds only what this choice causes.
      dialogs::forget_shown();
      dialogs::set_next_folder(qpath(c.dest));
      w->_choose_dest();
      // The cases share one test without a table, so c.name is what tells which of them failed.
      QVERIFY2(told() == QStringList{c.told}, c.name);
      QCOMPARE(dialogs::shown().back().kind, dialogs::Kind::warning);
      QCOMPARE(*w->dest, before);
    }
    const Case adds[] = {
        {"the source is the destination", {out}, out, same},
        {"the source lies inside the destination", {trip}, photos, holds("trip")},
    };
    // The same clash reached the other way round: the destination is already chosen, so it stays
    // and the new source is turned away, leaving the list empty.
    for (const Case& c : adds) {
      Window w;
      dialogs::set_next_folder(qpath(c.dest));
      w->_choose_dest();
      dialogs::forget_shown();
      w->_add_folders(c.sources);
      QVERIFY2(told() == QStringList{c.told}, c.name);
      QVERIFY(w->sources.empty());
    }
    // A destination inside a source is no clash: the run never enters it.
    Window w;
    w->_add_folders({photos});
    dialogs::forget_shown();
    dialogs::set_next_folder(qpath(trip));
    w->_choose_dest();
    QVERIFY(told().isEmpty());
    QCOMPARE(*w->dest, trip);
  }

  // A source row keeps the first 14 and last 29 characters around the ellipsis, 44 in all; the
  // destination keeps 12 and 25, 38 in all. The cuts are made on bytes of a std::string, so they
  // match characters only while the path is plain ASCII, and the folder names are long so that the
  // path goes past both limits.
  void long_paths_are_shortened() {
    Window w;
    const fs::path deep = make_folder(*scratch / "a rather long folder name" / "and another one");
    w->_add_folders({deep});
    const std::string s = deep.string();
    const std::string d = w->dest->string();
    QCOMPARE(row_texts(w.get()).at(0).toStdString(),
             s.substr(0, 14) + "…" + s.substr(s.size() - 29));
    QCOMPARE(w->dest_label->text().toStdString(), d.substr(0, 12) + "…" + d.substr(d.size() - 25));
  }

  // Adding trip takes out day1 and also late, which lies two levels down. The unrelated folder
  // keeps its place and the parent goes to the end, hence the order other, trip. The sources have
  // changed, so the old preview no longer counts, but the user is told nothing.
  void a_parent_replaces_the_folders_inside_it() {
    Window w;
    const fs::path other = make_folder(*scratch / "other");
    const fs::path a = make_folder(*scratch / "trip" / "day1");
    const fs::path b = make_folder(*scratch / "trip" / "day2" / "late");
    w->_add_folders({a, other, b});
    w->preview_ok = true;
    w->_add_folders({*scratch / "trip"});
    QCOMPARE(w->sources, (std::vector<fs::path>{other, fs::canonical(*scratch / "trip")}));
    QVERIFY(!w->preview_ok);
    QVERIFY(told().isEmpty());
  }

  // The link has another name but leads to the same folder, so that row passes only if paths are
  // resolved before they are compared.
  void a_folder_already_included_is_refused_data() {
    QTest::addColumn<QString>("again");
    QTest::newRow("the same folder") << "trip";
    QTest::newRow("a folder inside") << "trip/day1";
    QTest::newRow("through a link") << "link";
  }
  void a_folder_already_included_is_refused() {
    QFETCH(QString, again);
    Window w;
    const fs::path trip = make_folder(*scratch / "trip");
    make_folder(trip / "day1");
    fs::create_directory_symlink(trip, *scratch / "link");
    w->_add_folders({trip});
    // Set after the first add, because an add that succeeds clears it. The refused add must leave
    // it alone: the sources are the same, so the preview still holds.
    w->preview_ok = true;
    w->_add_folders({*scratch / again.toStdString()});
    QCOMPARE(w->sources, std::vector<fs::path>{trip});
    QVERIFY(w->preview_ok);
    QCOMPARE(told(), QStringList{"This folder is already included."});
  }

  // sources_after includes "old", which the test adds before the drop, so 1 means that nothing
  // came in. A message is due only when a drop adds nothing: files or known folders that come
  // along with a new one are passed over in silence.
  void drops_data() {
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<int>("sources_after");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("only files") << QStringList{"a.jpg", "b.mp4"} << 1
                                << QStringList{"Drop folders here, not single files."};
    QTest::newRow("a file and a new folder") << QStringList{"a.jpg", "new"} << 2 << QStringList{};
    QTest::newRow("a new folder and an included one")
        << QStringList{"new", "old"} << 2 << QStringList{};
    QTest::newRow("only an included folder")
        << QStringList{"old"} << 1 << QStringList{"This folder is already included."};
  }
  void drops() {
    QFETCH(QStringList, dropped);
    Window w;
    make_folder(*scratch / "new");
    w->_add_folders({make_folder(*scratch / "old")});
    // The dropped names exist on disk as real files and folders, so the window can tell one from
    // the other.
    kivora::prova::scrivi(*scratch / "a.jpg", "x");
    kivora::prova::scrivi(*scratch / "b.mp4", "x");
    w->preview_ok = true;
    std::vector<fs::path> paths;
    for (const QString& d : dropped) paths.push_back(*scratch / d.toStdString());
    drop(w.get(), paths);
    QTEST(int(w->sources.size()), "sources_after");
    QTEST(told(), "messages");
    // Covers both directions in one line: a drop that adds nothing keeps the preview, and one that
    // brings the count to 2 cancels it.
    QCOMPARE(w->preview_ok, w->sources.size() == 1);
    QCOMPARE(row_texts(w.get()).size(), int(w->sources.size()));
  }

  // Archives are sources as they are: dropped or chosen, shown by their names,
  // refused only when already there, never taken for what a folder holds.
  void archives_are_dropped_or_chosen() {
    Window w;
    const fs::path exports = make_folder(*scratch / "exports");
    for (const char* n : {"takeout-001.zip", "takeout-002.tgz", "takeout-003.tar", "IMG_1.jpg"}) {
      kivora::prova::scrivi(exports / n, "x");
    }
    // The photo between the two archives is left out without a message, since the drop still
    // brought something in. The default destination is set beside the archives, inside exports.
    drop(w.get(),
         {exports / "takeout-001.zip", exports / "IMG_1.jpg", exports / "takeout-002.tgz"});
    QCOMPARE(w->sources,
             (std::vector<fs::path>{exports / "takeout-001.zip", exports / "takeout-002.tgz"}));
    QCOMPARE(*w->dest, exports / "KIVORA Organized");
    QCOMPARE(row_texts(w.get()), (QStringList{"takeout-001.zip", "takeout-002.tgz"}));
    QVERIFY(told().isEmpty());

    drop(w.get(), {exports / "takeout-001.zip"});
    QCOMPARE(told(), QStringList{"This archive is already included."});
    QCOMPARE(w->sources.size(), 2u);

    // The folder that holds them comes in beside them.
    drop(w.get(), {exports});
    // Unlike folders, which give way to a parent added later, the two archives stay in the list
    // when the folder around them is added: 2 + 1 sources.
    QCOMPARE(w->sources.size(), 3u);
    QCOMPARE(w->sources.back(), exports);

    dialogs::set_next_files({qpath(exports / "takeout-003.tar")});
    QTest::mouseClick(w->add_archive_button, Qt::LeftButton);
    QCOMPARE(w->sources.back(), exports / "takeout-003.tar");
    // Messages were not cleared since the archive that was refused, so a count of 1 means that
    // neither the folder nor the chosen archive caused another.
    QCOMPARE(told().size(), 1);
  }

  // A drag over the window is taken, and shown on the folder list, only
  // while a drop would be used.
  void a_drag_shows_whether_it_is_taken() {
    Window w;
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(qpath(make_folder(*scratch / "new")))});
    // Builds a new event at each call, since the accepted state is kept in the event itself and
    // would carry over from one try to the next.
    const auto enter = [&] {
      QDragEnterEvent e(QPoint(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w.get(), &e);
      return e.isAccepted();
    };
    QVERIFY(enter());
    QVERIFY(w->sources_box->property("dropping").toBool());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(w.get(), &leave);
    QVERIFY(!w->sources_box->property("dropping").toBool());

    // The flag is set without a _refresh, so the drag handler has to look at the running state
    // itself when the drag arrives.
    w->running = true;
    QVERIFY(!enter());
    QVERIFY(!w->sources_box->property("dropping").toBool());
    // Should a drop come all the same, it changes nothing.
    QDropEvent event(QPointF(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w.get(), &event);
    QTest::qWait(20);
    QVERIFY(w->sources.empty());
    QVERIFY(told().isEmpty());
  }

  // The first source sets the default destination, beside it and not yet created on disk. After
  // that it is not worked out again: a second source elsewhere, or the removal of both, leaves it
  // where it was.
  void default_destination() {
    Window w;
    const fs::path first = make_folder(*scratch / "photos" / "first");
    const fs::path second = make_folder(*scratch / "elsewhere" / "second");
    const fs::path beside = first.parent_path() / "KIVORA Organized";
    w->_add_folders({first});
    QCOMPARE(*w->dest, beside);
    QVERIFY(!fs::exists(beside));
    w->_add_folders({second});
    QCOMPARE(*w->dest, beside);
    w->_remove_source(first);
    w->_remove_source(second);
    QVERIFY(w->sources.empty());
    QCOMPARE(*w->dest, beside);

    const fs::path chosen = make_folder(*scratch / "chosen");
    fs::create_directory_symlink(chosen, *scratch / "chosen link");
    dialogs::set_next_folder(QString::fromStdString((*scratch / "chosen link").string()));
    w->_choose_dest();
    // Chosen through a link, but stored as the real folder.
    QCOMPARE(*w->dest, chosen);
    // A cancelled chooser changes nothing.
    w->_choose_dest();
    QCOMPARE(*w->dest, chosen);
    dialogs::set_next_folder(QString::fromStdString(first.string()));
    w->add_button->click();
    QCOMPARE(w->sources, std::vector<fs::path>{first});
    // The list was empty again before this source came in, yet the destination the user chose is
    // not replaced by a default.
    QCOMPARE(*w->dest, chosen);
  }

  // The area detail gives the same example as citta, while paese drops the town. In the last row
  // the detail has no effect because the structure has no place. In each row + binds before <<, so
  // the clock sentence is joined to the literal before it and both go into one column.
  void example_line_data() {
    QTest::addColumn<QString>("structure");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("clock");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("places_by");
    const QString place = "\nDated by the clock where each photo was taken";
    const QString computer = "\nDated by this computer's clock";
    QTest::newRow("date, city") << "date-place"
                                << "citta"
                                << "place"
                                << "e.g.  2024  /  07 - July  /  Indonesia - Ubud" + place << true;
    QTest::newRow("date, area") << "date-place"
                                << "area"
                                << "place"
                                << "e.g.  2024  /  07 - July  /  Indonesia - Ubud" + place << true;
    QTest::newRow("date, country") << "date-place"
                                   << "paese"
                                   << "place"
                                   << "e.g.  2024  /  07 - July  /  Indonesia" + place << true;
    QTest::newRow("place, city, computer")
        << "place-date"
        << "citta"
        << "computer"
        << "e.g.  Indonesia - Ubud  /  2024  /  07 - July" + computer << true;
    QTest::newRow("place, country") << "place-date"
                                    << "paese"
                                    << "place"
                                    << "e.g.  Indonesia  /  2024  /  07 - July" + place << true;
    QTest::newRow("date only, computer") << "date"
                                         << "paese"
                                         << "computer"
                                         << "e.g.  2024  /  07 - July" + computer << false;
  }
  // The structure is picked last, so that the detail is chosen while it can still be changed and
  // must then survive being disabled. Even the first row, whose example line is the one a new
  // window shows, must cancel the preview.
  void example_line() {
    QFETCH(QString, structure);
    QFETCH(QString, detail);
    QFETCH(QString, clock);
    Window w;
    w->preview_ok = true;
    w->detail->pick(detail.toStdString());
    w->clock->pick(clock.toStdString());
    w->structure->pick(structure.toStdString());
    QTEST(w->example->text(), "expected");
    QTEST(w->detail->isEnabled(), "places_by");
    // The clock matters without place folders too.
    QVERIFY(w->clock->isEnabled());
    // The choice keeps its selection while it is disabled.
    QCOMPARE(w->detail->value(), detail.toStdString());
    QCOMPARE(w->opt.clock, clock.toStdString());
    QCOMPARE(w->opt.structure, structure.toStdString());
    QVERIFY(!w->preview_ok);
  }

  void mode_hint_follows_the_mode() {
    Window w;
    w->mode->pick("move");
    QCOMPARE(w->opt.mode, std::string("move"));
    QCOMPARE(w->mode_hint->text(),
             QString("Instant on the same disk, no extra space. Can be undone."));
  }

  // Headline and notes start where the badge does, however wide the panel.
  void report_text_is_left_aligned_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("default size") << QSize(1040, 700);
    QTest::newRow("1400 x 900") << QSize(1400, 900);
  }
  void report_text_is_left_aligned() {
    QFETCH(QSize, size);
    Window w;
    w->resize(size);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->_render(a_report());
    // Measures from the panel's left edge, so that widgets with different parents can be compared.
    const auto left = [&](QWidget* x) { return x->mapTo(w->panel, QPoint()).x(); };
    QTRY_COMPARE(left(w->headline), left(w->badge));
    QCOMPARE(left(w->notes), left(w->badge));
    // The text stops at 520 px even in the wide window, where the panel has 360 px more; the left
    // edges must agree all the same.
    QVERIFY(w->headline->width() <= 520);
    QVERIFY(w->notes->width() <= 520);
  }

  // Names that look like markup are shown as they are, with their brackets.
  void paths_and_messages_are_plain_text() {
    Window w;
    // The slash in the closing tag is a path separator, so this creates two nested folders. The
    // label shows the whole path, and the text reads as markup again.
    const fs::path bold = make_folder(*scratch / "<b>trip</b>");
    const fs::path italic = make_folder(*scratch / "<i>holiday");
    w->_add_folders({bold});
    dialogs::set_next_folder(qpath(italic));
    w->_choose_dest();
    Message m = a_report();
    m.summary.conta.imposta("errori", 1);
    m.summary.errori = {{qpath(italic / "<b>x.jpg").toStdString(), "<i>unreadable"}};
    w->_render(m);
    int seen = 0;
    for (auto* l : w->findChildren<QLabel*>()) {
      // Left to guess, a QLabel would take such text for rich text and swallow the brackets. The
      // test therefore looks at each visible label with a bracket in it, and the count below makes
      // sure that the loop did find some.
      if (!l->isVisibleTo(w.get()) || !l->text().contains('<')) continue;
      ++seen;
      QVERIFY2(l->textFormat() == Qt::PlainText, qPrintable(l->objectName()));
      QVERIFY2(l->sizeHint().width() >= l->fontMetrics().horizontalAdvance("<i>"),
               qPrintable(l->objectName()));
    }
    QCOMPARE(seen, 2);  // the source row, the destination
    // The failures' list is plain text by its nature.
    QVERIFY(w->failures->toPlainText().endsWith("<b>x.jpg: <i>unreadable"));
  }

  // In every language each group of labels shares one type size, never below
  // 11 px, and no text of a button or label runs out of its room.
  void even_type_and_nothing_clips_data() {
    QTest::addColumn<QString>("language");
    // One row for each entry of LANGUAGES, so a language added there is tested without a change
    // here.
    for (const auto& l : i18n::LANGUAGES) {
      QTest::newRow(std::string(l.code).c_str())
          << QString::fromUtf8(l.code.data(), int(l.code.size()));
    }
  }
  void even_type_and_nothing_clips() {
    QFETCH(QString, language);
    // Set before the window is built, since the labels take their texts while it is being made.
    // The smallest allowed size and a rendered report then give the texts the least room and bring
    // the report's labels into view.
    i18n::current = language.toStdString();
    Window w;
    w->resize(w->minimumSize());
    w->_add_folders({make_folder(*scratch / "a")});
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->_render(a_report());
    QTest::qWait(20);

    // Each size goes into a set, so a single entry at the end means that the whole group shares
    // it.
    QSet<int> caption_sizes, segment_sizes;
    for (const char* option : {"structure", "detail", "clock", "mode", "trash"}) {
      auto* caption = w->findChild<QLabel*>(QString(option) + "_label");
      caption_sizes << caption->font().pixelSize();
      // A caption on one line has 70 px; one that wraps may be longer, so its width is not
      // checked.
      if (!caption->wordWrap()) {
        QVERIFY2(caption->fontMetrics().horizontalAdvance(caption->text()) <= 70,
                 qPrintable(caption->text()));
      }
      // Segmented has no Q_OBJECT, which Qt 6.8 requires of findChild's type;
      // the cast keeps findChild<Segmented*>'s answer.
      Segmented* choice = nullptr;
      for (auto* frame : w->findChildren<QFrame*>(option)) {
        if (choice == nullptr) choice = dynamic_cast<Segmented*>(frame);
      }
      // Stops here if no match was found, before the null pointer is used below.
      QVERIFY(choice != nullptr);
      for (auto* segment : choice->segments()) {
        segment_sizes << segment->font().pixelSize();
        const QFontMetrics metrics = segment->fontMetrics();
        const QStringList lines = segment->text().split('\n');
        for (const QString& line : lines) {
          // A segment may hold several lines. Each must leave 8 px of the width free, and together
          // they must fit the height: two lines spaced 15 px apart need at least 30.
          QVERIFY2(metrics.horizontalAdvance(line) <= segment->width() - 8, qPrintable(line));
        }
        QVERIFY2(lines.size() * metrics.lineSpacing() <= segment->height(),
                 qPrintable(segment->text()));
      }
    }
    QCOMPARE(caption_sizes.size(), 1);
    QCOMPARE(segment_sizes.size(), 1);
    QVERIFY(*caption_sizes.begin() >= 11);
    QVERIFY(*segment_sizes.begin() >= 11);

    // Gathers every text that does not fit instead of stopping at the first, so one run lists them
    // all for a language.
    QStringList clipped;
    for (auto* b : w->findChildren<QPushButton*>()) {
      // Segments were measured line by line above; taken as a single line here, a text with a
      // break in it would seem too wide.
      if (!b->isVisibleTo(w.get()) || b->property("role") == "segment") continue;
      // The secondary role gives up 24 px of its width and the others 4: of a 200 px button, 176
      // or 196 are left for the text.
      const int room = b->width() - (b->property("role") == "secondary" ? 24 : 4);
      if (b->fontMetrics().horizontalAdvance(b->text()) > room) clipped << b->text();
    }
    for (auto* l : w->findChildren<QLabel*>()) {
      // A label that wraps can grow downwards, so only those with fixed lines are measured, each
      // by its widest line.
      if (!l->isVisibleTo(w.get()) || l->wordWrap() || l->text().isEmpty()) continue;
      int widest = 0;
      for (const QString& line : l->text().split('\n'))
        widest = std::max(widest, l->fontMetrics().horizontalAdvance(line));
      if (widest > l->contentsRect().width()) clipped << l->text();
    }
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(" | ")));
  }

  // The open language list has a frame, and the entry under the pointer
  // takes the hover colour.
  void language_list_hover_and_frame_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void language_list_hover_and_frame() {
    QFETCH(bool, dark);
    // Forced before the window is built, so that it starts out in the appearance under test
    // whatever the system uses.
    set_dark_for_testing(dark);
    Window w;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->language->showPopup();
    QAbstractItemView* view = w->language->view();
    QTRY_VERIFY(view->isVisible());
    const QModelIndex entry = view->model()->index(2, 0);
    view->setCurrentIndex(entry);  // what moving the pointer over it does
    QTest::qWait(20);
    const QImage image = view->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRect item = view->visualRect(entry);
    // Three pixels in from the entry's right edge, where the text is not expected to reach, so the
    // colour read is the background. visualRect counts from the viewport, while the image is of
    // the whole view, hence the mapping.
    const QPoint right_of_text =
        view->viewport()->mapTo(view, QPoint(item.right() - 3, item.center().y()));
    // The image is in physical pixels, so the point is multiplied by the ratio: x = 100 is read at
    // 200 on a screen with a ratio of 2. The frame is read at x = 0, halfway down the left edge.
    QCOMPARE(image.pixelColor(right_of_text * ratio).name(), QColor(LINE.pick(dark)).name());
    QCOMPARE(image.pixelColor(QPoint(0, image.height() / 2)).name(),
             QColor(FRAME.pick(dark)).name());
    w->language->hidePopup();
    reset_appearance_for_testing();
  }

  void a_new_language_rebuilds_the_window() {
    Window w;
    const fs::path a = make_folder(*scratch / "a");
    w->_add_folders({a});
    w->mode->pick("move");
    w->preview_ok = true;
    // QPointer turns null when the button is destroyed, which is how the test sees that the
    // widgets were really rebuilt and not just given new texts.
    QPointer<QPushButton> old_preview = w->preview_button;

    // The current language: nothing happens.
    emit w->language->textActivated("English");
    // A rebuild may come later than the signal, so the test waits before it concludes that there
    // was none.
    QTest::qWait(50);
    QCOMPARE(w->preview_button, old_preview.data());

    emit w->language->textActivated("Deutsch");
    QCOMPARE(QString::fromStdString(i18n::current), QString("de"));
    // The language changes at once, but the old widgets may go only once the event loop runs, so
    // this is retried. From here on w->preview_button is a new button and the old pointer must not
    // be used.
    QTRY_VERIFY(old_preview.isNull());
    QCOMPARE(w->preview_button->text(), T("Preview"));
    QCOMPARE(w->language->currentText(), QString("Deutsch"));
    // The widgets are new, but the sources, the options and the preview live on in the window, and
    // the new controls must show them: "move" is checked both in opt and in the control.
    QCOMPARE(w->sources, std::vector<fs::path>{a});
    QCOMPARE(w->opt.mode, std::string("move"));
    QCOMPARE(w->mode->value(), std::string("move"));
    QVERIFY(w->preview_ok);
    QVERIFY(w->run_button->isEnabled());
    QCOMPARE(row_texts(w.get()), QStringList{QString::fromStdString(a.string())});
    QCOMPARE(w->shown_panel(), std::string("empty"));
  }
};

// Supplies main with a QApplication, which widgets need. The class is declared in a .cpp file, so
// the moc output has to be included at the end, after the class it refers to.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
