#include "kivora/icloud.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "kivora/csv.hpp"
#include "kivora/fd.hpp"
#include "kivora/scoperta.hpp"

namespace kivora {

namespace {

constexpr std::array<std::string_view, 12> NOMI_MESI = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Reads a text piece by piece: words, numbers and single signs, spaces skipped.
class Pezzi {
 public:
  explicit Pezzi(std::string_view t) : t_(t) {}

  void spazi() {
    while (!t_.empty() && (t_.front() == ' ' || t_.front() == '\t')) t_.remove_prefix(1);
  }
  bool fine() {
    spazi();
    return t_.empty();
  }
  std::string parola() {
    spazi();
    std::size_t n = 0;
    while (n < t_.size() && ((t_[n] >= 'a' && t_[n] <= 'z') || (t_[n] >= 'A' && t_[n] <= 'Z'))) {
      ++n;
    }
    std::string w = minuscolo(t_.substr(0, n));
    t_.remove_prefix(n);
    return w;
  }
  // A number of 1 to `cifre` digits, no space before it when `attaccato`.
  std::optional<int> numero(std::size_t cifre, bool attaccato = false) {
    if (!attaccato) spazi();
    std::size_t n = 0;
    int v = 0;
    while (n < t_.size() && n < cifre && t_[n] >= '0' && t_[n] <= '9') v = v * 10 + (t_[n++] - '0');
    if (n == 0 || (n < t_.size() && t_[n] >= '0' && t_[n] <= '9')) return std::nullopt;
    t_.remove_prefix(n);
    return v;
  }
  bool segno(char c) {
    spazi();
    if (t_.empty() || t_.front() != c) return false;
    t_.remove_prefix(1);
    return true;
  }
  std::string_view resto() const { return t_; }

 private:
  std::string_view t_;
};

// A zone as the export may write it after the time: nothing for none, else
// its offset from UTC in minutes, or ZONA_ILLEGGIBILE for one it cannot read.
constexpr int ZONA_ILLEGGIBILE = 100'000;

std::optional<int> zona(Pezzi& p) {
  if (p.fine()) return std::nullopt;
  const std::string nome = p.parola();
  if (!nome.empty() && nome != "gmt" && nome != "utc" && nome != "z") return ZONA_ILLEGGIBILE;
  if (p.fine()) return nome.empty() ? ZONA_ILLEGGIBILE : 0;
  int verso = 0;
  if (p.segno('+')) {
    verso = 1;
  } else if (p.segno('-')) {
    verso = -1;
  } else {
    return ZONA_ILLEGGIBILE;
  }
  // "+2", "+02", "+0200", "+02:00".
  const std::string_view resto = p.resto();
  std::size_t cifre = 0;
  while (cifre < resto.size() && resto[cifre] >= '0' && resto[cifre] <= '9') ++cifre;
  int ore = 0, minuti = 0;
  if (cifre == 4) {
    const std::optional<int> hhmm = p.numero(4, true);
    ore = *hhmm / 100;
    minuti = *hhmm % 100;
  } else if (cifre == 1 || cifre == 2) {
    ore = *p.numero(2, true);
    if (p.segno(':')) {
      const std::optional<int> m = p.numero(2, true);
      if (!m) return ZONA_ILLEGGIBILE;
      minuti = *m;
    }
  } else {
    return ZONA_ILLEGGIBILE;
  }
  if (!p.fine() || ore > 14 || minuti > 59) return ZONA_ILLEGGIBILE;
  return verso * (ore * 60 + minuti);
}

}  // namespace

Lettura leggi_data_icloud(std::string_view testo) {
  Lettura r;
  Pezzi p(testo);
  std::string parola = p.parola();
  // A weekday first, which says nothing the date does not.
  auto mese = std::find(NOMI_MESI.begin(), NOMI_MESI.end(), parola);
  if (mese == NOMI_MESI.end()) {
    std::ignore = p.segno(',');
    parola = p.parola();
    mese = std::find(NOMI_MESI.begin(), NOMI_MESI.end(), parola);
  }
  if (mese == NOMI_MESI.end()) {
    // The short names, "Jul".
    mese = std::find_if(NOMI_MESI.begin(), NOMI_MESI.end(), [&](std::string_view m) {
      return parola.size() == 3 && m.starts_with(parola);
    });
    if (mese == NOMI_MESI.end()) return r;
  }
  Data d;
  d.mese = static_cast<int>(mese - NOMI_MESI.begin()) + 1;
  const std::optional<int> giorno = p.numero(2);
  if (!giorno || !p.segno(',')) return r;
  const std::optional<int> anno = p.numero(4);
  const std::optional<int> ora = p.numero(2);
  if (!anno || *anno < 1000 || !ora || !p.segno(':')) return r;
  const std::optional<int> minuto = p.numero(2, true);
  if (!minuto) return r;
  int secondo = 0;
  if (p.segno(':')) {
    const std::optional<int> s = p.numero(2, true);
    if (!s) return r;
    secondo = *s;
  }
  d.giorno = *giorno;
  d.anno = *anno;
  d.ora = *ora;
  d.minuto = *minuto;
  d.secondo = secondo;
  // "AM"/"PM", and then the zone.
  Pezzi prima_del_meridiano = p;
  const std::string meridiano = p.parola();
  if (meridiano == "am" || meridiano == "pm") {
    if (d.ora < 1 || d.ora > 12) return r;
    d.ora = d.ora % 12 + (meridiano == "pm" ? 12 : 0);
  } else {
    p = prima_del_meridiano;
  }
  if (!data_valida(d)) return r;
  const std::optional<int> scarto = zona(p);
  if (!scarto) {
    r.data = d;  // a wall clock, as written
    return r;
  }
  if (*scarto == ZONA_ILLEGGIBILE) return r;
  using namespace std::chrono;
  const sys_days giorno_utc{year{d.anno} / month{static_cast<unsigned>(d.mese)} /
                            day{static_cast<unsigned>(d.giorno)}};
  const std::int64_t t = giorno_utc.time_since_epoch().count() * std::int64_t{86400} +
                         d.ora * 3600 + d.minuto * 60 + d.secondo - std::int64_t{*scarto} * 60;
  r.data = data_locale(static_cast<std::time_t>(t));
  if (r.data) r.istante = t;
  return r;
}

namespace {

// Collects the rows of a details file: the header's columns, then each row's
// image name, date and deleted mark.
class Righe {
 public:
  explicit Righe(std::unordered_map<std::string, Lettura>& nuove) : nuove_(nuove) {}

