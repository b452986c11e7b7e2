#include "kivora/errori.hpp"

#include <cerrno>

namespace kivora {

void errore_sistema(int codice, const std::string& messaggio) {
  throw std::system_error(codice, std::generic_category(), messaggio);
}

void fallisci(int codice, std::string_view cosa, const fs::path& nome) {
  errore_sistema(codice, std::string(cosa) + " '" + nome.string() + "'");
}

bool e_disco_pieno(const std::system_error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c == std::errc::no_space_on_device ||
         c == std::error_condition(EDQUOT, std::generic_category());
}

std::string messaggio_errore(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string m = f->code().message();
    if (!f->path1().empty()) m += ": '" + f->path1().string() + "'";
    return m;
  }
  return e.what();
}

}  // namespace kivora
