// Message boxes and folder choosers of the window, all titled "KIVORA".
// Tests answer them in advance instead of clicking. Every box and chooser
// lives on the heap, watched, so that whatever happens to its parent while
// it is open (a logout closes the window) never frees it twice.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QWidget;

namespace kivora::app::dialogs {

enum class Kind { information, warning, error, question };

// What a box showed, as tests read it back.
struct Shown {
  Kind kind;
  QString title;
  QString text;
};

// Shows an information, warning or error box with an OK button.
void tell(QWidget* parent, Kind kind, const QString& text);

// Asks a question; gives the button pressed (Cancel or No when the box is
// closed without an answer).
QMessageBox::StandardButton ask(QWidget* parent, const QString& text,
                                QMessageBox::StandardButtons buttons);

// As `ask`, each button shown with its own text (verbs rather than OK and
// Cancel), the first one the default; the last one must be No or Cancel,
// the answer of a box closed without one.
QMessageBox::StandardButton ask_labelled(
    QWidget* parent, const QString& text,
    const std::vector<std::pair<QMessageBox::StandardButton, QString>>& buttons);

// A question of two such buttons (`yes`, "Copy"; `no`, "Don't organize");
// true only when `yes` was pressed. In tests it takes the next queued answer
// like `ask`, Ok standing for `yes`.
bool ask_to(QWidget* parent, const QString& text, const QString& yes, const QString& no);

// The button texts of the last `ask_labelled`, in order, as tests read them.
const QStringList& last_labels();

// The system's folder chooser, opening in `start` (the user's home when it is
// empty); an empty text when it was cancelled.
QString choose_folder(QWidget* parent, const QString& title, const QString& start = {});

// The folder the last folder chooser opened in, as tests read it.
const QString& last_chooser_start();

// The system's file chooser for one or more files matching `filter` ("Name
// (*.a *.b)"); an empty list when it was cancelled.
QStringList choose_files(QWidget* parent, const QString& title, const QString& filter);

// The system's chooser of a file to save, offering `name` in the user's home
// folder; an empty text when it was cancelled. The chooser asks before a file
// is replaced.
QString choose_save_file(QWidget* parent, const QString& title, const QString& name,
                         const QString& filter);

// Closes every box and chooser now open as if cancelled: each returns to its
// caller with its negative answer (or nothing chosen) once its loop unwinds.
// The program is on its way out: from then on every box and chooser gives
// that answer at once, without being shown.
void close_all();

// How many boxes and choosers are open now.
int open_count();

// Seams for tests; `set_automatic` also lets boxes open again after
// `close_all`. After `set_automatic(true)` no box or chooser is shown:
// questions take the next queued answer (else their negative button) and
// choosers the next queued folder (else they count as cancelled).
void set_automatic(bool on);
void set_next_answer(QMessageBox::StandardButton answer);
void set_next_folder(const QString& folder);
void set_next_files(const QStringList& files);
void set_next_save_file(const QString& file);
const std::vector<Shown>& shown();
void forget_shown();

}  // namespace kivora::app::dialogs
