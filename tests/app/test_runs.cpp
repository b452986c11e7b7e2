// Runs in the background and their reports, on the real engine and real
// files in temporary folders.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <optional>

#include "kivora/blocco.hpp"
#include "kivora/registro.hpp"
#include "window.hpp"

using namespace kivora;
using namespace kivora::app;
using namespace kivora::app::prova;
using kivora::prova::elenco;
using kivora::prova::scrivi;

namespace {

// `n` small photos whose names carry a date in July 2024.
void photos(const fs::path& folder, int n, int first = 0) {
  // The last digit of `i` sets both the day and the seconds, so the dates stay within 10 to 19
  // July: 12 gives IMG_20240712_120002_12.jpg. The full number at the end keeps the names apart
  // past ten files, and the number in the content keeps the files from being exact duplicates of
  // each other.
  for (int i = first; i < first + n; ++i) {
    scrivi(folder / ("IMG_2024071" + std::to_string(i % 10) + "_12000" + std::to_string(i % 10) +
                     "_" + std::to_string(i) + ".jpg"),
           "photo number " + std::to_string(i));
  }
}

// Turns the event loop while it waits, which a plain sleep would not do: the window's timers and
// queued calls need it to take in what the worker reports. False after 30 seconds, so callers wrap
// it in QVERIFY.
bool wait_idle(App* w) {
  return QTest::qWaitFor([w] { return !w->running; }, 30000);
}

// Each tile as "number caption", in the order of `tiles`. The number's parent widget stands for
// the whole tile, so a hidden tile is left out, and a report without tiles gives an empty list.
QStringList tile_texts(App* w) {
  QStringList out;
  for (const auto& [number, caption] : w->tiles) {
    // Asked relative to the panel: isVisible() would be false for everything in a window that was
    // never shown, as in most of these tests.
    if (number->parentWidget()->isVisibleTo(w->panel))
      out << number->text() + " " + caption->text();
  }
  return out;
}

// The texts of the questions recorded since the record was last cleared, oldest first. Tests call
// dialogs::forget_shown() just before a click when they want only what that click raised.
QStringList questions() {
  QStringList out;
  for (const auto& shown : dialogs::shown()) {
    if (shown.kind == dialogs::Kind::question) out << shown.text;
  }
  return out;
}

// A window with one source of three photos and the default destination.
struct Ready {
  // The one folder in the window's list, kept so that tests can look at what is left in it or add
  // files to it.
  fs::path source;
  Window w;
  // A Ready is a local of its test, so its window is gone when the slot returns, before cleanup()
  // lets go of the scratch folder that the window's paths point into. Nothing is previewed yet:
  // each test presses the buttons itself.
  explicit Ready(const CartellaTemp& scratch, int n = 3) {
    source = make_folder(scratch / "photos");
    photos(source, n);
    w->opt.structure = "date";  // no cities list beside the tests
    w->_add_folders({source});
  }
};

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data fills a table. init() and cleanup() go around every row, so no row sees the files of
// another.
class TestRuns : public QObject {
  Q_OBJECT

  std::unique_ptr<CartellaTemp> scratch;

 private slots:
  // The folder has to exist before reset() is given it. Every test then starts from an empty
  // folder of its own.
  void init() {
    scratch = std::make_unique<CartellaTemp>();
    reset(*scratch);
  }
  // Runs after a failed test too. The hook is static and so outlives the window that it was set
  // for: cleared here, it cannot reach the worker of the next test.
  void cleanup() {
    App::worker_started_for_testing = nullptr;
    scratch.reset();
  }

  void a_finished_preview_enables_organize() {
    Ready r(*scratch);
    App* w = r.w.get();
    w->preview_button->click();
    // Checked right after the click, before the event loop turns again: this is the state that the
    // click itself leaves, not one that a quick worker may already have ended.
    QVERIFY(w->running);
    QCOMPARE(w->shown_panel(), std::string("busy"));
    QVERIFY(!w->preview_button->isEnabled());
    QVERIFY(!w->add_button->isEnabled());
    QVERIFY(wait_idle(w));
    QCOMPARE(w->shown_panel(), std::string("result"));
    QCOMPARE(w->badge->text(), QString("PREVIEW"));
    QCOMPARE(w->badge->property("tone").toString(), QString("accent"));
    QCOMPARE(tile_texts(w), (QStringList{"3 photos and videos to organize",
                                         "0 already in the destination", "0 exact duplicates"}));
    // The three files hold 14 bytes each, 42 in all, which the report shows as 0 KB. That is why
    // the raw `preview_bytes` is checked to be above zero further down.
    QCOMPARE(w->headline->text(),
             "Nothing has been touched yet: 3 photos and videos (0 KB) will "
             "be copied into “" +
                 qpath(*w->dest) + "”. If it looks right, press Organize.");
    QCOMPARE(w->folders->toPlainText(), QString("      3   2024  /  07 - July"));
    QVERIFY(w->preview_ok);
    QVERIFY(w->preview_bytes > 0);
    QVERIFY(w->run_button->isEnabled());
    // A preview must not even create the destination folder.
    QVERIFY(!fs::exists(*w->dest));
    QVERIFY(told().isEmpty());
  }

  // The list of every file, from a preview and from the run: saved where the
  // user chooses, over an older file there, whole.
  void save_list_writes_every_file() {
    // Two files that are no photos join the three photos, so that the list has rows of both
    // outcomes, PLACED and LEFT.
    Ready r(*scratch);
    App* w = r.w.get();
    scrivi(r.source / "notes.txt", "not a photo");
    scrivi(r.source / "doc.pdf", "nor this");
    QVERIFY(!w->save_list_button->isEnabled());
    // Outside the source folder, so the saved list is never itself one of the files looked at.
    const fs::path chosen = *scratch / "saved" / "list.csv";
    scrivi(chosen, "an older list");
    // The first round saves the list of a preview, the second that of the run which follows a new
    // preview. The second save goes over the list of the first, so both rounds also check that an
    // older file is replaced.
    for (const bool preview : {true, false}) {
      w->preview_button->click();
      QVERIFY(wait_idle(w));
      if (!preview) {
        dialogs::set_next_answer(QMessageBox::Ok);
        w->run_button->click();
        QVERIFY(wait_idle(w));
      }
      // With equal counts the kinds come in order of name: .pdf before .txt.
      QVERIFY2(w->notes->text().contains("2 files were left where they are: 1 .pdf, 1 .txt"),
               qPrintable(w->notes->text()));
      QVERIFY(w->save_list_button->isEnabled());
      dialogs::set_next_save_file(qpath(chosen));
      w->save_list_button->click();
      QVERIFY(told().isEmpty());
      const std::string list = kivora::prova::leggi(chosen);
      QVERIFY2(list.starts_with("outcome,file,destination,reason\r\n"), list.c_str());
      // Every row ends with a line break, the last one too: one for the header, three for the
      // photos and two for the files left give 6.
      QCOMPARE(std::count(list.begin(), list.end(), '\n'), 6);  // the header and five files
      QVERIFY(list.find("LEFT," + (r.source / "notes.txt").string()) != std::string::npos);
      QVERIFY(list.find("PLACED," + (r.source.string())) != std::string::npos);
      // The part file beside the chosen name must be gone once the list is in place.
      QVERIFY(!fs::exists(chosen.string() + ".kivora-part"));
    }
  }

  void a_stopped_preview_leaves_organize_off() {
    Ready r(*scratch);
    App* w = r.w.get();
    // Made before the click, so that the worker is held as it starts. Stop is then pressed before
    // any file was looked at, which makes "0 of 3" certain rather than a matter of speed.
    Gate gate;
    w->preview_button->click();
    QVERIFY(w->stop_button->isVisible() || w->stop_button->isEnabled());
    w->stop_button->click();
    // The flag is set by the click at once, while the worker is still held; only after the gate
    // opens can the worker act on it.
    QVERIFY(w->stop);
    gate.open();
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("STOPPED"));
    QCOMPARE(w->badge->property("tone").toString(), QString("muted"));
    QCOMPARE(w->headline->text(),
             QString("Preview stopped after 0 of 3 files. Press Preview to look at all of them."));
    QCOMPARE(w->tiles[0].second->text(), QString("photos and videos to organize"));
    QVERIFY(!w->preview_ok);
    // An incomplete preview does not count as one: Organize stays off until a preview has gone
    // through every file.
    QVERIFY(!w->run_button->isEnabled());
    QVERIFY(w->preview_button->isEnabled());
  }

