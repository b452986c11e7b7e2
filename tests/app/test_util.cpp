// Byte counts, shortened paths, free space and data files.
#include <QTest>

#include "app/util.hpp"
#include "support.hpp"

using namespace kivora;
using namespace kivora::app;

// Pins down the small helpers that turn numbers and paths into text, and those that find disk
// space and data files. The three formatters run from tables of input and exact expected text,
// chosen around rounding ties, unit borders and length limits. The other two tests work on real
// paths: free_space is compared with the figure of a small scratch disk, and resource with the
// folder of the test program and then with a folder set by hand.
class TestUtil : public QObject {
  Q_OBJECT

 private slots:
  void size_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << quint64(0) << "0 KB";
    QTest::newRow("half a kilobyte rounds to even") << quint64(500) << "0 KB";
    QTest::newRow("1.5 KB rounds up to even") << quint64(1'500) << "2 KB";
    QTest::newRow("2.5 KB rounds down to even") << quint64(2'500) << "2 KB";
    // The unit is settled first: 999,500 is below 1,000,000, so it is KB. 999.5 then rounds to the
    // even 1000 and the unit is not chosen again.
    QTest::newRow("unit chosen before rounding") << quint64(999'500) << "1000 KB";
    QTest::newRow("just below a megabyte") << quint64(999'999) << "1000 KB";
    QTest::newRow("one megabyte") << quint64(1'000'000) << "1 MB";
    QTest::newRow("just below a gigabyte") << quint64(999'999'999) << "1000 MB";
    QTest::newRow("one gigabyte") << quint64(1'000'000'000) << "1.0 GB";
    // 1.25 is exact in binary, so this is a true tie and goes to the even digit, 1.2. In the next
    // row 1.35 is stored slightly above its decimal value and rounds up to 1.4.
    QTest::newRow("exact tie to even") << quint64(1'250'000'000) << "1.2 GB";
    QTest::newRow("double above the tie") << quint64(1'350'000'000) << "1.4 GB";
    QTest::newRow("many gigabytes") << quint64(12'345'678'901) << "12.3 GB";
    QTest::newRow("no unit above GB") << quint64(1'000'000'000'000) << "1000.0 GB";
  }
  void size() {
    QFETCH(quint64, bytes);
    QFETCH(QString, expected);
    // Qualified, because inside the class the slot of the same name hides the function.
    QCOMPARE(QString::fromStdString(app::size(bytes)), expected);
  }

  void shorten_data() {
    const QString path60 = "/home/someone/Pictures/Takeout/Google Photos/Trip to Bali/x";
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short") << "abc" << 5 << "abc";
    QTest::newRow("exactly the limit") << "abcde" << 5 << "abcde";
    QTest::newRow("letters") << "abcdefghij" << 5 << "a…hij";
    // The ellipsis counts as one character and a third of the rest, rounded down, goes to the
    // head: 44 leaves 43, split into 14 and 29. The next row's 38 leaves 37, split into 12 and 25.
    QTest::newRow("source row") << path60 << 44 << path60.left(14) + "…" + path60.right(29);
    QTest::newRow("destination") << path60 << 38 << path60.left(12) + "…" + path60.right(25);
    // Cut after as many characters as an ASCII text, never inside one.
    QTest::newRow("non-ASCII") << "àéîõüàéîõü" << 5 << "à…îõü";
    QTest::newRow("CJK") << "照片照片照片视频视频视频" << 7 << "照片…视频视频";
  }
  void shorten() {
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    const QString got =
        QString::fromStdString(app::shorten(text.toStdString(), static_cast<std::size_t>(limit)));
    QCOMPARE(got, expected);
    // Counted in code points, because in UTF-8 bytes the ellipsis alone would count as three.
    if (text.size() > limit) QCOMPARE(got.toUcs4().size(), limit);
  }

  void grouped_data() {
    QTest::addColumn<quint64>("n");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << quint64(0) << "0";
    QTest::newRow("three digits") << quint64(999) << "999";
    QTest::newRow("four digits") << quint64(1'000) << "1,000";
    QTest::newRow("seven digits") << quint64(1'234'567) << "1,234,567";
    // A full group at the front must not get a comma before it.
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
    auto disk = kivora::prova::DiscoTemp::monta(4 << 20);
    if (!disk) QSKIP("mounting a scratch tmpfs was refused");
    // Created before the figure is read, so whatever the folder takes up is already counted in it.
    fs::create_directories(disk->path() / "sources");
    const auto expected = fs::space(disk->path()).available;
    QVERIFY(expected > 0);
    QCOMPARE(free_space(disk->path() / "sources"), expected);
    QCOMPARE(free_space(disk->path() / "KIVORA Organized"), expected);
    QCOMPARE(free_space(disk->path() / "not" / "yet" / "there"), expected);
  }

  void resource_is_beside_the_program() {
    // Taking off icon.png and then assets leaves the folder that relative names start from.
    QCOMPARE(resource("assets/icon.png").parent_path().parent_path(),
             fs::canonical(fs::path(QCoreApplication::applicationDirPath().toStdString())));
    set_resource_folder_for_testing("/somewhere/else");
    QCOMPARE(resource("assets/icon.png"), fs::path("/somewhere/else/assets/icon.png"));
    set_resource_folder_for_testing({});
  }
};

QTEST_MAIN(TestUtil)
#include "test_util.moc"
