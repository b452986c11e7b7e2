// Preview, Organize and Undo on a worker thread, and closing while one runs.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/util.hpp"
#include "kivora/blocco.hpp"
#include "kivora/registro.hpp"

namespace kivora::app {

namespace {

// The bar counts in int while the file counts are size_t, so _poll scales progress to this fixed
// range.
constexpr int BAR_STEPS = 1000;

Message final_error(std::string text) {
  Message m;
  m.kind = Message::Kind::error;
  m.text = std::move(text);
  return m;
}

}  // namespace

// The worker uses this object's queue, flag and place lookups, so it must have ended before they
// are destroyed. Destroying a std::thread that is still joinable would also end the program.
App::~App() {
  // An undo ignores the flag and runs to its end; a run stops before its next file.
  stop = true;
  join_worker();
}

void App::join_worker() {
  if (worker_.joinable()) worker_.join();
}

void App::_start(bool preview) {
  if (running || sources.empty() || !dest) return;
  const bool move = opt.mode == "move";
  if (!preview) {
    if (preview_bytes > free_space(*dest)) {
      dialogs::tell(
          this, dialogs::Kind::warning,
          T("There is not enough free space: {need} are needed, but the destination "
            "disk has only {free} free.\n\nFree up some space or choose a destination "
            "on another disk.",
            {{"need", app::size(preview_bytes)}, {"free", app::size(free_space(*dest))}}));
      return;
    }
    // The question names what the preview found, and its buttons what they
    // do: a "Cancel" would read as the word for Undo in some languages.
    std::uint64_t files = 0;
    if (last && last->kind == Message::Kind::done) files = facts_of(last->summary).placed;
    const std::uint64_t bytes =
        last && last->kind == Message::Kind::done ? last->summary.conta["byte_ok"] : 0;
    const std::initializer_list<i18n::Value> values = {
        {"n", grouped(files)}, {"size", app::size(bytes)}, {"dest", dest->string()}};
    const QString question =
        move ? T("Move {n} photos and videos ({size}) into “{dest}”?\n\nYou can put them all "
                 "back with Undo.",
                 values)
             : T("Copy {n} photos and videos ({size}) into “{dest}”?\n\nThe originals stay "
                 "exactly where they are.",
                 values);
    if (!dialogs::ask_to(this, question, move ? T("Move") : T("Copy"), T("Don't organize"))) {
      return;
    }
    run_bytes = bytes;
  } else {
    run_bytes = 0;
  }
  real_run = !preview;
  const bool places = opt.structure != "date";
  RunOptions options{.sposta = move,
                     .simulazione = preview,
                     .ordine = opt.structure == "place-date" ? "luogo-data" : "data-luogo",
                     .ora_del_computer = opt.clock == "computer",
                     .con_cestino = opt.trash == "include",
                     .compagni = opt.sidecars != "leave"};
  if (preview) {
    if (fs::path list = _preview_list_path(); !list.empty()) options.list = std::move(list);
  }
  std::optional<std::string> place_detail;
  if (places) place_detail = opt.detail;
  _run(preview ? T("Preparing your preview") : T("Organizing your photos"),
       [this, s = sources, d = *dest, place_detail, options]() mutable {
         _work(std::move(s), std::move(d), std::move(place_detail), std::move(options));
       });
}

void App::_run(const QString& title, std::function<void()> body) {
  running = true;
  stop = false;
  report_sources_ = sources;  // what the report about to come is about
  busy_title->setText(title);
  status->setText(T("Looking for photos and videos…"));
  work_since.reset();
  bar->setRange(0, 0);  // moving back and forth until the count is known
  bar->setAccessibleName(title);
  bar->setAccessibleDescription(status->text());
  // The control that started the run is about to be disabled: the keyboard
  // goes on to Stop.
  QWidget* focused = QApplication::focusWidget();
  const bool had_focus =
      isActiveWindow() && focused != nullptr && focused != centralWidget() && isAncestorOf(focused);
  _show_panel("busy");
  _refresh();
  if (had_focus) stop_button->setFocus(Qt::OtherFocusReason);
  // The previous worker has put its final message already; only its exit is left.
  join_worker();
  worker_ = std::thread(std::move(body));
}

fs::path App::_preview_list_path() {
  if (!preview_lists || !preview_lists->isValid()) {
    preview_lists = std::make_unique<QTemporaryDir>();
  }
  // A folder that cannot be made: the preview writes no list.
  if (!preview_lists->isValid()) return {};
  return fspath(preview_lists->filePath("kivora-preview-list.csv"));
}

void App::_work(std::vector<fs::path> run_sources, fs::path run_dest,
                std::optional<std::string> place_detail, RunOptions options) {
  try {
    if (worker_started_for_testing) worker_started_for_testing();
    // Only workers touch the lookups, and only one worker runs at a time.
    const auto lookup = [](const std::string& wanted) {
      auto& places = _places();
      auto it = places.find(wanted);
      if (it == places.end()) {
        auto made = std::make_unique<Luoghi>(file_luoghi(), wanted);
        it = places.emplace(wanted, std::move(made)).first;
      }
      return it->second.get();
    };
    Luoghi* luoghi = place_detail ? lookup(*place_detail) : nullptr;
    // Any lookup gives the time zones; without place folders, the city one,
    // where the list is there (a run that needs no place is not refused for it).
    Luoghi* zones = options.ora_del_computer ? nullptr : luoghi;
    std::error_code ec;
    if (!options.ora_del_computer && zones == nullptr &&
        fs::exists(cartella_dati() / FILE_LUOGHI, ec)) {
      try {
        zones = lookup("citta");
      } catch (const std::exception&) {
        zones = nullptr;  // a damaged list costs this run its zones only
      }
    }
    Opzioni o;
    o.sposta = options.sposta;
    o.simulazione = options.simulazione;
    o.ordine = options.ordine;
    o.compagni = options.compagni;
    o.resoconto = options.list;
    o.luoghi = luoghi;
    o.fusi = zones;
    o.con_cestino = options.con_cestino;
    o.stop = &stop;
    std::atomic<std::uint64_t> bytes{0};
    o.byte_fatti = &bytes;
    o.progress = [this, &bytes](std::string_view phase, std::size_t done, std::size_t total) {
      Message m;
      m.kind = Message::Kind::progress;
      m.phase = std::string(phase);
      m.done = done;
      m.total = total;
      m.bytes = bytes.load();
      messages.put(std::move(m));
    };
    Message m;
    m.kind = Message::Kind::done;
    m.summary = organizza(run_sources, run_dest, o);
    m.dest = run_dest;
    messages.put(std::move(m));
  } catch (const std::exception& e) {
    messages.put(final_error(e.what()));
  } catch (...) {
    messages.put(final_error("Unknown error"));
  }
}

void App::_undo() {
  if (running || !dest) return;
  // The question says what each answer would put back, and where; a log that
  // cannot be read is the undo's own error to report.
  PianoAnnulla plan;
  try {
    plan = piano_annulla(*dest);
  } catch (const std::exception&) {
  }
  const PortataAnnulla& all = plan.tutte;
  const PortataAnnulla& newest = plan.ultima;
  QString question;
  std::vector<std::pair<QMessageBox::StandardButton, QString>> buttons;
  if (all.file == 0) {
    question = T("Put the moved files back where they were?");
    buttons = {{QMessageBox::YesToAll, T("Undo")}, {QMessageBox::No, T("Don't undo")}};
  } else if (plan.corse <= 1) {
    question = T("Put {n} moved files back where they were? They go back into:\n{folders}",
                 {{"n", grouped(all.file)}, {"folders", folder_lines(all.cartelle)}});
    buttons = {{QMessageBox::YesToAll, T("Undo")}, {QMessageBox::No, T("Don't undo")}};
  } else {
    question =
        T("{all} moved files from {runs} runs can be put back where they were.\n\nThe last "
          "run's {last} files go back into:\n{last_folders}\n\nAll of them go back "
          "into:\n{all_folders}",
          {{"all", grouped(all.file)},
           {"runs", grouped(plan.corse)},
           {"last", grouped(newest.file)},
           {"last_folders", folder_lines(newest.cartelle)},
           {"all_folders", folder_lines(all.cartelle)}});
    buttons = {{QMessageBox::Yes, T("Undo last run")},
               {QMessageBox::YesToAll, T("Undo all")},
               {QMessageBox::No, T("Don't undo")}};
  }
  // Moves logged before the record cannot be verified: the user, who sees
  // their folders above, is the one to trust them.
  if (!all.non_verificate.empty()) {
    question += "\n\n" + T("Some of these moves were logged by an earlier version of KIVORA and "
                           "cannot be verified: look at their folders before you put them back.");
  }
  const auto answer = dialogs::ask_labelled(this, question, buttons);
  if (answer != QMessageBox::Yes && answer != QMessageBox::YesToAll) return;
  const bool last_run = answer == QMessageBox::Yes;
  const bool trust = !(last_run ? newest : all).non_verificate.empty();
  real_run = false;
  _run(T("Putting your files back"),
       [this, d = *dest, trust, last_run]() mutable { _work_undo(std::move(d), trust, last_run); });
}

void App::_work_undo(fs::path undo_dest, bool trust, bool last_run) {
  try {
    if (worker_started_for_testing) worker_started_for_testing();
    MancatiAnnulla missed;
    const auto [back, failed] = annulla(undo_dest, &missed, trust, last_run);
    Message m;
    m.kind = Message::Kind::undone;
    m.back = back;
    m.failed = failed;
    m.last_run = last_run;
    m.back_into = std::move(missed.cartelle);
    messages.put(std::move(m));
  } catch (const std::exception& e) {
    messages.put(final_error(e.what()));
  } catch (...) {
    messages.put(final_error("Unknown error"));
  }
}

void App::_poll() {
  std::optional<Message> progress;
  while (auto m = messages.take()) {
    if (m->kind == Message::Kind::progress) {
      progress = std::move(m);
    } else {
      _finished(*m);
    }
  }
  if (progress && running) _show_progress(*progress);
  poll_timer_->start(100);
}

void App::_show_progress(const Message& p) {
  if (p.phase == "destinazione") {
    status->setText(T("Looking at what the destination already holds…"));
    bar->setAccessibleDescription(status->text());
    return;
  }
  if (p.phase != "work" || p.total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!work_since) work_since = Since{now, p.done > 0 ? p.done - 1 : 0, p.bytes};
  const bool by_bytes = run_bytes > 0;
  const double part =
      by_bytes ? static_cast<double>(std::min(p.bytes, run_bytes)) / static_cast<double>(run_bytes)
               : static_cast<double>(p.done) / static_cast<double>(p.total);
  bar->setRange(0, BAR_STEPS);
  bar->setValue(static_cast<int>(part * BAR_STEPS));
  QString text =
      T("{done} of {total} files", {{"done", grouped(p.done)}, {"total", grouped(p.total)}});
  if (by_bytes) {
    text += "  ·  " + T("{done} of {total}", {{"done", app::size(std::min(p.bytes, run_bytes))},
                                              {"total", app::size(run_bytes)}});
  }
  // Rate and time left once there is something to measure them by.
  const double seconds = std::chrono::duration<double>(now - work_since->when).count();
  if (seconds >= 1.0 && p.done > work_since->done) {
    const double rate = static_cast<double>(p.done - work_since->done) / seconds;
    double left = static_cast<double>(p.total - std::min(p.done, p.total)) / rate;
    const std::uint64_t moved = p.bytes - std::min(p.bytes, work_since->bytes);
    const double speed = static_cast<double>(moved) / seconds;
    if (by_bytes && moved > 0) {
      left = static_cast<double>(run_bytes - std::min(p.bytes, run_bytes)) / speed;
    }
    text += "\n";
    if (moved > 0)
      text += QString::fromStdString(app::size(static_cast<std::uint64_t>(speed))) + "/s  ·  ";
    text += T("about {time} left", {{"time", clock_time(left)}});
  }
  status->setText(text);
  bar->setAccessibleDescription(status->text());
}

void App::_finished(const Message& message) {
  const bool stop_had_focus = stop_button->hasFocus();
  running = false;
  bar->setRange(0, BAR_STEPS);
  if (quit_when_done) {
    QTimer::singleShot(0, this, [this] { close(); });
    return;
  }
  preview_ok = false;
  if (message.kind == Message::Kind::error) {
    // A real run that failed as a whole changed nothing the preview saw: its
    // report stays, with Preview as the way on.
    if (!real_run || !last || last->kind != Message::Kind::done || !last->summary.simulazione) {
      last.reset();
      _show_panel("empty");
    }
    // The engine's messages are shown as they are, but this one the user
    // meets in ordinary use (a second window on the same destination).
    const QString text = message.text == MESSAGGIO_OCCUPATA
                             ? T("Error: another KIVORA run is using this destination")
                             : QString::fromStdString(message.text);
    dialogs::tell(this, dialogs::Kind::error, text);
  } else {
    last = message;
    if (message.kind == Message::Kind::done) {
      const Esito& s = message.summary;
      preview_ok = s.simulazione && !s.interrotto;
      preview_bytes = s.conta["byte_spazio"];
    }
    _render(message);
    std::error_code ec;
    // A stopped run is the user's to go on with, not to be shown its folder.
    const Esito& s = message.summary;
    if (message.kind == Message::Kind::done && !s.simulazione && s.conta["ok"] > 0 &&
        (!s.interrotto || s.conta["disco_pieno"] != 0) && dest && fs::is_directory(*dest, ec)) {
      open_folder(*dest);
    }
  }
  _refresh();
  if (stop_had_focus) {
    QWidget* next = preview_button;
    if (shown_panel() == "result") next = open_button->isEnabled() ? open_button : undo_button;
    if (next->isEnabled()) next->setFocus(Qt::OtherFocusReason);
  }
}

bool App::_close() {
  if (!running) return true;
  const auto answer = dialogs::ask(
      this,
      T("KIVORA is still working. Stop and quit?\n\nFiles already organized stay where they are."),
      QMessageBox::Yes | QMessageBox::No);
  // A logout or kill came while the question was open: it closed the question
  // and stopped the run. Its own close() found this one under way and did
  // nothing, so this one decides: the window goes now when the run is over,
  // else when its final message arrives.
  if (quit_when_done) return !running;
  if (answer != QMessageBox::Yes) return false;
  // The run may have ended while the question was open: nothing left to wait for.
  if (!running) return true;
  quit_when_done = true;
  stop = true;
  return false;
}

void App::_shut_down() {
  quit_when_done = true;
  // Each box returns its negative answer to its caller once its loop
  // unwinds: no run starts and nothing is undone on the way out.
  dialogs::close_all();
  if (running) {
    stop = true;  // _finished closes the window when the worker is done
    return;
  }
  // The window is not deleted here, only hidden: code waiting in a box's
  // loop returns through it safely, and the program ends with the main loop.
  close();
}

void App::closeEvent(QCloseEvent* event) {
  if (_close()) {
    event->accept();
  } else {
    // The window stays open until the worker's final message has been handled.
    event->ignore();
  }
}

}  // namespace kivora::app