  void progress_shows_the_last_count_of_each_poll_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    QTest::newRow("English") << "en"
                             << "12,345 of 67,890 files";
    // The language changes the words but not the grouping of digits: 12,345 and not 12.345.
    QTest::newRow("German keeps the commas") << "de"
                                             << "12,345 von 67,890 Dateien";
  }
  void progress_shows_the_last_count_of_each_poll() {
    QFETCH(QString, language);
    i18n::current = language.toStdString();
    Window w;
    // No worker runs here. The flag is set by hand and the messages are put in the queue as a
    // worker would put them, so each call of _poll() sees exactly the messages meant for it.
    w->running = true;
    w->status->setText("before");
    auto progress = [&](const char* phase, std::size_t done, std::size_t total) {
      Message m;
      m.kind = Message::Kind::progress;
      m.phase = phase;
      m.done = done;
      m.total = total;
      w->messages.put(m);
    };
    // A count of 0 of 0 in the scan phase has nothing to show: the status text must stay as it
    // was.
    progress("scan", 0, 0);
    w->_poll();
    QCOMPARE(w->status->text(), QString("before"));
    // Two messages wait for the same poll. Only the later one may show, otherwise the text would
    // lag behind a fast run.
    progress("work", 1, 67'890);
    progress("work", 12'345, 67'890);
    w->_poll();
    QTEST(w->status->text(), "expected");
    QCOMPARE(w->bar->maximum(), 1000);
    // The bar counts in thousandths, rounded down: 12,345 of 67,890 is 181.8 thousandths, so 181.
    QCOMPARE(w->bar->value(), 181);
    w->_poll();  // nothing new: nothing changes
    QTEST(w->status->text(), "expected");
    // No worker will report an end, so the flag is taken back by hand before the window goes.
    w->running = false;
  }

  // A real run knows its bytes from the preview: the bar follows them, and
  // the rate and the time left come once there is a second to measure by.
  void progress_shows_bytes_rate_and_phase() {
    Window w;
    w->running = true;
    // Set by hand in place of a preview. It is the total that the bar, the rate and the time left
    // are measured against.
    w->run_bytes = 10'000'000;
    auto progress = [&](const char* phase, std::size_t done, std::uint64_t bytes) {
      Message m;
      m.kind = Message::Kind::progress;
      m.phase = phase;
      m.done = done;
      m.total = 10;
      m.bytes = bytes;
      w->messages.put(m);
      w->_poll();
    };
    progress("destinazione", 0, 0);
    QCOMPARE(w->status->text(), QString("Looking at what the destination already holds…"));
    progress("work", 5, 4'000'000);
    QCOMPARE(w->status->text(), QString("5 of 10 files  ·  4 MB of 10 MB"));
    // By bytes, 4 of 10 MB give 400 thousandths; by files, 5 of 10 would give 500. The numbers
    // differ on purpose, so that the check tells which one the bar follows.
    QCOMPARE(w->bar->value(), 400);
    // Moves the start of the measuring two seconds back instead of waiting for them. 4 MB in 2
    // seconds are 2 MB/s, and the 6 MB still to go take 3 seconds at that rate, hence "about 0:03
    // left". The poll before this one had no full second behind it and showed no second line.
    w->work_since = App::Since{std::chrono::steady_clock::now() - std::chrono::seconds(2), 0, 0};
    progress("work", 5, 4'000'000);
    QCOMPARE(w->status->text(),
             QString("5 of 10 files  ·  4 MB of 10 MB\n2 MB/s  ·  about 0:03 left"));
    w->running = false;
  }

  // `spare` is the free space beyond what the preview asked for, in bytes. The two rows sit on
  // either side of the limit: need - 1 is refused, need itself is enough.
  void free_space_against_the_preview_data() {
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("starts");
    QTest::newRow("one byte short") << -1 << false;
    QTest::newRow("exactly enough") << 0 << true;
  }
  void free_space_against_the_preview() {
    QFETCH(int, spare);
    QFETCH(bool, starts);
    Ready r(*scratch);
    App* w = r.w.get();
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    const std::uint64_t need = w->preview_bytes;
    QVERIFY(need > 0);
    fs::path asked;
    // Answers in place of the real disk and keeps the path that it was asked about. It is set
    // after the preview, so it is the click on Organize that must ask again, not rely on what the
    // preview found.
    set_free_space_for_testing([&](const fs::path& p) {
      asked = p;
      // The sign is dealt with before the cast, so a negative int is never turned into a huge
      // unsigned number.
      return spare < 0 ? need - static_cast<std::uint64_t>(-spare)
                       : need + static_cast<std::uint64_t>(spare);
    });
    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    // The free space is asked for the destination itself, although that folder does not exist yet.
    QCOMPARE(asked, *w->dest);
    QCOMPARE(w->running, starts);
    if (starts) {
      // With room enough, the click asks its one question and goes ahead on the answer given
      // above.
      QCOMPARE(questions().size(), 1);
      QVERIFY(told().isEmpty());
      QVERIFY(wait_idle(w));
      QCOMPARE(w->badge->text(), QString("DONE"));
    } else {
      // Refused before the confirmation: nobody is asked to agree to a run that cannot start.
      QVERIFY(questions().isEmpty());
      const QString bytes = QString::fromStdString(app::size(need));
      const QString one_less = QString::fromStdString(app::size(need - 1));
      QCOMPARE(told(), QStringList{"There is not enough free space: " + bytes +
                                   " are needed, but the destination disk has only " + one_less +
                                   " free.\n\nFree up some space or choose a destination on "
                                   "another disk."});
      // The refusal leaves the preview and its report in force, so the user can free some space
      // and press Organize again without a new preview.
      QCOMPARE(w->badge->text(), QString("PREVIEW"));
      QVERIFY(w->preview_ok);
    }
  }

  // A disk that tells no size (a tmpfs without one, as some network shares)
  // has room unknown, not none: the preview says so and the run goes ahead.
  void a_disk_without_a_size_is_not_refused() {
    // Declared before the window, as in the other tests that mount a disk: locals go in reverse
    // order, so the window is gone before the disk under its destination is.
    auto disk = kivora::prova::DiscoTemp::monta(0);
    if (!disk) QSKIP("mounting a tmpfs is refused here (needs root)");
    Ready r(*scratch);
    App* w = r.w.get();
    w->dest = make_folder(*disk / "sorted");
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    // The unknown room is a note in the report, not a refusal: Organize still works below without
    // any error box.
    QVERIFY2(w->notes->text().contains(
                 "The destination disk does not tell its free space: make sure it has room for "),
             qPrintable(w->notes->text()));
    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    QVERIFY(told().isEmpty());
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("DONE"));
    QCOMPARE(kivora::prova::elenco(*w->dest).size(),
             std::size_t(5));  // three photos, the log, the report
  }

  void a_cancelled_confirmation_changes_nothing_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("question");
    // {dest} stands for a path that is not known here: Qt Test fills the table before init() has
    // made the scratch folder of the row. The slot puts the real path in.
    QTest::newRow("copy") << "copy"
                          << "Copy 3 photos and videos (0 KB) into “{dest}”?\n\nThe originals "
                             "stay exactly where they are.";
    QTest::newRow("move") << "move"
                          << "Move 3 photos and videos (0 KB) into “{dest}”?\n\nYou can put them "
                             "all back with Undo.";
  }
  void a_cancelled_confirmation_changes_nothing() {
    QFETCH(QString, mode);
    Ready r(*scratch);
    App* w = r.w.get();
    w->mode->pick(mode.toStdString());
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::Cancel);
    w->run_button->click();
    QVERIFY(!w->running);
    QFETCH(QString, question);
    // value(0) gives an empty string when no question came, so the test fails on the comparison
    // instead of reading past the end of the list.
    QCOMPARE(questions().value(0), question.replace("{dest}", qpath(*w->dest)));
    // A cancelled question costs nothing: the preview still holds, the destination was not created
    // and the source has all its files.
    QVERIFY(w->preview_ok);
    QVERIFY(!fs::exists(*w->dest));
    QCOMPARE(kivora::prova::elenco(r.source).size(), std::size_t(3));
  }

  // Only a real run that placed at least one file shows the destination.
  // The sidecars switch: with their photos, the report counts them apart;
  // left, only the photos are copied.
  void sidecars_follow_the_switch() {
    for (const char* choice : {"carry", "leave"}) {
      // Both choices run inside one test, so each gets a new scratch folder: the second must not
      // find the copies that the first one made. The window of the round before is already gone at
      // this point, being a local of the loop body.
      scratch = std::make_unique<CartellaTemp>();
      reset(*scratch);
      Ready r(*scratch, 1);
      App* w = r.w.get();
      // The name that photos() gives to file 0. The sidecar adds .xmp to the whole name, and the
      // .nef shares the part before .jpg, which makes it another file of the same shot.
      const fs::path photo = r.source / "IMG_20240710_120000_0.jpg";
      scrivi(fs::path(photo.string() + ".xmp"), "rating");
      // A RAW of the same shot: counted apart, whatever the switch says.
      scrivi(r.source / "IMG_20240710_120000_0.nef", "raw");
      w->sidecars->pick(choice);
      w->preview_button->click();
      QVERIFY(wait_idle(w));
      dialogs::set_next_answer(QMessageBox::Ok);
      w->run_button->click();
      QVERIFY(wait_idle(w));
      QCOMPARE(w->badge->text(), QString("DONE"));
      const bool carried = std::string(choice) == "carry";
      // This is a copy, so the sidecar stays in the source with either choice; only its presence
      // in the destination tells the two apart.
      QVERIFY(fs::exists(photo.string() + ".xmp"));
      QCOMPARE(fs::exists(*w->dest / "2024" / "07 - July" / "IMG_20240710_120000_0.jpg.xmp"),
               carried);
      QCOMPARE(w->notes->text().contains("1 sidecars kept beside their photos"), carried);
      QVERIFY(w->notes->text().contains("1 shots of several files kept in one folder"));
    }
  }

  // A second preview after the run finds only the copies of the first: it
  // says they are already there, never calls them duplicates, and leaves
  // Organize off with the reason.
  void rerun_with_everything_already_there() {
    Ready r(*scratch);
    App* w = r.w.get();
    std::vector<fs::path> opened;
    // Stands in for the file manager and keeps each path that it was asked to open. The vector
    // must come first, since the function refers to it.
    set_open_folder_for_testing([&](const fs::path& p) { opened.push_back(p); });
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QVERIFY(opened.empty());  // a preview never opens it
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("DONE"));
    // The text stops after "0:0", so that any run under ten seconds matches, from 0:00 to 0:09.
    QVERIFY(w->headline->text().startsWith("3 photos and videos (0 KB) are now in “" +
                                           qpath(*w->dest) + "”. It took 0:0"));
    QCOMPARE(opened, std::vector<fs::path>{*w->dest});
    // A finished run uses up its preview: Organize stays off until the next one.
    QVERIFY(!w->run_button->isEnabled());

    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("NOTHING TO DO"));
    QCOMPARE(w->headline->text(), QString("Everything in these folders is already in the "
                                          "destination: there is nothing to organize."));
    QCOMPARE(tile_texts(w), (QStringList{"0 photos and videos to organize",
                                         "3 already in the destination", "0 exact duplicates"}));
    QCOMPARE(w->notes->text(),
             QString("3 are already in the destination and are not copied again."));
    // Without its first letter the word is found both at the start of a sentence and inside one.
    QVERIFY(!w->notes->text().contains("uplicate"));
    // The preview was complete, so `preview_ok` holds, yet Organize is off: it also needs at least
    // one file to organize.
    QVERIFY(w->preview_ok);
    QVERIFY(!w->run_button->isEnabled());
    QCOMPARE(w->run_button->toolTip(), QString("There is nothing to organize."));
    // Still the one opening from the run: the second preview added none.
    QCOMPARE(opened.size(), std::size_t(1));
    QCOMPARE(kivora::prova::elenco(*w->dest / "2024" / "07 - July").size(), std::size_t(3));
  }

  // Two copies of one photo among the sources: one duplicate, not "already there".
  void duplicates_among_the_sources_are_told_apart() {
    Ready r(*scratch, 2);
    App* w = r.w.get();
    // The same bytes as file 0, under the same name in a folder below the source. Three files are
    // found: two to organize and one exact duplicate, whose caption turns to the singular.
    scrivi(r.source / "copy" / "IMG_20240710_120000_0.jpg", "photo number 0");
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(tile_texts(w), (QStringList{"2 photos and videos to organize",
                                         "0 already in the destination", "1 exact duplicate"}));
    QCOMPARE(w->notes->text(),
             QString("Duplicates are skipped: only one copy of each photo is kept."));
    QVERIFY(w->run_button->isEnabled());
  }

  // A read-only destination: the preview says so in words of its own, and
  // Organize stays off, so the run never meets the engine's raw error.
  void a_read_only_destination_keeps_organize_off() {
    auto disk = kivora::prova::DiscoTemp::monta(1 << 20);
    if (!disk) QSKIP("mounting a tmpfs is refused here (needs root)");
    // Made while the disk can still be written to; after the remount below it could not be. The
    // read-only mount is what stops the writing, since a test that may mount runs as root, whom
    // permission bits would not hold back.
    const fs::path sorted = make_folder(*disk / "sorted");
    QCOMPARE(::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    Ready r(*scratch);
    App* w = r.w.get();
    w->dest = sorted;
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("CANNOT ORGANIZE"));
    QCOMPARE(w->badge->property("tone").toString(), QString("red"));
    const QString reason = "The destination “" + qpath(sorted) +
                           "” cannot be written to (it is read-only or not yours). Choose "
                           "another destination.";
    QCOMPARE(w->headline->text(), reason);
    QVERIFY(!w->run_button->isEnabled());
    // The headline and the tooltip of the button give the same reason word for word, so either
    // place is enough to learn why Organize is off.
    QCOMPARE(w->run_button->toolTip(), reason);
    QVERIFY(told().isEmpty());
  }

  // Less room than the files need: said by the preview, Organize off.
  void not_enough_space_is_said_before_organize() {
    // 65,536 bytes of room for three files of 40,000. Each would fit alone, but the 120,000
    // together do not, so it is the sum that has to be compared.
    auto disk = kivora::prova::DiscoTemp::monta(64 << 10);
    if (!disk) QSKIP("mounting a tmpfs is refused here (needs root)");
    const fs::path source = make_folder(scratch->path() / "big");
    for (int i = 0; i < 3; ++i) {
      // Each file is filled with a letter of its own: a, b, c. Were they alike, two would be
      // duplicates, and the one copy to keep would fit.
      scrivi(source / ("IMG_2024071" + std::to_string(i) + "_120000.jpg"),
             std::string(40'000, char('a' + i)));
    }
    Window w;
    w->opt.structure = "date";
    w->_add_folders({source});
    w->dest = *disk / "sorted";
    w->preview_button->click();
    QVERIFY(wait_idle(w.get()));
    QCOMPARE(w->badge->text(), QString("CANNOT ORGANIZE"));
    QVERIFY2(w->headline->text().startsWith("Not enough free space: the files to copy need "),
             qPrintable(w->headline->text()));
    QVERIFY(w->headline->text().endsWith(
        "Free up some space or choose a destination on another disk."));
    QVERIFY(!w->run_button->isEnabled());
  }

  // A move from a folder that lets nothing go: the preview says why each file
  // would fail, the run ends as failed, not done, and every failure is listed.
  void every_file_failing_is_not_done() {
    auto card = kivora::prova::DiscoTemp::monta(1 << 20);
    if (!card) QSKIP("mounting a tmpfs is refused here (needs root)");
    const fs::path dcim = make_folder(*card / "DCIM");
    // The photos go onto the card before it turns read-only; afterwards nothing could be written
    // there.
    photos(dcim, 7);
    QCOMPARE(::mount(nullptr, card->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    Window w;
    w->opt.structure = "date";
    w->_add_folders({dcim});
    // On the scratch folder, which can be written to: only the source stands in the way. And only
    // for a move, since a copy asks no more of the source than to be read; hence the mode picked
    // below.
    w->dest = scratch->path() / "sorted";
    w->mode->pick("move");
    std::vector<fs::path> opened;
    set_open_folder_for_testing([&](const fs::path& p) { opened.push_back(p); });
    w->preview_button->click();
    QVERIFY(wait_idle(w.get()));
    QVERIFY2(w->notes->text().contains("7 would fail and stay where they are:"),
             qPrintable(w->notes->text()));
    // One line for each failure. Seven lines show that the list is not cut short.
    const QStringList lines = w->failures->toPlainText().split('\n');
    QCOMPARE(lines.size(), 7);  // every one, not the first few
    for (const QString& line : lines) {
      QVERIFY2(line.startsWith(qpath(dcim) + "/IMG_") &&
                   line.endsWith(": it can be read, but its folder does not let it be moved "
                                 "(read-only)"),
               qPrintable(line));
    }
    QVERIFY(w->failures->isVisibleTo(w->panel));
    QVERIFY(w->failures->isReadOnly());
    QCOMPARE(w->badge->text(), QString("NOTHING TO DO"));
    QVERIFY(!w->run_button->isEnabled());

    // The run itself, as the engine would meet it if started anyway.
    Message m;
    m.kind = Message::Kind::done;
    m.dest = *w->dest;
    // The summary of the preview is passed off as that of a real run by clearing `simulazione`,
    // and handed to _finished() directly, since the button is off. The same seven failures must
    // now read as having happened ("could not be organized") and no longer as a forecast ("would
    // fail").
    m.summary = w->last->summary;
    m.summary.simulazione = false;
    w->_finished(m);
    QCOMPARE(w->badge->text(), QString("NOTHING ORGANIZED"));
    QCOMPARE(w->badge->property("tone").toString(), QString("red"));
    QCOMPARE(w->headline->text(),
             QString("No file was organized: 7 failed. The reasons are listed below."));
    QVERIFY(w->notes->text().contains("7 could not be organized and were left where they are:"));
    // Neither the preview nor the failed run placed a file, so there is no folder worth opening.
    QVERIFY(opened.empty());
  }

  // A stopped real run: the way on names Preview, which is enabled, and the
  // file manager stays shut.
  void a_stopped_run_points_to_preview() {
    Ready r(*scratch);
    App* w = r.w.get();
    std::vector<fs::path> opened;
    set_open_folder_for_testing([&](const fs::path& p) { opened.push_back(p); });
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    // Made only now: an earlier gate would have held the preview as well. The run is told to stop
    // while its worker is held, so it ends after 0 of 3 files.
    Gate gate;
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    QVERIFY(w->running);
    w->stop_button->click();
    gate.open();
    QVERIFY(wait_idle(w));
    QCOMPARE(w->badge->text(), QString("STOPPED"));
    QCOMPARE(w->headline->text(), QString("Stopped after 0 of 3 files. To go on, press Preview, "
                                          "then Organize: what is already in place stays."));
    QVERIFY(w->preview_button->isEnabled());
    // What the preview counted may no longer be true after a stopped run, so the way on goes
    // through a new preview.
    QVERIFY(!w->run_button->isEnabled());
    QVERIFY(opened.empty());
  }

  void an_engine_error_shows_its_message_and_the_empty_panel() {
    Ready r(*scratch);
    App* w = r.w.get();
    // A good preview comes first, so that there is a report, and the checks below can tell that
    // the error took it away.
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QVERIFY(w->last.has_value());
    w->dest = scratch->path();  // holds the source
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(told().size(), 1);
    QVERIFY2(told()[0].startsWith("The destination cannot contain a folder to organize"),
             qPrintable(told()[0]));
    QCOMPARE(dialogs::shown().back().kind, dialogs::Kind::error);
    QCOMPARE(w->shown_panel(), std::string("empty"));
    QVERIFY(!w->last.has_value());
    QVERIFY(!w->preview_ok);
    // A later change of language still shows the empty panel.
    w->_rebuild();
    QCOMPARE(w->shown_panel(), std::string("empty"));
  }

  // Organize failing as a whole (the destination turned read-only since the
  // preview): the box tells why, and the preview's report stays on screen.
  void a_real_run_error_keeps_the_preview_report() {
    Ready r(*scratch);
    App* w = r.w.get();
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    // The state of a run under way, set by hand. `real_run` is what makes the difference from the
    // test above: the error of a preview empties the panel, that of a real run leaves the report
    // standing.
    w->real_run = true;
    w->running = true;
    Message m;
    m.kind = Message::Kind::error;
    m.text = "cannot open the move log";
    w->_finished(m);
    QCOMPARE(told(), QStringList{"cannot open the move log"});
    QCOMPARE(w->shown_panel(), std::string("result"));
    QCOMPARE(w->badge->text(), QString("PREVIEW"));
    QVERIFY(w->last.has_value());
    // The report stays to be read, but its preview no longer allows a run: Organize needs a new
    // one.
    QVERIFY(!w->run_button->isEnabled());
    QVERIFY(w->preview_button->isEnabled());
  }

  void undo_puts_moved_files_back() {
    Ready r(*scratch);
    App* w = r.w.get();
    // Taken before anything moves, to be compared with the source after the undo.
    const auto before = kivora::prova::elenco(r.source);
    w->mode->pick("move");
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    QVERIFY(wait_idle(w));
    QVERIFY(kivora::prova::elenco(r.source).empty());
    QVERIFY(w->undo_button->isEnabled());

    // Cancelled: nothing moves.
    w->undo_button->click();
    QVERIFY(!w->running);
    QVERIFY(kivora::prova::elenco(r.source).empty());

    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::YesToAll);
    w->undo_button->click();
    QCOMPARE(questions(), QStringList{"Put 3 moved files back where they were? They go back "
                                      "into:\n" +
                                      qpath(r.source)});
    // With a single run there is nothing to choose between, so the box has two buttons. The one
    // that says "Undo" answers as YesToAll, the same as "Undo all" when there are two runs or
    // more.
    QCOMPARE(dialogs::last_labels(), (QStringList{"Undo", "Don't undo"}));
    // Read before the event loop turns again, while the undo is still under way.
    QCOMPARE(w->busy_title->text(), QString("Putting your files back"));
    QVERIFY(wait_idle(w));
    QCOMPARE(kivora::prova::elenco(r.source), before);
    QCOMPARE(w->badge->text(), QString("UNDONE"));
    QCOMPARE(w->badge->property("tone").toString(), QString("muted"));
    QCOMPARE(w->headline->text(), QString("3 files are back where they were."));
    QCOMPARE(w->notes->text(), "Back in:\n" + qpath(r.source));
    // The tiles and the list of folders tell of organized files; the report of an undo hides both.
    QVERIFY(tile_texts(w).isEmpty());
    QVERIFY(!w->folders->isVisibleTo(w->panel));
    QVERIFY(!w->run_button->isEnabled());
    QVERIFY(!w->undo_button->isEnabled());
  }

  // A report goes once every folder it was about has left the list; while
  // one of them is still there it stays.
  void a_report_goes_when_every_folder_was_replaced() {
    Ready r(*scratch);
    App* w = r.w.get();
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    // Added before the old folder is removed, so the list is never empty: the report must go
    // because its own folder left, not because there is nothing in the list.
    w->_add_folders({make_folder(scratch->path() / "other")});
    QCOMPARE(w->shown_panel(), std::string("result"));
    w->_remove_source(r.source);
    QCOMPARE(w->shown_panel(), std::string("empty"));
    QVERIFY(!w->last.has_value());
  }

  // Two runs moved files: the question names both, the last run goes back
  // alone, then the question offers what is left.
  void undo_of_the_last_run_of_two() {
    Ready r(*scratch);
    App* w = r.w.get();
    w->mode->pick("move");
    // One preview and one confirmed run, used twice below. A check that fails in here returns from
    // the lambda only, and the body of the test goes on.
    const auto organize = [&] {
      w->preview_button->click();
      QVERIFY(wait_idle(w));
      dialogs::set_next_answer(QMessageBox::Ok);
      w->run_button->click();
      QVERIFY(wait_idle(w));
    };
    organize();
    // Inside the source, so it needs no adding. The first run has emptied the source by now, which
    // leaves this one file to the second run.
    const fs::path later = make_folder(r.source / "later");
    kivora::prova::scrivi(later / "x.jpg", "x");
    organize();
    QVERIFY(!fs::exists(later / "x.jpg"));

    dialogs::forget_shown();
    w->undo_button->click();  // no answer: nothing moves
    QVERIFY(!w->running);
    // Three files from the first run and one from the second make four. The last run's file goes
    // back into "later" alone, all of them into both folders, and the question tells the two lists
    // apart.
    QCOMPARE(questions(),
             QStringList{"4 moved files from 2 runs can be put back where they were.\n\nThe last "
                         "run's 1 files go back into:\n" +
                         qpath(later) + "\n\nAll of them go back into:\n" + qpath(r.source) + "\n" +
                         qpath(later)});
    QCOMPARE(dialogs::last_labels(), (QStringList{"Undo last run", "Undo all", "Don't undo"}));

    // Yes stands for the last run only, YesToAll for every run. Mixing them up would put back four
    // files here instead of one.
    dialogs::set_next_answer(QMessageBox::Yes);
    w->undo_button->click();
    QVERIFY(wait_idle(w));
    QCOMPARE(kivora::prova::leggi(later / "x.jpg"), std::string("x"));
    QCOMPARE(kivora::prova::elenco(r.source), std::vector<std::string>{"later/x.jpg"});
    QCOMPARE(w->headline->text(), QString("1 files of the last run are back where they were."));
    QCOMPARE(w->notes->text(), "Back in:\n" + qpath(later));
    // The three files of the first run can still be put back, so the button stays on.
    QVERIFY(w->undo_button->isEnabled());

    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::YesToAll);
    w->undo_button->click();
    QVERIFY(wait_idle(w));
    // With one run left the question is the short one again, and it counts only the three files
    // not yet put back.
    QVERIFY(questions().value(0).startsWith("Put 3 moved files back"));
    // The three photos and later/x.jpg, which the first undo had already returned.
    QCOMPARE(kivora::prova::elenco(r.source).size(), std::size_t(4));
    QVERIFY(!w->undo_button->isEnabled());
  }

  // A log from before the record of moves: the question names the folders
  // that its entries would put files into, and only a yes puts them back.
  void undo_of_an_old_log_asks_with_its_folders() {
    Ready r(*scratch);
    App* w = r.w.get();
    const fs::path d = *w->dest;
    const fs::path old = scratch->path() / "old";
    kivora::prova::scrivi(d / "2023" / "a.jpg", "A");
    // Written by hand, as a log alone: one row, saying that a.jpg was moved from "old" into the
    // destination. The last column, `identical_to`, is empty.
    kivora::prova::scrivi(d / "_kivora_log.csv",
                          "when,action,from,to,identical_to\r\n2023-04-01T10:00:00,MOVED," +
                              (old / "a.jpg").string() + "," + (d / "2023" / "a.jpg").string() +
                              ",\r\n");
    // The log appeared behind the window's back; the refresh makes it look again and turn Undo on.
    w->_refresh();
    QVERIFY(w->undo_button->isEnabled());

    dialogs::forget_shown();
    w->undo_button->click();  // no answer given: Cancel
    QVERIFY(!w->running);
    QCOMPARE(questions().size(), 1);
    QVERIFY(questions()[0].contains("cannot be verified"));
    QVERIFY(questions()[0].contains("\n" + qpath(old) + "\n"));
    QVERIFY(fs::exists(d / "2023" / "a.jpg"));

    dialogs::set_next_answer(QMessageBox::YesToAll);
    w->undo_button->click();
    QVERIFY(wait_idle(w));
    // The folder "old" was never made by this test: the undo has to create it before the file can
    // return.
    QCOMPARE(kivora::prova::leggi(old / "a.jpg"), std::string("A"));
    QCOMPARE(w->badge->text(), QString("UNDONE"));
  }

  // Each row names a kind, which report_rows() turns into a summary, and gives the texts expected
  // for it. The texts are written out in full here, so a change of wording or layout shows up in
  // the row that it touches.
  void report_rows_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QStringList>("tiles");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("folders");
    // For the reports where nothing was found: their tiles are hidden, not shown with zeros.
    const QStringList none;
    QTest::newRow("disk full")
        << "disk full"
        << "DISK FULL"
        << "The destination disk is full. 1,500 files were organized; all the others are still "
           "where they were."
        << QStringList{"1,500 photos and videos", "0 already in the destination",
                       "0 exact duplicates"}
        << "Free up space on the destination disk or choose another destination, then press "
           "Preview and Organize to go on."
        << "  1,500   2024  /  07 - July";
    QTest::newRow("stopped preview")
        << "stopped preview"
        << "STOPPED"
        << "Preview stopped after 4 of 10 files. Press Preview to look at all of them."
        << QStringList{"4 photos and videos to organize", "0 already in the destination",
                       "0 exact duplicates"}
        << ""
        << "      4   2024  /  07 - July";
    QTest::newRow("nothing found") << "nothing found"
                                   << "NOTHING TO DO"
                                   << "No photos or videos found in these folders." << none << ""
                                   << "";
    QTest::newRow("one duplicate, moving, preview")
        << "one duplicate"
        << "PREVIEW"
        << "Nothing has been touched yet: 2 photos and videos (5 MB) will be moved into “/sorted”. "
           "If it looks right, press Organize."
        << QStringList{"2 photos and videos to organize", "0 already in the destination",
                       "1 exact duplicate"}
        << "Duplicates will be set aside in a “_Duplicates” folder."
        << "      2   2024  /  07 - July";
    // Two duplicates are counted, one of them of a file already in the destination. The tiles
    // split them, 2 - 1 = 1 exact duplicate and 1 already there, so no file is counted twice.
    QTest::newRow("duplicates, moved")
        << "duplicates moved"
        << "DONE"
        << "2 photos and videos (5 MB) are now in “/sorted”. It took 1:05:09."
        << QStringList{"2 photos and videos", "1 already in the destination", "1 exact duplicate"}
        << "Check the “_Duplicates” folder, then delete it to free 1.5 GB."
        << "      2   2024  /  07 - July";
    // The long list of reasons is not in the notes, which only announce it: it goes to `failures`,
    // checked at the end of report_rows().
    QTest::newRow("seven unreadable, undated, unplaced")
        << "unreadable"
        << "DONE"
        << "3 photos and videos (5 MB) are now in “/sorted”. It took 1:05:09."
        << QStringList{"3 photos and videos", "0 already in the destination", "0 exact duplicates"}
        << "2 without a date → “Unknown date”\n1,001 without a location → “No location”\n"
           "7 could not be organized and were left where they are:"
        << "      1   2024  /  07 - July\n      2   Unknown date";
    // The kinds go from the most files to the fewest, not in the order of the names in which the
    // summary holds them: 1,300, then 40, then 12.
    QTest::newRow("files left in the sources")
        << "left"
        << "DONE"
        << "3 photos and videos (5 MB) are now in “/sorted”. It took 1:05:09."
        << QStringList{"3 photos and videos", "0 already in the destination", "0 exact duplicates"}
        << "1,352 files were left where they are: 1,300 .xmp, 40 .cr3, 12 .mts"
        << "      3   2024  /  07 - July";
    // Six kinds are named, the largest first and equal ones by name, with files without an
    // extension ahead of the others. The summary has eight kinds, so .f and .g become "2 more
    // kinds".
    QTest::newRow("nothing found, files left")
        << "only left"
        << "NOTHING TO DO"
        << "No photos or videos found in these folders." << none
        << "9 files were left where they are: 2 .c, 1 without extension, 1 .a, 1 .b, 1 .d, 1 .e "
           "and 2 more kinds"
        << "";
    // The count column is seven characters wide. 1,234,567 needs nine and runs over, pushing only
    // its own line to the right: the lines around it keep their width. The folders come in order
    // of name, whatever their counts.
    QTest::newRow("wide count and place first")
        << "place first"
        << "DONE"
        << "1,234,569 photos and videos (5 MB) are now in “/sorted”. It took 1:05:09."
        << QStringList{"1,234,569 photos and videos", "0 already in the destination",
                       "0 exact duplicates"}
        << ""
        << "      1   Italy - Rome  /  2023  /  05 - May\n"
           "1,234,567   Japan - Kyoto  /  2024  /  04 - April\n"
           "      1   No location  /  2024  /  07 - July";
  }
  void report_rows() {
    QFETCH(QString, kind);
    // Starts with values shared by the rows; each branch below changes only what its kind is
    // about. A count that is not set shows as 0 in the report.
    Esito s;
    s.totale = 3;
    s.esaminati = 3;
    // 3,909.4 seconds are one hour (3,600), five minutes (300) and nine seconds, with the rest
    // dropped: 1:05:09.
    s.secondi = 3909.4;
    s.conta.imposta("byte_ok", 5'000'000);
    // Folders are keyed with the separator of the platform; the report shows it as a slash with
    // two spaces on each side.
    const auto July = std::string("2024") + char(fs::path::preferred_separator) + "07 - July";
    if (kind == "disk full") {
      s.totale = s.esaminati = 2'000;
      s.interrotto = true;
      s.conta.imposta("ok", 1'500);
      s.conta.imposta("disco_pieno", 1);
      s.per_cartella[July] = 1'500;
    } else if (kind == "stopped preview") {
      s.totale = 10;
      s.esaminati = 4;
      s.interrotto = s.simulazione = true;
      s.conta.imposta("ok", 4);
      s.per_cartella[July] = 4;
    } else if (kind == "nothing found") {
      s.totale = s.esaminati = 0;
    } else if (kind == "one duplicate") {
      s.simulazione = s.sposta = true;
      s.conta.imposta("ok", 2);
      s.conta.imposta("doppioni", 1);
      s.conta.imposta("byte_doppioni", 2'400'000);
      s.per_cartella[July] = 2;
    } else if (kind == "duplicates moved") {
      s.sposta = true;
      s.conta.imposta("ok", 2);
      s.conta.imposta("doppioni", 2);
      s.conta.imposta("doppioni_destinazione", 1);
      s.conta.imposta("byte_doppioni", 1'500'000'000);
      s.per_cartella[July] = 2;
    } else if (kind == "unreadable") {
      s.totale = s.esaminati = 10;
      s.conta.imposta("ok", 3);
      s.conta.imposta("senza_data", 2);
      s.conta.imposta("senza_luogo", 1'001);
      s.conta.imposta("errori", 7);
      // The first two carry raw texts of the kind the engine and the system give, which the report
      // turns into plain words. The other five have a text that it does not know, which must pass
      // through unchanged.
      for (int i = 0; i < 7; ++i) {
        s.errori.emplace_back("/photos/sub/bad" + std::to_string(i) + ".jpg",
                              i == 0   ? "cannot open '/photos/sub/bad0.jpg': Permission denied"
                              : i == 1 ? "cannot move files out of the folder '/photos/sub': "
                                         "Read-only file system"
                                       : "disk trouble");
      }
      s.per_cartella["Unknown date"] = 2;
      s.per_cartella[July] = 1;
    } else if (kind == "left") {
      s.conta.imposta("ok", 3);
      s.conta.imposta("lasciati", 1'352);
      // The empty key of the next kinds and the dotted ones here are the same map: extension to
      // number of files. Its values add up to `lasciati`: 40 + 12 + 1,300 = 1,352.
      s.lasciati_per_tipo = {{".cr3", 40}, {".mts", 12}, {".xmp", 1'300}};
      s.per_cartella[July] = 3;
    } else if (kind == "only left") {
      s.totale = s.esaminati = 0;
      s.conta.imposta("lasciati", 9);
      s.lasciati_per_tipo = {{"", 1},   {".a", 1}, {".b", 1}, {".c", 2},
                             {".d", 1}, {".e", 1}, {".f", 1}, {".g", 1}};
    } else if (kind == "place first") {
      s.totale = s.esaminati = 1'234'569;
      s.conta.imposta("ok", 1'234'569);
      const char sep = char(fs::path::preferred_separator);
      s.per_cartella[std::string("No location") + sep + "2024" + sep + "07 - July"] = 1;
      s.per_cartella[std::string("Japan - Kyoto") + sep + "2024" + sep + "04 - April"] = 1'234'567;
      s.per_cartella[std::string("Italy - Rome") + sep + "2023" + sep + "05 - May"] = 1;
    }
    Window w;
    Message m;
    m.kind = Message::Kind::done;
    m.summary = s;
    // Only a name for the headline: _render() is called directly, so no run takes place and
    // nothing is read from or written to that folder.
    m.dest = "/sorted";
    w->_render(m);
    QCOMPARE(w->shown_panel(), std::string("result"));
    QTEST(w->badge->text(), "badge");
    QTEST(w->headline->text(), "headline");
    QTEST(tile_texts(w.get()), "tiles");
    QTEST(w->notes->text(), "notes");
    QTEST(w->folders->toPlainText(), "folders");
    QFETCH(QString, folders);
    // An empty list of folders is hidden, not left as an empty box.
    QCOMPARE(w->folders->isVisibleTo(w->panel), !folders.isEmpty());
    QVERIFY(w->folders->isReadOnly());
    if (kind == "unreadable") {
      QCOMPARE(w->failures->toPlainText(),
               QString("/photos/sub/bad0.jpg: it cannot be read\n"
                       "/photos/sub/bad1.jpg: it can be read, but its folder does not let it be "
                       "moved (read-only)\n/photos/sub/bad2.jpg: disk trouble\n"
                       "/photos/sub/bad3.jpg: disk trouble\n/photos/sub/bad4.jpg: disk trouble\n"
                       "/photos/sub/bad5.jpg: disk trouble\n/photos/sub/bad6.jpg: disk trouble"));
    }
    QCOMPARE(w->failures->isVisibleTo(w->panel), kind == "unreadable");
  }

  void undo_report_with_failures() {
    Window w;
    Message m;
    m.kind = Message::Kind::undone;
    // No folders are given in the message, so the notes have no "Back in:" part and hold only the
    // line about the two failures.
    m.back = 1'200;
    m.failed = 2;
    w->_render(m);
    QCOMPARE(w->headline->text(), QString("1,200 files are back where they were."));
    QCOMPARE(w->notes->text(), QString("2 files could not be put back (moved or renamed since): "
                                       "they are still in the organized folder."));
    QVERIFY(tile_texts(w.get()).isEmpty());
  }

  void the_last_report_survives_a_language_change() {
    Ready r(*scratch);
    App* w = r.w.get();
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    w->_language_picked("Deutsch");
    // Tried again until it holds, as the texts may change only once the event loop turns. T()
    // gives the word in the language in force at each try.
    QTRY_COMPARE(w->badge->text(), T("PREVIEW"));
    QCOMPARE(w->shown_panel(), std::string("result"));
    // The number and the enabled button show that the report and its preview came through the
    // change, and that no new preview is needed.
    QCOMPARE(w->tiles[0].first->text(), QString("3"));
    QVERIFY(w->run_button->isEnabled());
  }

  void closing_while_busy_data() {
    QTest::addColumn<bool>("undo");
    QTest::newRow("during a preview") << false;
    QTest::newRow("during an undo") << true;
  }
  void closing_while_busy() {
    QFETCH(bool, undo);
    Ready r(*scratch);
    App* w = r.w.get();
    // An undo needs something to put back, so this row first does a whole move. The gate comes
    // after it, otherwise it would hold the preview and the run too.
    if (undo) {
      w->mode->pick("move");
      w->preview_button->click();
      QVERIFY(wait_idle(w));
      dialogs::set_next_answer(QMessageBox::Ok);
      w->run_button->click();
      QVERIFY(wait_idle(w));
    }
    w->show();
    Gate gate;
    if (undo) {
      dialogs::set_next_answer(QMessageBox::YesToAll);
      w->undo_button->click();
    } else {
      w->preview_button->click();
    }
    QVERIFY(w->running);

    // Clears the confirmations of the run and the undo, so that only what the closing raises is
    // left to check, here and at the end.
    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::No);
    // With No the window stays and the work goes on: neither the stop nor the later quitting may
    // be noted.
    QVERIFY(!w->close());
    QCOMPARE(questions(), QStringList{"KIVORA is still working. Stop and quit?\n\nFiles already "
                                      "organized stay where they are."});
    QVERIFY(!w->stop);
    QVERIFY(!w->quit_when_done);

    dialogs::set_next_answer(QMessageBox::Yes);
    // Even with Yes the window does not close at once, since the worker is still held. The wish is
    // kept in `quit_when_done`, and the window closes itself when the worker ends.
    QVERIFY(!w->close());
    QVERIFY(w->stop);
    QVERIFY(w->quit_when_done);
    QVERIFY(w->isVisible());
    gate.open();
    // Closed once the worker is done; deleted only by its owner.
    QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 30000);
    QVERIFY(r.w.alive());
    QVERIFY(!w->running);
    // No report came before closing.
    QCOMPARE(told(), QStringList{});
    // The stop was set before the undo could go on, yet all three files are back: an undo is
    // carried to its end, not left halfway.
    if (undo) QCOMPARE(kivora::prova::elenco(r.source).size(), std::size_t(3));
  }

  // Another window or the engine holding the destination: the run is refused
  // in the user's language and nothing is touched.
  void a_destination_in_use_is_refused_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("en") << "en"
                        << "Error: another KIVORA run is using this destination";
    QTest::newRow("it") << "it"
                        << "Errore: un'altra esecuzione di KIVORA sta usando questa destinazione";
  }
  void a_destination_in_use_is_refused() {
    QFETCH(QString, language);
    QFETCH(QString, text);
    Ready r(*scratch);
    App* w = r.w.get();
    i18n::current = language.toStdString();
    // Made by hand, because the lock needs a folder to put its file in and the preview creates
    // none.
    w->dest = make_folder(*scratch / "sorted");
    w->preview_button->click();
    QVERIFY(wait_idle(w));
    QVERIFY(w->preview_ok);
    // Taken after the preview, which therefore passes, and held until the end of the test: the run
    // that follows is the one to find the destination in use.
    BloccoDestinazione other;
    other.prendi(*w->dest);
    QVERIFY(other.preso());
    dialogs::forget_shown();
    dialogs::set_next_answer(QMessageBox::Ok);
    w->run_button->click();
    // The refusal comes after the click and the confirmation, as the outcome of a run that did
    // start, so it has to be waited for.
    QVERIFY(wait_idle(w));
    QCOMPARE(told(), QStringList{text});
    QCOMPARE(dialogs::shown().back().kind, dialogs::Kind::error);
    // Only the holder's own lock file.
    QCOMPARE(kivora::prova::elenco(*w->dest), std::vector<std::string>{std::string(FILE_BLOCCO)});
    QCOMPARE(kivora::prova::elenco(r.source).size(), std::size_t(3));
  }

  // Logout (SIGHUP) and kill (SIGTERM) close the real program cleanly,
  // through its event loop: idle, with the box that a missing folder given
  // on the command line raises, with "Start now?" open after Preview and
  // Organize, and with the close question open while files are being copied.
  // A small library loaded into the program presses the buttons and tells
  // which box is open. Freeing a box twice ended the program with 134.
  void a_signal_closes_the_program_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("box");
    // Each state with a part of the text of the box that it opens; an empty text means that no box
    // is waited for. For the missing folder the text is also the argument given to the program.
    const std::pair<const char*, const char*> states[] = {
        {"idle", ""},
        {"missing folder", "/nonexistent/folder"},
        {"start-now", "photos and videos (0 KB) into"},
        {"still-working", "Stop and quit?"},
        {"chooser", "Choose a folder with photos"}};
    for (const auto& [name, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}}) {
      for (const auto& [state, box] : states) {
        QTest::newRow((QString(name) + ", " + state).toUtf8()) << signal << state << box;
      }
    }
  }
  void a_signal_closes_the_program() {
    QFETCH(int, signal);
    QFETCH(QString, state);
    QFETCH(QString, box);
    const fs::path bin = fs::path(KIVORA_BIN_DIR);
    if (!fs::exists(bin / "kivora")) QSKIP("the kivora program is not built");
    if (!fs::exists(KIVORA_DRIVE_LIB)) QSKIP("the driving library is not built");
    // These two states go through Preview and Organize in the real program, so they get a source
    // folder on the command line and need the cities list. The chooser is also driven by the
    // library, but starts with no folder.
    const bool runs = state == "start-now" || state == "still-working";
    if (runs && !fs::exists(bin / "cities.csv")) QSKIP("no cities list in the build");
    const fs::path home = make_folder(*scratch / "home");
    const fs::path source = *scratch / "photos";
    // The folder that the program picks by itself for this source, right beside it. No argument
    // sets it, so the checks at the end depend on this name.
    const fs::path dest = *scratch / "KIVORA Organized";
    // Enough photos that the copying is still under way when the close
    // question opens.
    const int count = state == "still-working" ? 3000 : 3;
    photos(make_folder(source), count);
    QStringList arguments;
    if (state == "missing folder") arguments << box;
    const bool driven = runs || state == "chooser";
    if (runs) arguments << QString::fromStdString(source.string());

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A home of its own, so the program neither reads nor changes the settings of whoever runs the
    // tests.
    env.insert("HOME", QString::fromStdString(home.string()));
    // Fixes the language as well: the texts of the boxes looked for are in English.
    env.insert("LANG", "C.UTF-8");
    // The test's own platform: off screen, or a real X server (test_runs_x11).
    if (!env.contains("QT_QPA_PLATFORM")) env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LD_PRELOAD", KIVORA_DRIVE_LIB);
    // Set in every state, but empty when nothing is to be pressed. The library still reports the
    // boxes that open, which the missing folder state waits for.
    env.insert("KIVORA_DRIVE", driven ? state : QString());
    // Under the leak checker, objects that Qt's desktop-portal plugin leaves
    // at exit would turn a clean close into status 1; they are not ours. The
    // driving library comes before the sanitizer's runtime.
    env.insert("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString((bin / "kivora").string()), arguments);
    QVERIFY(p.waitForStarted(30000));
    // The window catches the signal once its handler is in place: the
    // process's caught-signals mask says when.
    const std::string status = "/proc/" + std::to_string(p.processId()) + "/status";
    // Bit n - 1 of the mask stands for signal n: SIGTERM is 15, so 1 << 14, and SIGHUP is 1, so
    // the lowest bit.
    const unsigned long long bit = 1ULL << (signal - 1);
    // Reads the mask, a hexadecimal number after "SigCgt:", anew at each call. If the process has
    // ended, its status file cannot be opened, no line is read and the answer is false, so the
    // wait runs out and the test fails.
    const auto catches = [&] {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) == 0)
          return (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
      return false;
    };
    // A signal sent before the handler is in place would end the program by its default action,
    // and the test would blame the closing for it.
    QVERIFY(QTest::qWaitFor(catches, 30000));
    QByteArray errors;
    if (!box.isEmpty()) {
      const QByteArray wanted = "KIVORA-DRIVE box: ";
      const bool shown = QTest::qWaitFor(
          [&] {
            // Added to what came before, as a line may arrive in pieces: a half line does not
            // match and is looked at again, longer, at the next try. The last box reported is the
            // one that counts, so "Start now?" does not pass for the close question after it.
            errors += p.readAllStandardError();
            const auto at = errors.lastIndexOf(wanted);
            if (at < 0) return false;
            const QByteArray line = errors.mid(at).split('\n').value(0);
            return line.contains(box.toUtf8()) || state == "missing folder";
          },
          60000);
      QVERIFY2(shown, errors.constData());
    }
    QCOMPARE(::kill(static_cast<pid_t>(p.processId()), signal), 0);
    QVERIFY2(p.waitForFinished(60000), errors.constData());
    errors += p.readAllStandardError();
    // A program ended by the signal itself, or aborted, would give CrashExit. This and status 0
    // together mean that it left through its own main loop.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, errors.constData());
    QVERIFY2(!errors.contains("Sanitizer"), errors.constData());
    // Closing said no to the box: nothing was organized from "Start now?",
    // and the copying stopped as Stop stops it, leaving no half-written file.
    if (state == "start-now") QVERIFY(!fs::exists(dest));
    if (state == "still-working") {
      std::size_t placed = 0;
      std::error_code ec;
      // With `ec` a missing destination does not throw: the loop has no turns, `placed` stays 0
      // and the check after it fails with a clear reason.
      for (const auto& e : fs::recursive_directory_iterator(dest, ec)) {
        if (!e.is_regular_file()) continue;
        QVERIFY2(!e.path().string().ends_with(SUFFISSO_PARZIALE), e.path().c_str());
        if (e.path().extension() == ".jpg") ++placed;
      }
      QVERIFY(placed > 0);
      // Some photos but fewer than all 3,000 prove that the copying was under way and was cut
      // short. As it was a copy, the source still has every one.
      QVERIFY2(placed < std::size_t(count), "the run was not stopped");
      QCOMPARE(elenco(source).size(), std::size_t(count));
    }
  }

  // Logout or kill while a box is open, in a main loop as the program runs
  // it: the box closes as cancelled, a run stops as Stop stops it, and the
  // loop ends with status 0 once the window has closed. Freeing the box twice
  // (it was a child of the window) aborted the program here.
  void a_signal_with_a_box_open_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    // Each box with the end of its text. The chooser has none: it is not recorded among the
    // message boxes, and the checks below use the empty text to tell.
    const std::pair<const char*, const char*> boxes[] = {
        {"told", "This folder is already included."},
        {"chooser", ""},
        {"start now", "The originals stay exactly where they are."},
        {"still working", "Files already organized stay where they are."},
        // The run ended while the question was open: nothing is left to stop.
        {"run over", "Files already organized stay where they are."}};
    for (const auto& [name, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}}) {
      for (const auto& [box, text] : boxes) {
        QTest::newRow((QString(name) + ", " + box).toUtf8()) << signal << box << text;
      }
    }
  }
  void a_signal_with_a_box_open() {
    QFETCH(int, signal);
    QFETCH(QString, box);
    QFETCH(QString, text);
    Ready r(*scratch);
    App* w = r.w.get();
    if (box == "start now") {
      w->preview_button->click();
      QVERIFY(wait_idle(w));
      QVERIFY(w->run_button->isEnabled());
    }
    std::optional<Gate> gate;
    // Only the rows with a preview under way hold the worker. In the "start now" row the preview
    // has already run to its end above.
    if (box == "still working" || box == "run over") gate.emplace();
    watch_signals(w);
    w->show();
    dialogs::forget_shown();
    // From here on the boxes are real ones, each with an event loop of its own, and stay open
    // until something closes them.
    dialogs::set_automatic(false);
    // What opens the box, from inside the loop.
    QTimer::singleShot(0, w, [&] {
      if (box == "told") {
        w->_add_folders({r.source});
      } else if (box == "chooser") {
        w->add_button->click();
      } else if (box == "start now") {
        w->run_button->click();
      } else {
        // The gate holds this preview, so close() finds the window busy and opens the question.
        // The call does not return until that box is closed.
        w->preview_button->click();
        w->close();
      }
    });
    bool sent = false;
    QTimer watch;
    // Also runs while a box is open, because the loop of the box serves timers too. It sends the
    // signal once only, and only when exactly one box is up.
    connect(&watch, &QTimer::timeout, this, [&] {
      const bool open = dialogs::open_count() == 1 && QApplication::activeModalWidget() != nullptr;
      // This row lets the worker finish behind the open question, and the signal waits until
      // `running` is false. The other rows send it as soon as the box is open.
      if (box == "run over" && open) gate->open();
      if (!sent && open && (box != "run over" || !w->running)) {
        sent = true;
        ::kill(::getpid(), signal);
      }
      // The held worker goes on once the run has been told to stop.
      if (gate && w->stop) gate->open();
    });
    watch.start(10);
    QTimer hang;  // a loop that never ends fails the test instead of holding it
    hang.setSingleShot(true);
    // Status 99 is set apart from the 0 of a clean end, so the comparison below tells the two
    // endings apart.
    connect(&hang, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
    hang.start(30000);
    const int status = QApplication::exec();
    watch.stop();
    hang.stop();
    // Put back before the checks: one that fails returns at once, and the later tests would then
    // open real boxes with nobody to close them.
    dialogs::set_automatic(true);
    QCOMPARE(status, 0);
    QVERIFY(sent);
    // Closed, not deleted: code waiting in the box returned through it.
    QVERIFY(r.w.alive());
    QVERIFY(!w->isVisible());
    QCOMPARE(dialogs::open_count(), 0);
    QVERIFY(!w->running);
    // A chooser is no message box: none was shown.
    QCOMPARE(dialogs::shown().size(), std::size_t(text.isEmpty() ? 0 : 1));
    if (!text.isEmpty())
      QVERIFY2(dialogs::shown().front().text.endsWith(text),
               qPrintable(dialogs::shown().front().text));
    // In the "told" row the same folder was added a second time; it must still be in the list only
    // once.
    QCOMPARE(w->sources, std::vector<fs::path>{r.source});
    // Nothing was organized on the way out.
    QVERIFY(!fs::exists(*w->dest));
    QCOMPARE(kivora::prova::elenco(r.source).size(), std::size_t(3));
  }

  void closing_when_idle_closes_at_once() {
    Window w;
    w->show();
    // With no worker to wait for, close() succeeds at the first call and asks nothing.
    QVERIFY(w->close());
    QVERIFY(!w->isVisible());
    QVERIFY(dialogs::shown().empty());
  }

  void selftest_exit_status_data() {
    QTest::addColumn<bool>("logo");
    QTest::addColumn<bool>("cities");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::newRow("everything there") << true << true << QStringList{"--selftest"} << 0;
    // The option is found wherever it stands; the unknown arguments before it do no harm.
    QTest::newRow("after other arguments")
        << true << true << QStringList{"--verbose", "x", "--selftest"} << 0;
    QTest::newRow("no logo") << false << true << QStringList{"--selftest"} << 1;
    QTest::newRow("no cities list") << true << false << QStringList{"--selftest"} << 1;
  }
  void selftest_exit_status() {
    QFETCH(bool, logo);
    QFETCH(bool, cities);
    QFETCH(QStringList, arguments);
    const fs::path bin = fs::path(KIVORA_BIN_DIR);
    if (!fs::exists(bin / "kivora")) QSKIP("the kivora program is not built");
    if (cities && !fs::exists(bin / "cities.csv")) QSKIP("no cities list in the build");
    // A packaged installation of its own: the program and its data files.
    const fs::path install = *scratch / "install";
    fs::create_directories(install / "assets");
    // A copy, not a link: through a link the program could be traced back to the build folder and
    // find the data files there, and the rows that leave one out would prove nothing.
    fs::copy_file(bin / "kivora", install / "kivora");
    if (logo)
      fs::copy_file(fs::path(KIVORA_SOURCE_DIR) / "assets" / "icon.png",
                    install / "assets" / "icon.png");
    if (cities) fs::create_symlink(bin / "cities.csv", install / "cities.csv");
    const fs::path home = make_folder(*scratch / "home");

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LANG", "de_DE.UTF-8");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString((install / "kivora").string()), arguments);
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // Each missing data file must be enough by itself to turn the status from 0 to 1.
    QTEST(p.exitCode(), "status");
    if (!cities) QVERIFY2(p.readAllStandardError().contains("cities"), "no message about the list");
    // Nothing remembered: the settings file was never written.
    QVERIFY(!fs::exists(home / ".kivora"));
  }
};

// Gives the program a main() with a QApplication, which the widgets need, and runs TestRuns. The
// .moc file is included after the class because a Q_OBJECT class defined in a .cpp file needs its
// generated code in the same file.
QTEST_MAIN(TestRuns)
#include "test_runs.moc"
