// What the window's tests share: a window that is deleted at the end of the
// test, answers given in advance, and a settings file of the test's own.
#pragma once

#include <QPointer>
#include <QTest>
#include <future>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/util.hpp"
#include "i18n/i18n.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

namespace kivora::app::prova {

using kivora::prova::CartellaTemp;

// A fresh window, gone at the end of the scope even when a test closed it.
class Window {
 public:
  Window() : app_(new App) {}
  ~Window() {
    if (app_) delete app_.data();
  }
  App* operator->() const { return app_.data(); }
  App* get() const { return app_.data(); }
  bool alive() const { return !app_.isNull(); }

 private:
  QPointer<App> app_;
};

// Puts the process in a known state before each test: English, no data
// files, no real dialogs, settings in a scratch folder.
inline void reset(const CartellaTemp& scratch) {
  dialogs::set_automatic(true);
  dialogs::forget_shown();
  settings::set_file_for_testing(scratch / "home" / ".kivora" / "settings.json");
  set_resource_folder_for_testing(scratch / "data");
  set_free_space_for_testing({});
  set_open_folder_for_testing([](const fs::path&) {});
  i18n::current = "en";
}

// The texts of every information, warning or error box shown so far.
inline QStringList told() {
  QStringList out;
  for (const auto& shown : dialogs::shown()) {
    if (shown.kind != dialogs::Kind::question) out << shown.text;
  }
  return out;
}

// Holds every worker at its start until released (at the latest when the
// gate goes, so a failing test never leaves a worker waiting).
class Gate {
 public:
  Gate() {
    auto f = promise_.get_future().share();
    App::worker_started_for_testing = [f] { f.wait(); };
  }
  ~Gate() {
    open();
    App::worker_started_for_testing = nullptr;
  }
  void open() {
    if (!opened_) promise_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> promise_;
  bool opened_ = false;
};

inline fs::path make_folder(const fs::path& p) {
  fs::create_directories(p);
  return fs::canonical(p);
}

}  // namespace kivora::app::prova
