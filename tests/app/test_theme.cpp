// The palette against the contrast guidelines, in both appearances.
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "app/theme.hpp"

using namespace kivora::app;

// Checks the contrast formula against known ratios, then holds the palette to it in the light and
// the dark appearance. One test walks contrast_pairs() and compares each ratio with the minimum
// its pair asks for. The other reads the text colours out of the generated style sheet and,
// disabled controls aside, demands that each is the foreground of some pair, so a new colour
// cannot reach the sheet unmeasured.
class TestTheme : public QObject {
  Q_OBJECT

 private slots:
  // Values published with the guidelines, not worked out by the same formula.
  void contrast_ratio() {
    QCOMPARE(contrast(Qt::black, Qt::white), 21.0);
    QCOMPARE(contrast(QColor("#5B5BF0"), QColor("#5B5BF0")), 1.0);
    // These neighbouring greys fall on either side of 4.5:1, so even a small error in the formula
    // shows.
    QCOMPARE(qRound(contrast(QColor("#777777"), Qt::white) * 100), 448);
    QCOMPARE(qRound(contrast(QColor("#767676"), Qt::white) * 100), 454);
  }

  void appearances_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }

  void every_pair_reaches_its_contrast_data() { appearances_data(); }
  void every_pair_reaches_its_contrast() {
    QFETCH(bool, dark);
    // Failures are gathered instead of stopping at the first, so one run lists every pair that
    // falls short.
    QStringList failing;
    for (const Pair& pair : contrast_pairs()) {
      const double ratio =
          contrast(QColor(pair.foreground.pick(dark)), QColor(pair.background.pick(dark)));
      if (ratio < pair.needed) {
        failing << QString("%1: %2 on %3 is %4:1, needs %5:1")
                       .arg(pair.where, pair.foreground.pick(dark), pair.background.pick(dark))
                       .arg(ratio, 0, 'f', 2)
                       .arg(pair.needed);
      }
    }
    QVERIFY2(failing.isEmpty(), qPrintable(failing.join("\n")));
  }

  // A text colour added to the style sheet without a measured pair fails here.
  void every_text_colour_of_the_sheet_is_measured_data() { appearances_data(); }
  void every_text_colour_of_the_sheet_is_measured() {
    QFETCH(bool, dark);
    QSet<QString> measured;
    // name() turns any spelling into lower-case #rrggbb, so white and #FFF in the sheet both match
    // #ffffff here.
    for (const Pair& pair : contrast_pairs()) measured << QColor(pair.foreground.pick(dark)).name();
    const QString sheet = style_sheet(dark);
    static const QRegularExpression rule(R"(([^{}]*)\{([^}]*)\})");
    // The lookbehind refuses a hyphen or word character before color, which passes over
    // background-color and border-color.
    static const QRegularExpression text_colour(R"((?<![-\w])color:\s*([#\w]+))");
    QStringList unmeasured;
    for (auto r = rule.globalMatch(sheet); r.hasNext();) {
      const auto m = r.next();
      // Disabled controls need no contrast.
      if (m.captured(1).contains(":disabled")) continue;
      for (auto c = text_colour.globalMatch(m.captured(2)); c.hasNext();) {
        const QString colour = QColor(c.next().captured(1)).name();
        if (!measured.contains(colour)) unmeasured << m.captured(1).trimmed() + " " + colour;
      }
    }
    QVERIFY2(unmeasured.isEmpty(), qPrintable(unmeasured.join("\n")));
  }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
