// Preview, Organize and Undo on a worker thread.
#include <QCloseEvent>
#include <QTimer>

#include "app/app.hpp"

namespace kivora::app {

App::~App() { join_worker(); }

void App::join_worker() {
  if (worker_.joinable()) worker_.join();
}

void App::_start(bool) {}
void App::_run(const QString&, std::function<void()>) {}
void App::_work(std::vector<fs::path>, fs::path, std::optional<std::string>, RunOptions) {}
void App::_undo() {}
void App::_work_undo(fs::path) {}
void App::_poll() { poll_timer_->start(100); }
void App::_finished(const Message&) {}
bool App::_close() { return true; }

void App::closeEvent(QCloseEvent* event) {
  if (_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace kivora::app
