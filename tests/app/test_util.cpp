// Byte counts, shortened paths, free space and data files.
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "app/util.hpp"
#include "kivora/versione.hpp"
#include "support.hpp"
#include "window.hpp"

using namespace kivora;
using namespace kivora::app;

namespace {

// Sets (or, with an empty value, removes) variables for the life of the
// object, then puts back what was there.
class Environment {
 public:
  // The names are kept as bare pointers, so they must outlive the object; string literals do. List
  // each name once: values go back in list order, so a repeated name would end up with the value
  // set by its first entry, not the one from before.
  explicit Environment(std::initializer_list<std::pair<const char*, fs::path>> values) {
    for (const auto& [name, value] : values) {
      // The old state is saved before the change. qgetenv gives an empty array both for an unset
      // variable and for one set to nothing, so the flag is needed to tell them apart.
      saved_.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
      if (value.empty()) {
        qunsetenv(name);
      } else {
        qputenv(name, QByteArray::fromStdString(value.string()));
      }
    }
  }
  // Runs on early exits too, so a failed check or a skip does not leak the changed variables into
  // later tests.
  ~Environment() {
    for (const auto& [name, value, set] : saved_) {
      if (set) {
        qputenv(name, value);
      } else {
        qunsetenv(name);
      }
    }
  }
  // A copy would put the old values back a second time, at the end of its own life.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  // Name, old value, and whether the variable was set at all.
  std::vector<std::tuple<const char*, QByteArray, bool>> saved_;
};

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot it is named after, which then runs once per row.
class TestUtil : public QObject {
  Q_OBJECT

