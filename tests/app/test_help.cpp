// `kivora --help` through the real program, where no display is to be had.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>

class TestHelp : public QObject {
  Q_OBJECT

 private slots:
  void help_without_a_display() {
    const auto program = std::filesystem::path(KIVORA_BIN_DIR) / "kivora";
    if (!std::filesystem::exists(program)) QSKIP("the kivora program is not built");
    for (const char* option : {"--help", "-h"}) {
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      // With these gone Qt has no display to connect to, so a program that built its QApplication
      // before looking at the options would not get as far as the help.
      for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        environment.remove(name);
      }
      QProcess p;
      p.setProcessEnvironment(environment);
      // The extra argument comes first, so the help option has to be found in a later position
      // too.
      p.start(QString::fromStdString(program.string()), {QStringLiteral("--verbose"), option});
      QVERIFY(p.waitForFinished(30'000));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QCOMPARE(p.exitCode(), 0);
      const QString out = QString::fromUtf8(p.readAllStandardOutput());
      QVERIFY2(out.startsWith("Usage: kivora [--selftest"), qPrintable(out));
      QVERIFY(out.contains("  --selftest  "));
      QVERIFY(out.contains("Year / Month / Place"));
      QVERIFY(out.contains("preview"));
      // Nothing may reach standard error, Qt's own complaints about a display included.
      QCOMPARE(QString::fromUtf8(p.readAllStandardError()), QString());
    }
  }
};

// The test itself needs no display either, as this creates a QCoreApplication.
QTEST_GUILESS_MAIN(TestHelp)
#include "test_help.moc"
