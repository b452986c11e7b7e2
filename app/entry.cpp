// The window program's start-up.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "app/qt_language.hpp"
#include "app/theme.hpp"
#include "i18n/i18n.hpp"
#include "kivora/versione.hpp"

namespace kivora::app {

namespace {

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

bool is_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Chooses Qt's platform and theme before the toolkit starts; a choice the
// user made through Qt's own variables is kept. Returns the variables set
// here, which programs started later (the file manager) must not inherit.
std::vector<const char*> prepare_platform(bool selftest) {
  std::vector<const char*> set;
  // The self-test must run where packaging scripts run, often without a
  // display: it falls back to drawing off screen instead of aborting.
  if (selftest && !is_set("QT_QPA_PLATFORM")) {
    if (is_set("WAYLAND_DISPLAY")) {
      setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
    } else if (is_set("DISPLAY")) {
      setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    } else {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    set.push_back("QT_QPA_PLATFORM");
  }
  // The desktop's own folder chooser through the XDG portal. The portal theme
  // keeps the desktop's usual look for everything else, and without a
  // running portal (or without the plugin) Qt's own chooser is shown as before.
  // The self-test opens no chooser and asks no portal anything.
  if (!selftest && !is_set("QT_QPA_PLATFORMTHEME")) {
    setenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal", 1);
    set.push_back("QT_QPA_PLATFORMTHEME");
  }
  return set;
}

// Logout (SIGHUP) and kill (SIGTERM) reach the event loop through a socket:
// a signal handler may do nothing more than write a byte.
int signal_socket[2] = {-1, -1};

extern "C" void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_socket[0], &byte, 1);
}

}  // namespace

void watch_signals(App* window) {
  if (signal_socket[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_socket) != 0) {
    return;
  }
  // A child of the window: it goes with it, and never calls a window that is gone.
  auto* notifier = new QSocketNotifier(signal_socket[1], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char bytes[16];
    [[maybe_unused]] const ssize_t n = ::read(signal_socket[1], bytes, sizeof bytes);
    window->_shut_down();
  });
#if QT_CONFIG(sessionmanager)
  // A logout through the session manager asks for the same, without a
  // question that would hold the logout up.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, window,
                   [window](QSessionManager&) { window->_shut_down(); });
#endif
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

namespace {

constexpr const char* HELP = R"(Usage: kivora [--selftest | --version | --help]

KIVORA sorts photos and videos into Year / Month / Place folders, on this
computer; nothing is sent anywhere. In its window you pick the folders to
organize (or drop them on it) and a destination, choose how the folders are
laid out (date then place, place then date, or date only; places by city or
by country) and whether the files are copied or moved, look at a preview that
touches no file, and then organize. Exact duplicates are skipped when copying
and set aside in "_Duplicates" when moving; every action is written to
"_kivora_log.csv" in the destination, and moves can be undone from the window.

Options:
  --selftest  check, without showing the window, that the installation has
              what the window needs (the cities list, the logo, drag and drop,
              every language); exit status 0 when it does, 1 when it does not
  --version   print the version and exit
  -h, --help  print this help and exit

kivora-engine runs the same operations from the command line; see
kivora-engine --help.
)";

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit starts: help and version need no display.
  if (has_argument(argc, argv, "--help") || has_argument(argc, argv, "-h")) {
    std::cout << HELP;
    return 0;
  }
  if (has_argument(argc, argv, "--version")) {
    std::cout << "kivora " << VERSIONE << '\n';
    return 0;
  }
  const bool selftest_asked = has_argument(argc, argv, "--selftest");
  const auto chosen = prepare_platform(selftest_asked);

  QApplication qt(argc, argv);
  for (const char* variable : chosen) unsetenv(variable);
  QApplication::setApplicationName(APP);
  QApplication::setApplicationVersion(QString::fromUtf8(VERSIONE.data(), VERSIONE.size()));
  // Ties the window to its desktop entry (its icon and name in the task bar).
  QGuiApplication::setDesktopFileName(
      QString::fromUtf8(ID_APPLICAZIONE.data(), qsizetype(ID_APPLICAZIONE.size())));
  // Light or dark comes from the system's palette; the toolkit's own look
  // supplies whatever the window leaves unset.
  apply_default_theme();

  if (selftest_asked) {
    try {
      return selftest();
    } catch (const std::exception& e) {
      // A package without its cities list fails here, loudly.
      std::cerr << e.what() << '\n';
      return 1;
    }
  }

  i18n::load();
  follow_language();
  // Owned here, never deleted on close: a box's loop may be running when a
  // signal closes the window, and its caller returns through the window.
  // It goes after the main loop, joining a worker that is still finishing.
  const auto window = std::make_unique<App>();
  watch_signals(window.get());
  window->show();
  // Folders handed over by a file manager ("Organize with KIVORA") or typed
  // after the program's name become sources, as if dropped on the window:
  // once the loop runs, so that a box they raise is closed by a logout like
  // any other.
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') folders.emplace_back(argv[i]);
  }
  if (!folders.empty()) {
    QTimer::singleShot(0, window.get(), [w = window.get(), folders] { w->_add_folders(folders); });
  }
  return qt.exec();
}

}  // namespace kivora::app
