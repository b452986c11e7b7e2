// Comma-separated values: the writer and an incremental reader. Fields are
// byte strings; nothing is decoded, so text that is not UTF-8 passes through.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::csv {

// Appends one row to `out`: fields joined by ",", a field holding a comma, a
// double quote, CR or LF enclosed in double quotes with inner quotes doubled,
// every other field bare, and CR LF at the end. A row made of one empty field
// is written as `""` so that it does not read back as an empty line.
void scrivi_riga(std::string& out, std::span<const std::string_view> campi);
void scrivi_riga(std::string& out, std::span<const std::string> campi);
inline void scrivi_riga(std::string& out, std::initializer_list<std::string_view> campi) {
  scrivi_riga(out, std::span<const std::string_view>(campi.begin(), campi.size()));
}

// Reads rows from bytes fed in pieces of any size. A row ends with CR LF, LF
// or CR outside quotes; an empty line is a row without fields. A quote inside
// a bare field, or after a closing quote, is taken as a plain character.
//
// `Visitatore` receives, in order:
//   void testo(std::string_view)  a piece of the current field (maybe several)
//   void fine_campo()             the current field is complete
//   bool fine_riga()              the row is complete; false stops the reading
template <typename Visitatore>
class Lettore {
 public:
  explicit Lettore(Visitatore& v) : v_(v) {}

  // Feeds the next piece of input. False once the visitor has asked to stop.
  bool consuma(std::string_view dati);

  // Ends the input. False when a quoted field was left open, which means the
  // rows after it cannot be told apart.
  bool fine();

 private:
  enum class Stato { inizio_riga, inizio_campo, nudo, citato, virgolette_in_citato, dopo_cr };

  // Handles a separator or line end that closes the current field.
  bool chiudi_campo(char c);

  Visitatore& v_;
  Stato stato_ = Stato::inizio_riga;
};

// Every row of `testo`. False when a quoted field is left open at the end.
using Riga = std::vector<std::string>;
bool leggi_righe(std::string_view testo, std::vector<Riga>& righe);

template <typename Visitatore>
bool Lettore<Visitatore>::chiudi_campo(char c) {
  v_.fine_campo();
  if (c == ',') {
    stato_ = Stato::inizio_campo;
    return true;
  }
  stato_ = c == '\r' ? Stato::dopo_cr : Stato::inizio_riga;
  return v_.fine_riga();
}

template <typename Visitatore>
bool Lettore<Visitatore>::consuma(std::string_view dati) {
  const char* p = dati.data();
  const char* const fine_dati = p + dati.size();
  while (p < fine_dati) {
    switch (stato_) {
      case Stato::dopo_cr:
        stato_ = Stato::inizio_riga;
        if (*p == '\n') ++p;
        break;
      case Stato::inizio_riga:
        if (*p == '\r' || *p == '\n') {
          stato_ = *p == '\r' ? Stato::dopo_cr : Stato::inizio_riga;
          ++p;
          if (!v_.fine_riga()) return false;
          break;
        }
        stato_ = Stato::inizio_campo;
        [[fallthrough]];
      case Stato::inizio_campo:
        if (*p == '"') {
          stato_ = Stato::citato;
          ++p;
        } else {
          stato_ = Stato::nudo;
        }
        break;
      case Stato::nudo: {
        const char* q = p;
        while (q < fine_dati && *q != ',' && *q != '\r' && *q != '\n') ++q;
        if (q != p) v_.testo(std::string_view(p, static_cast<std::size_t>(q - p)));
        p = q;
        if (p < fine_dati && !chiudi_campo(*p++)) return false;
        break;
      }
      case Stato::citato: {
        const char* q = p;
        while (q < fine_dati && *q != '"') ++q;
        if (q != p) v_.testo(std::string_view(p, static_cast<std::size_t>(q - p)));
        p = q;
        if (p < fine_dati) {
          stato_ = Stato::virgolette_in_citato;
          ++p;
        }
        break;
      }
      case Stato::virgolette_in_citato:
        if (*p == '"') {
          v_.testo("\"");
          stato_ = Stato::citato;
          ++p;
        } else if (*p == ',' || *p == '\r' || *p == '\n') {
          if (!chiudi_campo(*p++)) return false;
        } else {
          stato_ = Stato::nudo;
        }
        break;
    }
  }
  return true;
}

template <typename Visitatore>
bool Lettore<Visitatore>::fine() {
  switch (stato_) {
    case Stato::inizio_riga:
    case Stato::dopo_cr:
      return true;
    case Stato::citato:
      return false;
    default:
      v_.fine_campo();
      stato_ = Stato::inizio_riga;
      v_.fine_riga();
      return true;
  }
}

}  // namespace kivora::csv
