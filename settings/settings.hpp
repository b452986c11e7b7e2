// The small settings file ~/.kivora/settings.json. Never reports a failure.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kivora::settings {

// A JSON object whose members keep the order in which they first entered it.
using Record = nlohmann::ordered_json;

// The settings file's path, worked out once from the user's home folder.
const std::filesystem::path& file();

// The settings file's path as the user's home folder gives it now: HOME, else
// the home of the current user's password entry; empty when neither names one.
std::filesystem::path file_from_home();

// Seam for tests: use `path` as the settings file from now on.
void set_file_for_testing(const std::filesystem::path& path);

// The record stored in the file; an empty object when the file is missing,
// unreadable, not UTF-8, not JSON, not an object or nested deeper than 512
// levels. A value the record cannot hold reads as a stand-in: a lone surrogate
// as U+FFFD, a number too large for a double as null.
Record read();

// Sets member `name` to `value` in the file, keeping the other members in
// their places and as they were written (values the record cannot hold
// exactly, such as integers beyond a double or lone surrogates, included).
// Creates only the `.kivora` folder; failures are swallowed.
void remember(const std::string& name, const nlohmann::ordered_json& value);

}  // namespace kivora::settings
