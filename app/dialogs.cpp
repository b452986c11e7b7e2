/*
 * Shows message boxes and file choosers or, in automatic mode, takes the replies from queues
 * without opening anything. Messages and questions are recorded in both modes, before any reply is
 * taken; choosers are not recorded. The mode, queues and record are shared by the whole program
 * without a lock, so calls belong on the interface thread. Switching the mode empties the queues,
 * so replies are queued after it.
 */
#include "app/dialogs.hpp"

#include <QFileDialog>
#include <deque>

namespace kivora::app::dialogs {

namespace {

const QString TITLE = QStringLiteral("KIVORA");

bool automatic = false;
std::deque<QMessageBox::StandardButton> answers;
std::deque<QString> folders;
std::deque<QStringList> files;
std::vector<Shown> record;

// Without a default, compilers can warn about a Kind that has no case.
QMessageBox::Icon icon(Kind kind) {
  switch (kind) {
    case Kind::information:
      return QMessageBox::Information;
    case Kind::warning:
      return QMessageBox::Warning;
    case Kind::error:
      return QMessageBox::Critical;
    case Kind::question:
      break;
  }
  return QMessageBox::Question;
}

// Ok with Cancel gives Cancel, Yes with No gives No. Callers must offer one of the two.
QMessageBox::StandardButton negative(QMessageBox::StandardButtons buttons) {
  return buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::No;
}

}  // namespace

void tell(QWidget* parent, Kind kind, const QString& text) {
  record.push_back({kind, TITLE, text});
  if (automatic) {
    // A message uses up one queued answer as well, so with Ok, Yes queued, a tell() followed by an
    // ask() returns Yes.
    if (!answers.empty()) answers.pop_front();
    return;
  }
  QMessageBox box(icon(kind), TITLE, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QMessageBox::StandardButton ask(QWidget* parent, const QString& text,
                                QMessageBox::StandardButtons buttons) {
  record.push_back({Kind::question, TITLE, text});
  if (automatic) {
    // An unplanned question counts as refused.
    if (answers.empty()) return negative(buttons);
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  QMessageBox box(QMessageBox::Question, TITLE, text, buttons, parent);
  // Paths and the engine's messages are shown as written, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes);
  box.setEscapeButton(negative(buttons));
  const int pressed = box.exec();
  const auto answer = static_cast<QMessageBox::StandardButton>(pressed);
  // A result that is not among the offered buttons counts as a refusal.
  return buttons.testFlag(answer) ? answer : negative(buttons);
}

QString choose_folder(QWidget* parent, const QString& title) {
  if (automatic) {
    // An empty result is also what a cancelled chooser returns.
    if (folders.empty()) return {};
    const QString folder = folders.front();
    folders.pop_front();
    return folder;
  }
  return QFileDialog::getExistingDirectory(parent, title);
}

QStringList choose_files(QWidget* parent, const QString& title, const QString& filter) {
  if (automatic) {
    if (files.empty()) return {};
    const QStringList chosen = files.front();
    files.pop_front();
    return chosen;
  }
  return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
}

// The record is kept; only forget_shown() empties it.
void set_automatic(bool on) {
  automatic = on;
  answers.clear();
  folders.clear();
  files.clear();
}
void set_next_answer(QMessageBox::StandardButton answer) { answers.push_back(answer); }
void set_next_folder(const QString& folder) { folders.push_back(folder); }
void set_next_files(const QStringList& chosen) { files.push_back(chosen); }
const std::vector<Shown>& shown() { return record; }
void forget_shown() { record.clear(); }

}  // namespace kivora::app::dialogs