 private slots:
  // Units are powers of 1000. KB and MB are shown whole, GB with one decimal, and exact ties go to
  // the even digit: 1.5 and 2.5 both become 2.
  void size_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << quint64(0) << "0 KB";
    QTest::newRow("half a kilobyte rounds to even") << quint64(500) << "0 KB";
    QTest::newRow("1.5 KB rounds up to even") << quint64(1'500) << "2 KB";
    QTest::newRow("2.5 KB rounds down to even") << quint64(2'500) << "2 KB";
    // The byte count is below 1,000,000, so the unit stays KB; 999.5 then rounds to 1000 and is
    // not carried over to 1 MB.
    QTest::newRow("unit chosen before rounding") << quint64(999'500) << "1000 KB";
    QTest::newRow("just below a megabyte") << quint64(999'999) << "1000 KB";
    QTest::newRow("one megabyte") << quint64(1'000'000) << "1 MB";
    QTest::newRow("just below a gigabyte") << quint64(999'999'999) << "1000 MB";
    QTest::newRow("one gigabyte") << quint64(1'000'000'000) << "1.0 GB";
    // 1.25 is exact in binary, so this is a true tie and the even digit 2 wins.
    QTest::newRow("exact tie to even") << quint64(1'250'000'000) << "1.2 GB";
    // 1.35 has no exact double; the nearest one lies slightly above, so it rounds up to 1.4
    // without the tie rule.
    QTest::newRow("double above the tie") << quint64(1'350'000'000) << "1.4 GB";
    QTest::newRow("many gigabytes") << quint64(12'345'678'901) << "12.3 GB";
    QTest::newRow("no unit above GB") << quint64(1'000'000'000'000) << "1000.0 GB";
  }
  void size() {
    QFETCH(quint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(app::size(bytes)), expected);
  }

  // The limit includes the ellipsis. A third of what remains, rounded down, comes from the front
  // and the rest from the back: limit 44 leaves 43, split 14 and 29; limit 38 leaves 37, split 12
  // and 25.
  void shorten_data() {
    const QString path60 = "/home/someone/Pictures/Takeout/Google Photos/Trip to Bali/x";
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short") << "abc" << 5 << "abc";
    QTest::newRow("exactly the limit") << "abcde" << 5 << "abcde";
    QTest::newRow("letters") << "abcdefghij" << 5 << "a…hij";
    QTest::newRow("source row") << path60 << 44 << path60.left(14) + "…" + path60.right(29);
    QTest::newRow("destination") << path60 << 38 << path60.left(12) + "…" + path60.right(25);
    // Cut after as many characters as an ASCII text, never inside one.
    QTest::newRow("non-ASCII") << "àéîõüàéîõü" << 5 << "à…îõü";
    // Limit 7 leaves 6 characters: 2 from the front, 4 from the back.
    QTest::newRow("CJK") << "照片照片照片视频视频视频" << 7 << "照片…视频视频";
  }
  void shorten() {
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    // The text goes in as UTF-8, where one character may take several bytes, while the limit
    // counts characters.
    const QString got =
        QString::fromStdString(app::shorten(text.toStdString(), static_cast<std::size_t>(limit)));
    QCOMPARE(got, expected);
    // Counts code points, so the ellipsis is one. A shortened text must fill the limit exactly,
    // not merely stay under it.
    if (text.size() > limit) QCOMPARE(got.toUcs4().size(), limit);
  }

  void grouped_data() {
    QTest::addColumn<quint64>("n");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << quint64(0) << "0";
    QTest::newRow("three digits") << quint64(999) << "999";
    QTest::newRow("four digits") << quint64(1'000) << "1,000";
    QTest::newRow("seven digits") << quint64(1'234'567) << "1,234,567";
    // A leading group of exactly three digits must not get a comma in front.
    QTest::newRow("six digits") << quint64(123'456) << "123,456";
  }
  void grouped() {
    QFETCH(quint64, n);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(app::grouped(n)), expected);
  }

  // A destination that does not exist yet is measured on its nearest
  // existing ancestor's disk; a private tmpfs keeps the figure still.
  void free_space_of_a_future_destination() {
    // 4 << 20 is 4 MiB.
    auto disk = kivora::prova::DiscoTemp::monta(4 << 20);
    if (!disk) QSKIP("mounting a scratch tmpfs was refused");
    // Made before the reading below, so that any space it takes is already counted in the expected
    // figure.
    fs::create_directories(disk->path() / "sources");
    const auto expected = fs::space(disk->path()).available;
    // With zero expected, a free_space that simply returned 0 would pass.
    QVERIFY(expected > 0);
    QCOMPARE(free_space(disk->path() / "sources"), expected);
    QCOMPARE(free_space(disk->path() / "KIVORA Organized"), expected);
    // Three missing levels: the search has to climb more than one step to reach the mounted root.
    QCOMPARE(free_space(disk->path() / "not" / "yet" / "there"), expected);
  }

  void resource_is_beside_the_program() {
    // Going up twice strips icon.png and then assets, leaving the folder that holds assets.
    QCOMPARE(resource("assets/icon.png").parent_path().parent_path(),
             fs::canonical(fs::path(QCoreApplication::applicationDirPath().toStdString())));
    set_resource_folder_for_testing("/somewhere/else");
    QCOMPARE(resource("assets/icon.png"), fs::path("/somewhere/else/assets/icon.png"));
    // The tests share one process, so the replaced folder must not stay behind for later ones.
    set_resource_folder_for_testing({});
  }

  // The desktop's default for folders, asked of the real xdg-mime in a
  // scratch root that holds the desktop entry the package installs.
  void folders_open_here_data() {
    QTest::addColumn<QString>("other_entry");
    QTest::addColumn<QString>("chosen_default");
    QTest::addColumn<bool>("here");
    const QString own =
        QString::fromUtf8(ID_APPLICAZIONE.data(), ID_APPLICAZIONE.size()) + ".desktop";
    // Our entry must not make itself the folder handler just by being there.
    QTest::newRow("only our entry") << ""
                                    << "" << false;
    QTest::newRow("a file manager beside it") << "files.desktop"
                                              << "" << false;
    QTest::newRow("the user chose a file manager") << "files.desktop"
                                                   << "files.desktop" << false;
    QTest::newRow("the user chose KIVORA") << "files.desktop" << own << true;
  }
  void folders_open_here() {
    QFETCH(QString, other_entry);
    QFETCH(QString, chosen_default);
    if (QStandardPaths::findExecutable("xdg-mime").isEmpty()) QSKIP("xdg-mime is not installed");
    if (QStandardPaths::findExecutable("update-desktop-database").isEmpty())
      QSKIP("update-desktop-database is not installed");
    const kivora::prova::CartellaTemp root;
    const fs::path applications = root / "data" / "applications";
    fs::create_directories(applications);
    fs::create_directories(root / "config");
    // Stored under the application's ID, the same file name that the row choosing KIVORA writes as
    // the default.
    fs::copy_file(fs::path(KIVORA_SOURCE_DIR) / "packaging" / "kivora.desktop",
                  applications / (std::string(ID_APPLICAZIONE) + ".desktop"));
    if (!other_entry.isEmpty()) {
      kivora::prova::scrivi(applications / other_entry.toStdString(),
                            "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\n"
                            "MimeType=inode/directory;\n");
    }
    // Rows without a choice get no mimeapps.list, so the answer has to come from the entries
    // alone.
    if (!chosen_default.isEmpty()) {
      kivora::prova::scrivi(
          root / "config" / "mimeapps.list",
          "[Default Applications]\ninode/directory=" + chosen_default.toStdString() + "\n");
    }
    // What the desktop's own tools keep up to date when a package is installed.
    QCOMPARE(QProcess::execute("update-desktop-database", {QString::fromStdString(applications)}),
             0);
    // xdg-mime takes a default only when its program is on the PATH.
    const std::string path = std::string(KIVORA_BIN_DIR) + ":" + qgetenv("PATH").toStdString();
    // Both the user and the system search paths point into the scratch root, so entries and
    // defaults of the machine running the test cannot change the answer. The desktop variables are
    // removed because the xdg tools behave differently per desktop.
    const Environment env({{"PATH", path},
                           {"XDG_DATA_HOME", root / "data"},
                           {"XDG_DATA_DIRS", root / "data"},
                           {"XDG_CONFIG_HOME", root / "config"},
                           {"XDG_CONFIG_DIRS", root / "config"},
                           {"XDG_CURRENT_DESKTOP", ""},
                           {"DESKTOP_SESSION", ""},
                           {"KDE_FULL_SESSION", ""}});
    QTEST(app::folders_open_here(), "here");
  }

  // "Open folder" through the real xdg-open, in a scratch root where the
  // programs behind both entries only note the folder they were started on.
  void open_folder_never_starts_kivora_data() {
    QTest::addColumn<QString>("chosen_default");
    QTest::addColumn<QString>("started");
    const QString own =
        QString::fromUtf8(ID_APPLICAZIONE.data(), ID_APPLICAZIONE.size()) + ".desktop";
    // An empty second column means that nothing may start and that open_folder must report
    // failure.
    QTest::newRow("a file manager opens folders") << "files.desktop"
                                                  << "files";
    QTest::newRow("KIVORA opens folders") << own << "";
  }
  void open_folder_never_starts_kivora() {
    QFETCH(QString, chosen_default);
    QFETCH(QString, started);
    if (QStandardPaths::findExecutable("xdg-open").isEmpty()) QSKIP("xdg-open is not installed");
    const kivora::prova::CartellaTemp root;
    const fs::path applications = root / "data" / "applications";
    const fs::path folder = root / "photos";
    fs::create_directories(folder);
    std::string entry;
    {
      std::ifstream in(fs::path(KIVORA_SOURCE_DIR) / "packaging" / "kivora.desktop");
      // Stream-buffer iterators copy the file unchanged, whitespace included; the empty braces are
      // the end iterator.
      entry.assign(std::istreambuf_iterator<char>(in), {});
    }
    kivora::prova::scrivi(applications / (std::string(ID_APPLICAZIONE) + ".desktop"), entry);
    kivora::prova::scrivi(applications / "files.desktop",
                          "[Desktop Entry]\nType=Application\nName=Files\nExec=files %U\n"
                          "MimeType=inode/directory;\n");
    kivora::prova::scrivi(
        root / "config" / "mimeapps.list",
        "[Default Applications]\ninode/directory=" + chosen_default.toStdString() + "\n");
    for (const char* program : {"kivora", "files"}) {
      const fs::path script = root / "bin" / program;
      kivora::prova::scrivi(script, "#!/bin/sh\necho " + std::string(program) + " \"$@\" >>\"" +
                                        (root / "started").string() + "\"\n");
      // Without the execute bit the scripts could not be run by name from the PATH.
      fs::permissions(script, fs::perms::owner_all);
    }
    const std::string path = (root / "bin").string() + ":" + qgetenv("PATH").toStdString();
    // No session bus: the file manager cannot be asked over D-Bus either.
    const Environment env({{"PATH", path},
                           {"DISPLAY", ":0"},
                           {"BROWSER", "true"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                           {"XDG_DATA_HOME", root / "data"},
                           {"XDG_DATA_DIRS", root / "data"},
                           {"XDG_CONFIG_HOME", root / "config"},
                           {"XDG_CONFIG_DIRS", root / "config"},
                           {"XDG_CURRENT_DESKTOP", ""},
                           {"DESKTOP_SESSION", ""},
                           {"KDE_FULL_SESSION", ""}});
    set_open_folder_for_testing({});
    QCOMPARE(open_folder(folder), !started.isEmpty());
    // Yields the first noted line, or an empty string while the file does not exist, so it can be
    // polled before a program has run.
    const auto noted = [&] {
      std::ifstream in(root / "started");
      std::string line;
      std::getline(in, line);
      return line;
    };
    if (started.isEmpty()) {
      // What xdg-open would have started has had time to note it.
      QTest::qWait(2000);
      QCOMPARE(noted(), std::string());
      // Pressed in the window, Open folder then says where the folder is.
      app::prova::reset(root);
      // Repeated after the reset, so that the click below goes through the real opening route as
      // well.
      set_open_folder_for_testing({});
      app::prova::Window w;
      w->dest = folder;
      w->_refresh();
      // Forgets earlier dialogs, so the count below covers the click alone.
      dialogs::forget_shown();
      w->open_button->click();
      QCOMPARE(dialogs::shown().size(), std::size_t(1));
      QVERIFY(dialogs::shown().front().text.endsWith(QString::fromStdString(folder.string())));
    } else {
      // The program may still be starting when open_folder returns, so the note is polled for up
      // to 20 seconds. The folder must arrive as a plain path, not as a file URL.
      QTRY_COMPARE_WITH_TIMEOUT(noted(), started.toStdString() + " " + folder.string(), 20000);
    }
  }
};

// Supplies main() with the application object that applicationDirPath() and the window need.
QTEST_MAIN(TestUtil)
#include "test_util.moc"
