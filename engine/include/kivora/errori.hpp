// How the engine reports a failed system call, and reads its failures back.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kivora/comune.hpp"

namespace kivora {

// Throws std::system_error with errno `codice` and `messaggio` (the system's
// description is appended by std::system_error).
[[noreturn]] void errore_sistema(int codice, const std::string& messaggio);

// Throws std::system_error with errno `codice` and the message
// "<cosa> '<nome>'", e.g. "cannot write '/dest/a.jpg'".
[[noreturn]] void fallisci(int codice, std::string_view cosa, const fs::path& nome);

// A failure of one file that keeps its errno for the caller's decisions but
// whose message is exactly the text given (no system description appended).
class ErroreFile : public std::system_error {
 public:
  ErroreFile(int codice, std::string messaggio)
      : std::system_error(codice, std::generic_category()), messaggio_(std::move(messaggio)) {}
  const char* what() const noexcept override { return messaggio_.c_str(); }

 private:
  std::string messaggio_;
};

// True for ENOSPC and EDQUOT: the run ends instead of counting a failure.
bool e_disco_pieno(const std::system_error& e);

// The text listed in `errori` for a failure: the system's description, with
// the path that failed when the library names one.
std::string messaggio_errore(const std::exception& e);

}  // namespace kivora
