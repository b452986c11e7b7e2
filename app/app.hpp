// KIVORA's one window and the program's entry.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QMainWindow>
#include <QPixmap>
#include <QTemporaryDir>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/queue.hpp"
#include "app/segmented.hpp"
#include "app/widgets.hpp"
#include "kivora/luoghi.hpp"
#include "kivora/organizza.hpp"

class QDropEvent;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTimer;

namespace kivora::app {

namespace fs = std::filesystem;

// Runs the window program; returns its exit status.
int main(int argc, char** argv);

class App;

// Turns SIGTERM, SIGHUP and the session manager's logout into
// `window->_shut_down()`, called from the event loop; for as long as `window`
// lives.
void watch_signals(App* window);

// Builds the window, loads the cities list and draws every language without a
// user; 0 when drops work and the logo is there, else 1. Lets the cities
// list's failure through.
int selftest();

inline constexpr const char* APP = "KIVORA";
inline constexpr std::string_view DEFAULT_DEST = "KIVORA Organized";

// The options of card 3, in the order they are offered.
const std::vector<std::pair<std::string_view, Choices>>& OPTIONS();

// The line under the mode choice, by mode.
std::string_view mode_hint_for(std::string_view mode);

// The options chosen in the window.
struct Options {
  std::string structure = "date-place";
  std::string detail = "citta";
  std::string clock = "place";
  std::string mode = "copy";
  std::string trash = "leave";
  std::string sidecars = "carry";  // XMP, AAE and THM files go with their photos

  std::string& operator[](std::string_view name);
};

// "m:ss", or "h:mm:ss" from an hour on: a duration the same in every language.
std::string clock_time(double seconds);

// What a run's summary means for the person: files placed (a preview: to
// place), files the destination already holds, duplicates among the sources,
// files that failed.
struct RunFacts {
  std::uint64_t placed = 0;
  std::uint64_t already = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
};
RunFacts facts_of(const Esito& summary);

// A warning of the engine about the run as a whole, in the user's language.
QString warning_text(const Avviso& warning);

// A file's failure reason in the user's language where it is one the window
// knows, else the engine's own text.
QString failure_reason(const std::string& reason);

// Folders one a line, shortened, the first few and then how many more.
std::string folder_lines(const std::vector<fs::path>& folders);

// What the worker tells the window.
struct Message {
  enum class Kind { progress, done, undone, error };
  Kind kind = Kind::error;
  std::string phase;  // progress: "scan" or "work"
  std::size_t done = 0;
  std::size_t total = 0;
  std::uint64_t bytes = 0;  // progress: bytes placed (a preview: planned) so far
  Esito summary;            // done
  fs::path dest;            // done: the run's destination
  std::size_t back = 0;     // undone: files put back
  std::size_t failed = 0;
  bool last_run = false;              // undone: only the newest run's files
  std::vector<fs::path> back_into{};  // undone: the folders files went back into
  std::string text;                   // error
};

// The engine's options for a run, as the window chooses them.
struct RunOptions {
  bool sposta = false;
  bool simulazione = true;
  std::string ordine = "data-luogo";
  std::optional<fs::path> list{};  // a preview's list of every file, written here
  // Instants dated by this computer's clock rather than the place's.
  bool ora_del_computer = false;
  // What an export marks as deleted is organized too.
  bool con_cestino = false;
  bool compagni = true;  // sidecars travel with their photos
};

class App : public QMainWindow {
 public:
  App();
  ~App() override;

  // State, kept across rebuilds.
  std::vector<fs::path> sources;
  std::optional<fs::path> dest;
  Options opt;
  bool running = false;
  bool preview_ok = false;
  std::uint64_t preview_bytes = 0;
  std::optional<Message> last;
  bool real_run = false;  // the run under way (or last run) is Organize
  std::unique_ptr<QTemporaryDir> preview_lists;
  bool quit_when_done = false;
  std::atomic<bool> stop{false};
  Queue<Message> messages;
  QFont font_title, font_small;
  std::optional<QPixmap> logo;
  bool drop_ok = false;

  // Place lookups by detail, built by the workers one at a time and kept for
  // the life of the process.
  static std::map<std::string, std::unique_ptr<Luoghi>>& _places();

  // Widgets, made anew by every rebuild.
  QComboBox* language = nullptr;
  QWidget* sources_box = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* add_archive_button = nullptr;
  QPushButton* dest_button = nullptr;
  QLabel* dest_label = nullptr;
  Segmented* structure = nullptr;
  Segmented* detail = nullptr;
  Segmented* clock = nullptr;
  QLabel* example = nullptr;
  Segmented* mode = nullptr;
  Segmented* trash = nullptr;
  Segmented* sidecars = nullptr;
  QLabel* mode_hint = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* run_button = nullptr;
  QFrame* panel = nullptr;
  std::map<std::string, QWidget*> panels;
  QLabel* busy_title = nullptr;
  QLabel* status = nullptr;
  QProgressBar* bar = nullptr;
  QPushButton* stop_button = nullptr;
  QLabel* badge = nullptr;
  QPushButton* undo_button = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* save_list_button = nullptr;
  QLabel* headline = nullptr;
  std::array<std::pair<QLabel*, QLabel*>, 3> tiles{};
  QLabel* notes = nullptr;
  QPlainTextEdit* folders = nullptr;
  QPlainTextEdit* failures = nullptr;  // every failure of the last run, one per line

