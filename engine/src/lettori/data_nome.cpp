/*
 * Finds a date in a file's name by scanning the stem left to right and returning the first year,
 * month and day that form a valid date from 1990 to next year, with the time at midnight.
 */
#include "kivora/data_nome.hpp"

#include <ctime>
#include <string>

#include "kivora/piattaforma.hpp"

namespace kivora {

namespace {

int anno_corrente() {
  const std::time_t ora = std::time(nullptr);
  const std::optional<std::tm> tm = piattaforma::ora_locale(ora);
  // Without a local time, 1970 puts the upper limit below 1990, so every name yields nothing.
  return tm ? tm->tm_year + 1900 : 1970;
}

bool cifra(char c) { return c >= '0' && c <= '9'; }
bool separatore(char c) { return c == '-' || c == '_' || c == '.'; }

}  // namespace

std::optional<Data> leggi_data_nome(const fs::path& file) {
  std::string nome = file.filename().string();
  const auto punto = nome.rfind('.');
  // A leading dot starts a hidden name, not an extension, so that name is kept whole.
  if (punto != std::string::npos && punto != 0) nome.resize(punto);

  const int ultimo_anno = anno_corrente() + 1;
  const std::size_t n = nome.size();
  std::size_t i = 0;
  // Eight characters is the shortest date, which also keeps the reads up to i + 3 in range.
  while (i + 8 <= n) {
    // A candidate: 19xx or 20xx not preceded by a digit, an optional
    // separator, two digits, an optional separator, two digits.
    const bool secolo =
        (nome[i] == '1' && nome[i + 1] == '9') || (nome[i] == '2' && nome[i + 1] == '0');
    const bool inizio =
        secolo && (i == 0 || !cifra(nome[i - 1])) && cifra(nome[i + 2]) && cifra(nome[i + 3]);
    if (!inizio) {
      ++i;
      continue;
    }
    std::size_t j = i + 4;
    if (j < n && separatore(nome[j])) ++j;
    if (!(j + 2 <= n && cifra(nome[j]) && cifra(nome[j + 1]))) {
      ++i;
      continue;
    }
    const std::size_t mese_a = j;
    j += 2;
    if (j < n && separatore(nome[j])) ++j;
    if (!(j + 2 <= n && cifra(nome[j]) && cifra(nome[j + 1]))) {
      ++i;
      continue;
    }
    const std::size_t giorno_a = j;
    j += 2;
    auto numero = [&](std::size_t a, std::size_t lunghezza) {
      return std::stoi(nome.substr(a, lunghezza));
    };
    const Data d{numero(i, 4), numero(mese_a, 2), numero(giorno_a, 2), 0, 0, 0};
    // Digits after the day are not checked: 20240115123456 gives 15 January 2024.
    if (d.anno >= 1990 && d.anno <= ultimo_anno && data_valida(d)) return d;
    // In 20241332_20240115 the first date is invalid, so the scan resumes at the underscore and
    // finds the second.
    i = j;  // candidates never overlap
  }
  return std::nullopt;
}

}  // namespace kivora