  void testo(std::string_view t) {
    if (campo_.size() + t.size() > CAMPO_MASSIMO) {
      guasto_ = true;
      return;
    }
    campo_ += t;
  }
  void fine_campo() {
    campi_.push_back(std::move(campo_));
    campo_.clear();
  }
  bool fine_riga() {
    if (guasto_) return false;
    if (campi_.empty()) return true;  // an empty line
    if (!nome_) {
      for (std::size_t k = 0; k < campi_.size(); ++k) {
        if (campi_[k] == "imgName") nome_ = k;
        if (campi_[k] == "originalCreationDate") data_ = k;
        if (campi_[k] == "deleted") cancellato_ = k;
      }
      if (!nome_) guasto_ = true;
    } else if (*nome_ < campi_.size() && !campi_[*nome_].empty()) {
      Lettura l;
      if (data_ && *data_ < campi_.size()) l = leggi_data_icloud(campi_[*data_]);
      if (cancellato_ && *cancellato_ < campi_.size()) {
        const std::string v = minuscolo(campi_[*cancellato_]);
        l.cestinato = v == "yes" || v == "true";
      }
      nuove_.try_emplace(campi_[*nome_], l);
    }
    campi_.clear();
    return !guasto_;
  }
  // True once the rows ended, whole, after a header naming the images.
  bool letto() const { return nome_ && !guasto_; }

 private:
  std::unordered_map<std::string, Lettura>& nuove_;
  std::string campo_;
  std::vector<std::string> campi_;
  std::optional<std::size_t> nome_, data_, cancellato_;
  bool guasto_ = false;
};

bool e_file_dettagli(std::string_view nome) {
  constexpr std::string_view INIZIO = "Photo Details";
  if (!nome.starts_with(INIZIO) || !nome.ends_with(".csv")) return false;
  nome = nome.substr(INIZIO.size(), nome.size() - INIZIO.size() - 4);
  if (nome.empty()) return true;
  return nome.size() > 1 && nome[0] == '-' &&
         std::all_of(nome.begin() + 1, nome.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The details files of the part folder `parte`, sorted by path.
std::vector<fs::path> file_dettagli(const fs::path& parte) {
  std::vector<fs::path> trovati;
  for (const fs::path& cartella : {parte, parte / "Photos"}) {
    std::error_code ec;
    for (fs::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
      if (e_file_dettagli(it->path().filename().native())) trovati.push_back(it->path());
    }
  }
  std::sort(trovati.begin(), trovati.end());
  return trovati;
}

}  // namespace

bool leggi_dettagli(const fs::path& csv, std::unordered_map<std::string, Lettura>& righe) {
  const Fd fd(::open(csv.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  std::unordered_map<std::string, Lettura> nuove;
  Righe visitatore(nuove);
  csv::Lettore<Righe> lettore(visitatore);
  std::array<char, 64 * 1024> pezzo;
  std::size_t letti = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), pezzo.data(), pezzo.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    letti += static_cast<std::size_t>(n);
    if (letti > DIMENSIONE_MASSIMA_DETTAGLI) return false;
    if (!lettore.consuma(std::string_view(pezzo.data(), static_cast<std::size_t>(n)))) break;
  }
  if (!lettore.fine() || !visitatore.letto()) return false;
  for (auto& [nome, l] : nuove) righe.try_emplace(nome, l);
  return true;
}

std::optional<Lettura> DettagliIcloud::trova(const fs::path& file) {
  // Read from the text first: almost no file of a library lies in a folder
  // named "Photos", and those need not be taken apart into a path.
  const std::string_view testo = file.native();
  std::size_t fine = testo.rfind('/');
  if (fine == std::string_view::npos) return std::nullopt;
  while (fine > 0 && testo[fine - 1] == '/') --fine;
  const std::string_view sopra = testo.substr(0, fine);
  if (sopra.substr(sopra.rfind('/') + 1) != "Photos") return std::nullopt;
  const fs::path cartella = file.parent_path();
  if (cartella.filename() != "Photos") return std::nullopt;
  const fs::path parte = cartella.parent_path();
  if (!e_parte_icloud(parte.filename().native())) return std::nullopt;
  const std::lock_guard<std::mutex> l(blocco_);
  auto [it, nuova] = parti_.try_emplace(parte.native());
  if (nuova) {
    for (const fs::path& csv : file_dettagli(parte)) std::ignore = leggi_dettagli(csv, it->second);
  }
  const auto riga = it->second.find(file.filename().native());
  if (riga == it->second.end()) return std::nullopt;
  return riga->second;
}

}  // namespace kivora
