#include "kivora/csv.hpp"

namespace kivora::csv {

namespace {

template <typename Campo>
void scrivi(std::string& out, std::span<const Campo> campi) {
  if (campi.size() == 1 && campi[0].empty()) {
    out += "\"\"\r\n";
    return;
  }
  bool primo = true;
  for (std::string_view campo : campi) {
    if (!primo) out += ',';
    primo = false;
    if (campo.find_first_of(",\"\r\n") == std::string_view::npos) {
      out += campo;
      continue;
    }
    out += '"';
    for (char c : campo) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

struct Raccoglitore {
  std::vector<Riga>& righe;
  Riga corrente;
  std::string campo;

  void testo(std::string_view s) { campo += s; }
  void fine_campo() {
    corrente.push_back(std::move(campo));
    campo.clear();
  }
  bool fine_riga() {
    righe.push_back(std::move(corrente));
    corrente.clear();
    return true;
  }
};

}  // namespace

void scrivi_riga(std::string& out, std::span<const std::string_view> campi) { scrivi(out, campi); }
void scrivi_riga(std::string& out, std::span<const std::string> campi) { scrivi(out, campi); }

bool leggi_righe(std::string_view testo, std::vector<Riga>& righe) {
  Raccoglitore r{righe, {}, {}};
  Lettore lettore(r);
  lettore.consuma(testo);
  return lettore.fine();
}

}  // namespace kivora::csv
