// Valid JSON that nlohmann-json refuses outright, made readable. Shared by the
// sidecar reader and the settings file; header-only so that the settings
// library needs nothing of the engine but this.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivora {

namespace json_dettaglio {

inline bool cifra(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is a JSON number whose magnitude a double cannot hold. One too
// small for a double is left alone: the parser reads it as zero.
inline bool numero_oltre_double(std::string_view t) {
  std::size_t i = t.starts_with('-') ? 1 : 0;
  const std::size_t inizio = i;
  if (i == t.size() || !cifra(t[i])) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && cifra(t[i])) ++i;
  }
  const std::size_t fine_intero = i;
  if (i < t.size() && t[i] == '.') {
    if (++i == t.size() || !cifra(t[i])) return false;
    while (i < t.size() && cifra(t[i])) ++i;
  }
  const std::size_t fine_mantissa = i;
  std::int64_t esponente = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negativo = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size() || !cifra(t[i])) return false;
    for (; i < t.size() && cifra(t[i]); ++i) {
      esponente = std::min<std::int64_t>(esponente * 10 + (t[i] - '0'), 1'000'000'000);
    }
    if (negativo) esponente = -esponente;
  }
  if (i != t.size()) return false;

  double valore;
  if (std::from_chars(t.data() + inizio, t.data() + t.size(), valore).ec !=
      std::errc::result_out_of_range) {
    return false;
  }
  // Out of range one way or the other: too large when the first significant
  // digit stands left of the decimal point once the exponent is applied.
  auto ordine = static_cast<std::int64_t>(fine_intero - inizio) - 1;
  for (std::size_t k = inizio; k < fine_mantissa && (t[k] == '0' || t[k] == '.'); ++k) {
    if (t[k] == '0') --ordine;
  }
  return ordine + esponente > 0;
}

// The UTF-16 unit of the four hexadecimal digits at `i` of `s`, if there are four.
inline std::optional<std::uint32_t> unita_esadecimale(std::string_view s, std::size_t i) {
  if (s.size() < i + 4) return std::nullopt;
  std::uint32_t v = 0;
  const auto [fine, ec] = std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
  if (ec != std::errc() || fine != s.data() + i + 4) return std::nullopt;
  return v;
}

}  // namespace json_dettaglio

// JSON text `s` with the two kinds of valid JSON that the parser rejects
// outright made readable: a \u escape of a lone surrogate (a text cut inside
// an emoji) becomes U+FFFD, and a number too large for a double becomes null,
// so that such a value is malformed for its own member only and the rest of
// the text still reads (a sidecar, the settings file). Nothing when `s` needs no change; text that
// is not JSON stays not JSON.
inline std::optional<std::string> json_leggibile(std::string_view s) {
  std::string r;
  std::size_t copiato = 0;
  bool cambiato = false;
  const auto sostituisci = [&](std::size_t da, std::size_t a, std::string_view con) {
    r.append(s.substr(copiato, da - copiato)).append(con);
    copiato = a;
    cambiato = true;
  };
  const auto surrogato = [](std::uint32_t u, std::uint32_t da) {
    return u >= da && u <= da + 0x3FF;
  };

  bool in_testo = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (in_testo) {
      if (c == '"') in_testo = false;
      if (c != '\\') {
        ++i;
        continue;
      }
      const auto u = i + 1 < s.size() && s[i + 1] == 'u'
                         ? json_dettaglio::unita_esadecimale(s, i + 2)
                         : std::nullopt;
      if (!u) {
        i += 2;  // another escape, or a broken one the parser will reject
      } else if (surrogato(*u, 0xD800) && s.substr(i + 6, 2) == "\\u" &&
                 surrogato(json_dettaglio::unita_esadecimale(s, i + 8).value_or(0), 0xDC00)) {
        i += 12;  // a whole pair
      } else {
        if (surrogato(*u, 0xD800) || surrogato(*u, 0xDC00)) sostituisci(i, i + 6, "\\ufffd");
        i += 6;
      }
    } else if (c == '"') {
      in_testo = true;
      ++i;
    } else if (c == '-' || json_dettaglio::cifra(c)) {
      std::size_t fine = i;
      while (fine < s.size() &&
             (json_dettaglio::cifra(s[fine]) ||
              std::string_view("+-.eE").find(s[fine]) != std::string_view::npos)) {
        ++fine;
      }
      if (json_dettaglio::numero_oltre_double(s.substr(i, fine - i))) sostituisci(i, fine, "null");
      i = fine;
    } else {
      ++i;
    }
  }
  if (!cambiato) return std::nullopt;
  r.append(s.substr(copiato));
  return r;
}

}  // namespace kivora
