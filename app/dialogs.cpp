#include "app/dialogs.hpp"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <deque>

namespace kivora::app::dialogs {

namespace {

const QString TITLE = QStringLiteral("KIVORA");

bool automatic = false;
// Set once the program is on its way out: a box opened then would hold the
// exit until someone answered it.
bool refusing = false;
std::deque<QMessageBox::StandardButton> answers;
std::deque<QString> folders;
std::deque<QStringList> files;
std::deque<QString> save_files;
std::vector<Shown> record;
QStringList labels;
QString chooser_start;
std::vector<QPointer<QDialog>> open_dialogs;

// One box or chooser on the heap, open while `exec` runs and deleted when
// this goes. Its parent may go first (the window closed under it): the
// guard then reads as empty and nothing is freed twice.
class Open {
 public:
  explicit Open(QDialog* dialog) : dialog_(dialog) { open_dialogs.emplace_back(dialog); }
  ~Open() {
    std::erase_if(open_dialogs,
                  [this](const QPointer<QDialog>& d) { return d.isNull() || d == dialog_; });
    delete dialog_.data();
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

  // The dialog's result; Rejected when it was closed from outside or went
  // with its parent.
  int exec() {
    const int result = dialog_->exec();
    return dialog_ ? result : int(QDialog::Rejected);
  }
  // Whether the dialog is still there (it did not go with its parent).
  bool alive() const { return !dialog_.isNull(); }

 private:
  QPointer<QDialog> dialog_;
};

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
  if (refusing) return;
  record.push_back({kind, TITLE, text});
  if (automatic) {
    if (!answers.empty()) answers.pop_front();
    return;
  }
  auto* box = new QMessageBox(icon(kind), TITLE, text, QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  Open(box).exec();
}

QMessageBox::StandardButton ask(QWidget* parent, const QString& text,
                                QMessageBox::StandardButtons buttons) {
  if (refusing) return negative(buttons);
  record.push_back({Kind::question, TITLE, text});
  if (automatic) {
    if (answers.empty()) return negative(buttons);
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  auto* box = new QMessageBox(QMessageBox::Question, TITLE, text, buttons, parent);
  // Paths and the engine's messages are shown as written, never as markup.
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes);
  box->setEscapeButton(negative(buttons));
  const int pressed = Open(box).exec();
  // A box closed from outside gives no button at all: the negative answer.
  const auto answer = static_cast<QMessageBox::StandardButton>(pressed);
  return answer != QMessageBox::NoButton && buttons.testFlag(answer) ? answer : negative(buttons);
}

QMessageBox::StandardButton ask_labelled(
    QWidget* parent, const QString& text,
    const std::vector<std::pair<QMessageBox::StandardButton, QString>>& buttons) {
  QMessageBox::StandardButtons all;
  for (const auto& [button, label] : buttons) all |= button;
  const QMessageBox::StandardButton none = negative(all);
  if (refusing) return none;
  record.push_back({Kind::question, TITLE, text});
  labels.clear();
  for (const auto& [button, label] : buttons) labels << label;
  if (automatic) {
    if (answers.empty()) return none;
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  auto* box = new QMessageBox(QMessageBox::Question, TITLE, text, all, parent);
  box->setTextFormat(Qt::PlainText);
  for (const auto& [button, label] : buttons) box->button(button)->setText(label);
  if (!buttons.empty()) box->setDefaultButton(buttons.front().first);
  box->setEscapeButton(none);
  const int pressed = Open(box).exec();
  // A box closed from outside gives no button at all: the negative answer.
  const auto answer = static_cast<QMessageBox::StandardButton>(pressed);
  return answer != QMessageBox::NoButton && all.testFlag(answer) ? answer : none;
}

bool ask_to(QWidget* parent, const QString& text, const QString& yes, const QString& no) {
  const auto answer =
      ask_labelled(parent, text, {{QMessageBox::Ok, yes}, {QMessageBox::Cancel, no}});
  return answer == QMessageBox::Ok || answer == QMessageBox::Yes;
}

const QStringList& last_labels() { return labels; }

const QString& last_chooser_start() { return chooser_start; }

QString choose_folder(QWidget* parent, const QString& title, const QString& start) {
  chooser_start = start.isEmpty() ? QDir::homePath() : start;
  if (refusing) return {};
  if (automatic) {
    if (folders.empty()) return {};
    const QString folder = folders.front();
    folders.pop_front();
    return folder;
  }
  // Never the program's working folder, which means nothing to the user.
  auto* chooser = new QFileDialog(parent, title, chooser_start);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  Open open(chooser);
  if (open.exec() != QDialog::Accepted) return {};
  return chooser->selectedFiles().value(0);
}

QStringList choose_files(QWidget* parent, const QString& title, const QString& filter) {
  if (refusing) return {};
  if (automatic) {
    if (files.empty()) return {};
    const QStringList chosen = files.front();
    files.pop_front();
    return chosen;
  }
  auto* chooser = new QFileDialog(parent, title, QString(), filter);
  chooser->setFileMode(QFileDialog::ExistingFiles);
  Open open(chooser);
  if (open.exec() != QDialog::Accepted) return {};
  return chooser->selectedFiles();
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& name,
                         const QString& filter) {
  if (refusing) return {};
  if (automatic) {
    if (save_files.empty()) return {};
    const QString chosen = save_files.front();
    save_files.pop_front();
    return chosen;
  }
  auto* chooser = new QFileDialog(parent, title, QDir::home().filePath(name), filter);
  chooser->setAcceptMode(QFileDialog::AcceptSave);
  chooser->setFileMode(QFileDialog::AnyFile);
  Open open(chooser);
  if (open.exec() != QDialog::Accepted) return {};
  return chooser->selectedFiles().value(0);
}

void close_all() {
  refusing = true;
  // A copy, so the list may change under the loop without harm.
  const auto now_open = open_dialogs;
  for (const auto& dialog : now_open) {
    if (dialog) dialog->reject();
  }
}

int open_count() {
  return int(std::count_if(open_dialogs.begin(), open_dialogs.end(),
                           [](const QPointer<QDialog>& d) { return !d.isNull(); }));
}

void set_automatic(bool on) {
  automatic = on;
  refusing = false;
  answers.clear();
  folders.clear();
  files.clear();
  save_files.clear();
}
void set_next_answer(QMessageBox::StandardButton answer) { answers.push_back(answer); }
void set_next_folder(const QString& folder) { folders.push_back(folder); }
void set_next_files(const QStringList& chosen) { files.push_back(chosen); }
void set_next_save_file(const QString& file) { save_files.push_back(file); }
const std::vector<Shown>& shown() { return record; }
void forget_shown() { record.clear(); }

}  // namespace kivora::app::dialogs
