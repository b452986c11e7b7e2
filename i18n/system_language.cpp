#include "i18n/system_language.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "i18n/i18n.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace kivora::i18n {

namespace {

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

// Any byte of a non-ASCII character counts as part of a word, as a letter
// would: it must not end a two-letter code.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

struct WindowsLocale {
  std::uint16_t id;
  std::string_view name;
};

// Windows interface language identifiers of the languages the window speaks.
// Every other identifier ends in English anyway, so the table stops there.
constexpr WindowsLocale WINDOWS_LOCALES[] = {
    {0x0409, "en_US"},
    {0x0809, "en_GB"},
    {0x0c09, "en_AU"},
    {0x1009, "en_CA"},
    {0x1409, "en_NZ"},
    {0x1809, "en_IE"},
    {0x1c09, "en_ZA"},
    {0x2009, "en_JM"},
    {0x2809, "en_BZ"},
    {0x2c09, "en_TT"},
    {0x3009, "en_ZW"},
    {0x3409, "en_PH"},
    {0x4009, "en_IN"},
    {0x4409, "en_MY"},
    {0x4809, "en_SG"},

    {0x0410, "it_IT"},
    {0x0810, "it_CH"},

    {0x040c, "fr_FR"},
    {0x080c, "fr_BE"},
    {0x0c0c, "fr_CA"},
    {0x100c, "fr_CH"},
    {0x140c, "fr_LU"},
    {0x180c, "fr_MC"},

    {0x040a, "es_ES"},
    {0x080a, "es_MX"},
    {0x0c0a, "es_ES"},
    {0x100a, "es_GT"},
    {0x140a, "es_CR"},
    {0x180a, "es_PA"},
    {0x1c0a, "es_DO"},
    {0x200a, "es_VE"},
    {0x240a, "es_CO"},
    {0x280a, "es_PE"},
    {0x2c0a, "es_AR"},
    {0x300a, "es_EC"},
    {0x340a, "es_CL"},
    {0x380a, "es_UY"},
    {0x3c0a, "es_PY"},
    {0x400a, "es_BO"},
    {0x440a, "es_SV"},
    {0x480a, "es_HN"},
    {0x4c0a, "es_NI"},
    {0x500a, "es_PR"},
    {0x540a, "es_US"},

    {0x0407, "de_DE"},
    {0x0807, "de_CH"},
    {0x0c07, "de_AT"},
    {0x1007, "de_LU"},
    {0x1407, "de_LI"},

    {0x0804, "zh_CN"},
    {0x0404, "zh_TW"},
    {0x0c04, "zh_HK"},
    {0x1004, "zh_SG"},
    {0x1404, "zh_MO"},

    // Identifiers of a language without its country.
    {0x0009, "en"},
    {0x0010, "it"},
    {0x000c, "fr"},
    {0x000a, "es"},
    {0x0007, "de"},
    {0x0004, "zh_Hans"},
    {0x7c04, "zh_Hant"},
};

}  // namespace

std::string code_from_apple_languages(std::string_view output) {
  for (size_t i = 0; i + 1 < output.size(); ++i) {
    if (is_lower_ascii(output[i]) && is_lower_ascii(output[i + 1]) &&
        (i + 2 == output.size() || !is_word_byte(output[i + 2]))) {
      return std::string(output.substr(i, 2));
    }
  }
  return {};
}

std::string code_from_lang(const char* lang) {
  if (lang == nullptr) return {};
  return std::string(std::string_view(lang).substr(0, 2));
}

std::string code_from_windows_language(unsigned id) {
  for (const auto& locale : WINDOWS_LOCALES) {
    if (locale.id == id) return std::string(locale.name.substr(0, 2));
  }
  return {};
}

std::string known_or_english(std::string_view code) {
  const bool known = std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                                 [&](const Language& l) { return l.code == code; });
  return std::string(known ? code : "en");
}

#ifndef _WIN32
std::optional<std::string> run_for_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  if (argv.empty()) return std::nullopt;
  const auto deadline = clock::now() + limit;

  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // Neither end may leak into other children; dup2 in the child clears the flag on its copy.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  auto left_ms = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return std::max<long long>(0, left.count());
  };

  std::string out;
  bool ok = true;
  for (;;) {
    const long long left = left_ms();
    if (left == 0) {
      ok = false;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;  // the program closed its output
    } else if (errno != EINTR && errno != EAGAIN) {
      ok = false;
      break;
    }
  }
  close(fds[0]);

  // The output may end before the program does; it still has until the deadline.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (!ok || left_ms() == 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}
#endif

std::string system_language() {
  std::string code;
#if defined(__APPLE__)
  if (const auto output =
          run_for_output({"defaults", "read", "-g", "AppleLanguages"}, std::chrono::seconds(3))) {
    code = code_from_apple_languages(*output);
  }
#elif defined(_WIN32)
  code = code_from_windows_language(GetUserDefaultUILanguage());
#else
  code = code_from_lang(std::getenv("LANG"));
#endif
  return known_or_english(code);
}

}  // namespace kivora::i18n
