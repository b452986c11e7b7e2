// Qt's own buttons and folder chooser follow the window's language.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/qt_language.hpp"
#include "window.hpp"

using namespace kivora;
using namespace kivora::app;

namespace {

// A new box on each call, because the standard buttons take their text when the box is made. The
// box is never shown; the & that marks the keyboard shortcut is taken out, so the text reads as
// the user sees it.
QString button_text(QMessageBox::StandardButton which) {
  QMessageBox box(QMessageBox::Question, "KIVORA", "?",
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
  return box.button(which)->text().remove('&');
}

// The labels of the buttons of a non-native folder chooser, as the user reads them.
QStringList chooser_buttons() {
  QFileDialog chooser(nullptr, "KIVORA");
  // A native chooser is drawn by the platform and has no QDialogButtonBox to find.
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setFileMode(QFileDialog::Directory);
  QStringList out;
  for (auto* b : chooser.findChild<QDialogButtonBox*>()->buttons()) out << b->text().remove('&');
  return out;
}

}  // namespace

class TestQtLanguage : public QObject {
  Q_OBJECT

 private slots:
  // The language and the installed translations belong to the whole process; without this the next
  // test would start in the language of the last row.
  void cleanup() {
    i18n::current = "en";
    follow_language();
  }

  void buttons_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("yes");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<QString>("choose");
    QTest::newRow("English") << "en"
                             << "Yes"
                             << "Cancel"
                             << "Choose";
    QTest::newRow("Italian") << "it"
                             << "Sì"
                             << "Annulla"
                             << "Scegli";
    QTest::newRow("French") << "fr"
                            << "Oui"
                            << "Annuler"
                            << "Choisir";
    QTest::newRow("Spanish") << "es"
                             << "Sí"
                             << "Cancelar"
                             << "Seleccionar";
    QTest::newRow("German") << "de"
                            << "Ja"
                            << "Abbrechen"
                            << "Auswählen";
    // Qt's Chinese texts carry the shortcut letter in brackets, so removing the & from 是(&Y)
    // leaves 是(Y).
    QTest::newRow("Chinese") << "zh"
                             << "是(Y)"
                             << "取消"
                             << "选择(C)";
  }
  void buttons() {
    QFETCH(QString, language);
    QFETCH(QString, yes);
    QFETCH(QString, cancel);
    QFETCH(QString, choose);
    i18n::current = language.toStdString();
    // Reads i18n::current, so the assignment has to come first, and the box and chooser have to be
    // made afterwards.
    QVERIFY2(follow_language(), "Qt's translations are missing (qt6-translations-l10n)");
    QCOMPARE(button_text(QMessageBox::Yes), yes);
    QCOMPARE(button_text(QMessageBox::Cancel), cancel);
    // value(0) gives an empty text when there are no buttons, so the comparison fails instead of
    // reading past the end.
    QCOMPARE(chooser_buttons().value(0), choose);  // simplified, not traditional, Chinese
  }

  // The language menu reaches Qt's texts too, and English takes them back.
  void window_language_menu() {
    kivora::prova::CartellaTemp scratch;
    kivora::app::prova::reset(scratch);
    kivora::app::prova::Window w;
    w->_language_picked("Deutsch");
    // The change may take effect after the call returns, so the comparison retries while events
    // are processed.
    QTRY_COMPARE(button_text(QMessageBox::Cancel), QString("Abbrechen"));
    w->_language_picked("English");
    QTRY_COMPARE(button_text(QMessageBox::Cancel), QString("Cancel"));
  }
};

QTEST_MAIN(TestQtLanguage)
#include "test_qt_language.moc"
