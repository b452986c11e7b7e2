// Small free functions that the window's parts share.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace kivora::app {

namespace fs = std::filesystem;

// `relative` joined to the folder of the program's data files: the folder of
// the running executable, or `../share/kivora` beside it in an installed
// layout. The file need not exist.
fs::path resource(const fs::path& relative);

// Seam for tests: look for data files in `folder` from now on (empty: the
// program's own folder again).
void set_resource_folder_for_testing(const fs::path& folder);

// A byte count for people in decimal units: "12.3 GB", "4 MB", "0 KB".
std::string size(std::uint64_t bytes);

// `text` unchanged when it has at most `limit` code points, else its first and
// last code points around a single "…", `limit` code points in all.
std::string shorten(std::string_view text, std::size_t limit);

// `n` with commas between groups of three digits: 1,234,567.
std::string grouped(std::uint64_t n);

// The space available to the user on the disk that holds `folder`, or on the
// disk of its nearest existing ancestor when it does not exist yet; 0 when no
// ancestor exists; the largest value when the disk tells no size (some network
// shares), so that the room it may have is never refused.
std::uint64_t free_space(const fs::path& folder);

// Shows `folder` in the system's file manager without waiting for it; false
// when no program could be asked to (no xdg-open, no file manager). Never
// through this program's own desktop entry: where the desktop's default for
// folders is KIVORA, the file manager's D-Bus interface is asked instead.
bool open_folder(const fs::path& folder);

// Whether the desktop's default program for folders (`xdg-mime query default
// inode/directory`) is this program's own desktop entry; false when it names
// another or cannot be asked.
bool folders_open_here();

// Seams for tests: replace `free_space` and `open_folder` (an empty function
// puts the real one back); a replaced `open_folder` always succeeds.
void set_free_space_for_testing(std::function<std::uint64_t(const fs::path&)> fake);
void set_open_folder_for_testing(std::function<void(const fs::path&)> fake);

// `_` for the window: the translation of `text` as a QString.
QString T(std::string_view text, std::initializer_list<i18n::Value> values = {});

// A path as text for the window, and back.
QString qpath(const fs::path& p);
fs::path fspath(const QString& s);

}  // namespace kivora::app