  // Progress of the run under way: the bytes it is to place (0: unknown) and
  // where the rate is measured from.
  std::uint64_t run_bytes = 0;
  struct Since {
    std::chrono::steady_clock::time_point when;
    std::size_t done = 0;
    std::uint64_t bytes = 0;
  };
  std::optional<Since> work_since;

  // Layout (app.cpp).
  void _build();
  QFrame* _card(QWidget* parent, int row, const QString& number, const QString& title);
  Segmented* _choice(QWidget* parent, int row, const QString& label, std::string_view option);
  QWidget* _build_empty();
  QWidget* _build_busy();
  QWidget* _build_result();
  QPushButton* _link(QWidget* parent, const QString& text, std::function<void()> handler);
  std::pair<QLabel*, QLabel*> _tile(QWidget* parent, int column);
  void _show_panel(const std::string& name);
  // Puts every control in the Tab chain in reading order.
  void _tab_order();
  void _set_icon();
  // The panel shown now: "empty", "busy" or "result".
  std::string shown_panel() const;

  // Folder choice and window state (folders.cpp).
  void _refresh();
  void _enable(QPushButton* button, bool on);
  void _changed();
  void _add_source();
  void _add_archives();
  void _add_folders(const std::vector<fs::path>& paths);
  void _remove_source(const fs::path& source);
  void _choose_dest();
  bool _enable_drop();
  Qt::DropAction _dropped(QDropEvent* event);
  void _language_picked(const QString& name);
  void _rebuild();

  // Background runs (runs.cpp).
  void _start(bool preview);
  void _run(const QString& title, std::function<void()> body);
  void _work(std::vector<fs::path> sources, fs::path dest, std::optional<std::string> detail,
             RunOptions options);
  void _undo();
  // `trust`: also the entries of a log that cannot be verified, which the
  // user was shown.
  void _work_undo(fs::path dest, bool trust, bool last_run);
  void _poll();
  // The busy panel's status and bar for a progress message: files and bytes
  // done of the total, the rate and the time left, or the phase under way.
  void _show_progress(const Message& progress);
  void _finished(const Message& message);
  // Whether the window may close now; asks first while a run is under way.
  bool _close();
  // Logout or kill: closes every open box as if cancelled, stops a run as
  // Stop does, and closes the window once no run is left, without asking.
  void _shut_down();

  // Result report (report.cpp).
  void _render(const Message& message);
  void _report(const Esito& summary, const fs::path& run_dest);
  // Why Organize stays off after the last preview ("" when it may run): the
  // run would fail as a whole, or there is nothing to organize.
  QString _blocked() const;
  // The list of every file of the last run, where it was written; "" when none.
  std::string _last_list() const;
  // Saves that list where the user chooses.
  void _save_list();
  void _show_result(const QString& badge_text, const char* tone, const QString& headline_text,
                    const std::vector<std::pair<QString, QString>>& tile_values,
                    const QString& notes_text, const QString& folder_text,
                    const QString& failure_text);

  // Where previews write their list of every file: a folder of the window's
  // own, removed when it closes.
  fs::path _preview_list_path();

  // Seam for tests: runs on the worker thread before it calls the engine.
  static inline std::function<void()> worker_started_for_testing;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void apply_appearance();
  QWidget* build_header(QWidget* parent);
  QWidget* build_left(QWidget* parent);
  void build_sources_card(QWidget* parent);
  void build_destination_card(QWidget* parent);
  void build_options_card(QWidget* parent);
  QHBoxLayout* build_actions(QWidget* parent);
  QWidget* build_panel(QWidget* parent);
  void join_worker();
  void draw_logos();
  void keyboard_button(QPushButton* button);

  QIcon _icon;
  QTimer* poll_timer_ = nullptr;
  std::thread worker_;
  bool dark_ = false;
  std::vector<QWidget*> source_rows_;
  bool sources_expanded_ = false;         // every source has a row of its own
  std::vector<fs::path> report_sources_;  // the sources of the run the report shows
  fs::path last_chosen_;                  // where the folder choosers open next
  void show_dropping(bool on);
  // Why `folder` cannot be organized into `destination`, or nothing.
  static QString conflict(const fs::path& folder, const fs::path& destination);
  QLabel* sources_hint_ = nullptr;
  ChoiceGroup* choice_group_ = nullptr;
  std::vector<QLabel*> captions_;
  bool watching_screen_ = false;
};

}  // namespace kivora::app
