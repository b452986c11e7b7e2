#include "app/util.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <charconv>
#include <limits>
#include <system_error>

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#endif

#include "kivora/comune.hpp"
#include "kivora/versione.hpp"

namespace kivora::app {

namespace {

fs::path resource_override;
std::function<std::uint64_t(const fs::path&)> fake_free_space;
std::function<void(const fs::path&)> fake_open_folder;

fs::path program_folder() {
  if (QCoreApplication::instance() == nullptr) return cartella_programma();
  std::error_code ec;
  const fs::path dir = fspath(QCoreApplication::applicationDirPath());
  const fs::path resolved = fs::canonical(dir, ec);
  return ec ? dir : resolved;
}

fs::path resource_folder() {
  if (!resource_override.empty()) return resource_override;
  // The same folder in which the engine finds the cities list: beside the
  // program in a build tree, ../share/kivora once installed.
  const fs::path folder = cartella_dati(program_folder());
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  return ec ? folder : resolved;
}

// The quotient printed with `decimals` digits, correctly rounded from the
// double's exact value with ties to even, in any locale.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, r.ptr);
}

}  // namespace

fs::path resource(const fs::path& relative) { return resource_folder() / relative; }

void set_resource_folder_for_testing(const fs::path& folder) { resource_override = folder; }

std::string size(std::uint64_t n) {
  const auto d = static_cast<double>(n);
  if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + " GB";
  if (n >= 1'000'000) return fixed(d / 1e6, 0) + " MB";
  return fixed(d / 1e3, 0) + " KB";
}

std::string shorten(std::string_view text, std::size_t limit) {
  // Byte offsets of every code point's first byte.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t length = starts.size();
  if (length <= limit) return std::string(text);
  if (limit == 0) return {};
  const std::size_t keep = limit - 1;
  const std::size_t head = keep / 3;
  const std::size_t tail = keep - head;
  std::string out(text.substr(0, starts[head]));
  out += "…";
  out += text.substr(starts[length - tail]);
  return out;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out += ',';
    out += digits.substr(i, 3);
  }
  return out;
}

std::uint64_t free_space(const fs::path& folder) {
  if (fake_free_space) return fake_free_space(folder);
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) return 0;
  while (true) {
    if (fs::exists(p, ec)) {
      const fs::space_info info = fs::space(p, ec);
      if (ec) return 0;
      // A share that tells no size (no blocks at all) has room unknown, not none.
      return info.capacity == 0 ? std::numeric_limits<std::uint64_t>::max() : info.available;
    }
    if (!p.has_relative_path()) return 0;
    p = p.parent_path();
  }
}

bool open_folder(const fs::path& folder) {
  if (fake_open_folder) {
    fake_open_folder(folder);
    return true;
  }
#if defined(Q_OS_WIN)
  return QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(folder)));
#elif defined(Q_OS_MACOS)
  return QProcess::startDetached("open", {qpath(folder)});
#else
  if (!folders_open_here()) return QProcess::startDetached("xdg-open", {qpath(folder)});
  // xdg-open would start a second KIVORA with the folder as its source. The
  // file manager's own interface shows it instead, where one is running or
  // can be started; a message to nobody would leave the user waiting.
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString service = "org.freedesktop.FileManager1";
  const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  if (names == nullptr || (!names->isServiceRegistered(service).value() &&
                           !names->activatableServiceNames().value().contains(service))) {
    return false;
  }
  QDBusMessage show = QDBusMessage::createMethodCall(service, "/org/freedesktop/FileManager1",
                                                     service, "ShowFolders");
  show << QStringList{QUrl::fromLocalFile(qpath(folder)).toString()} << QString();
  return bus.send(show);
#endif
}

bool folders_open_here() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  return false;
#else
  QProcess query;
  query.start("xdg-mime", {"query", "default", "inode/directory"});
  if (!query.waitForFinished(5000)) {
    query.kill();
    query.waitForFinished();
    return false;
  }
  const QString own =
      QString::fromUtf8(ID_APPLICAZIONE.data(), qsizetype(ID_APPLICAZIONE.size())) + ".desktop";
  return QString::fromUtf8(query.readAllStandardOutput()).trimmed() == own;
#endif
}

void set_free_space_for_testing(std::function<std::uint64_t(const fs::path&)> fake) {
  fake_free_space = std::move(fake);
}

void set_open_folder_for_testing(std::function<void(const fs::path&)> fake) {
  fake_open_folder = std::move(fake);
}

QString T(std::string_view text, std::initializer_list<i18n::Value> values) {
  return QString::fromStdString(i18n::_(text, values));
}

QString qpath(const fs::path& p) {
#if defined(Q_OS_WIN)
  return QString::fromStdWString(p.wstring());
#else
  return QString::fromStdString(p.string());
#endif
}

fs::path fspath(const QString& s) {
#if defined(Q_OS_WIN)
  return fs::path(s.toStdWString());
#else
  return fs::path(s.toStdString());
#endif
}

}  // namespace kivora::app
