// The pieces of `system_language`, kept apart so that every platform's rule
// can be tested on any platform.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::i18n {

// The code in the output of `defaults read -g AppleLanguages`: the first two
// lower-case ASCII letters that are followed by neither a letter, a digit nor
// an underscore (or by the end); "" when there is no such place.
std::string code_from_apple_languages(std::string_view output);

// The first two characters of LANG's value `lang`; "" when it is unset or empty.
std::string code_from_lang(const char* lang);

// The first two characters of the locale name of the Windows interface
// language identifier `id` (0x0410 is it_IT); "" for an identifier not in the table.
std::string code_from_windows_language(unsigned id);

// `code` when it is exactly one of `LANGUAGES`, else "en".
std::string known_or_english(std::string_view code);

#ifndef _WIN32
// Runs `argv` (the program searched on PATH) with no input and its error
// output discarded. Gives what it wrote on standard output when it exits with
// status 0 within `limit`; nothing when it cannot start, fails or runs longer,
// in which case it is killed.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit);
#endif

}  // namespace kivora::i18n
