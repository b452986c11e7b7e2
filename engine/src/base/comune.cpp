#include "kivora/comune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "kivora/piattaforma.hpp"

namespace kivora {

bool data_valida(const Data& d) {
  static constexpr int GIORNI[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.mese < 1 || d.mese > 12 || d.giorno < 1) return false;
  const bool bisestile = (d.anno % 4 == 0 && d.anno % 100 != 0) || d.anno % 400 == 0;
  const int massimo = GIORNI[d.mese - 1] + (d.mese == 2 && bisestile ? 1 : 0);
  return d.giorno <= massimo && d.ora >= 0 && d.ora < 24 && d.minuto >= 0 && d.minuto < 60 &&
         d.secondo >= 0 && d.secondo < 60;
}

std::optional<Data> data_locale(std::time_t t) {
  const std::optional<std::tm> ora = piattaforma::ora_locale(t);
  if (!ora) return std::nullopt;
  const std::tm& tm = *ora;
  return Data{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool coordinate_valide(double lat, double lon) {
  if (std::isnan(lat) || std::isnan(lon)) return false;
  if (std::fabs(lat) < 0.000001 && std::fabs(lon) < 0.000001) return false;
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

std::string minuscolo(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string estensione(const fs::path& file) {
  // The name is the text after the last separator (none after a trailing
  // one), as `filename()` has it, without building a path per call.
  const std::string_view testo = file.native();
  const auto barra = testo.rfind('/');
  const std::string_view nome = barra == std::string_view::npos ? testo : testo.substr(barra + 1);
  const auto punto = nome.rfind('.');
  if (punto == std::string_view::npos) return {};
  return minuscolo(nome.substr(punto));
}

bool e_media(std::string_view est) {
  return contiene(ESTENSIONI_FOTO, est) || contiene(ESTENSIONI_VIDEO, est);
}

namespace {

std::vector<fs::path> parti(const fs::path& p) {
  std::vector<fs::path> c;
  for (const auto& parte : p) {
    if (!parte.empty()) c.push_back(parte);
  }
  return c;
}

}  // namespace

bool dentro_cartella(const fs::path& p, const fs::path& cartella) {
  const auto f = parti(p);
  const auto c = parti(cartella);
  return f.size() > c.size() && std::equal(c.begin(), c.end(), f.begin());
}

bool esiste_qualcosa(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENAMETOOLONG;
}

fs::path percorso_risolto(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) r = fs::absolute(p, ec).lexically_normal();
  while (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

std::optional<Identita> identita_di(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Identita{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// The number of leading components of `p` that are `cima`, or -1 when `cima`
// is not an ancestor of `p` (nor `p` itself).
long sotto_a(const fs::path& cima, const fs::path& p) {
  auto a = cima.begin();
  auto b = p.begin();
  long n = 0;
  for (; a != cima.end(); ++a, ++b, ++n) {
    if (a->empty()) {  // a trailing separator
      --n;
      continue;
    }
    if (b == p.end() || *a != *b) return -1;
  }
  return n;
}

}  // namespace

std::optional<PostoNelDisco> posto_nel_disco(const fs::path& risolto) {
  const std::optional<std::vector<piattaforma::Montaggio>> tabella =
      piattaforma::tabella_montaggi();
  if (!tabella) return std::nullopt;
  std::optional<PostoNelDisco> posto;
  long migliore = -1;
  for (const piattaforma::Montaggio& m : *tabella) {
    const long n = sotto_a(m.punto, risolto);
    // The deepest mount that holds the folder; of two on one place, the later
    // one, which hides the other.
    if (n < 0 || n < migliore) continue;
    migliore = n;
    fs::path dentro = m.radice;
    auto it = risolto.begin();
    for (long k = 0; k < n && it != risolto.end(); ++k) ++it;
    for (; it != risolto.end(); ++it) {
      if (!it->empty()) dentro /= *it;
    }
    posto = PostoNelDisco{m.dispositivo, dentro.lexically_normal()};
  }
  return posto;
}

std::string nome_cartella(const fs::path& p) {
  fs::path q = p;
  while (!q.has_filename() && q.has_relative_path()) q = q.parent_path();
  const std::string nome = q.filename().string();
  if (nome == "." || nome == "..") return percorso_risolto(p).filename().string();
  return nome;
}

fs::path cartella_programma() {
  std::error_code ec;
  const std::optional<fs::path> exe = piattaforma::percorso_eseguibile();
  if (!exe) return fs::current_path(ec);
  return exe->parent_path();
}

fs::path cartella_dati(const fs::path& programma) {
  std::error_code ec;
  if (fs::exists(programma / "cities.csv", ec) || fs::is_directory(programma / "assets", ec)) {
    return programma;
  }
  const fs::path installata = programma.parent_path() / "share" / "kivora";
  if (fs::is_directory(installata, ec)) return installata;
  return programma;
}

}  // namespace kivora
