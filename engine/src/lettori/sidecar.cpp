#include "kivora/sidecar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>

#include "kivora/fd.hpp"
#include "kivora/json_leggibile.hpp"

namespace kivora {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// its first byte does not begin one (overlong forms and surrogates included).
std::size_t sequenza_utf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto seguito = [&](std::size_t i, unsigned char min = 0x80, unsigned char max = 0xBF) {
    return i < s.size() && b(i) >= min && b(i) <= max;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return seguito(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char min = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char max = c == 0xED ? 0x9F : 0xBF;
    return seguito(1, min, max) && seguito(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char min = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char max = c == 0xF4 ? 0x8F : 0xBF;
    return seguito(1, min, max) && seguito(2) && seguito(3) ? 4 : 0;
  }
  return 0;
}

// Byte offsets at which the characters of `s` begin, followed by `s.size()`.
// A byte that begins no well-formed sequence counts as a character of its
// own, so any name can be measured and cut.
std::vector<std::size_t> confini(std::string_view s) {
  std::vector<std::size_t> r;
  r.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    r.push_back(i);
    i += std::max<std::size_t>(1, sequenza_utf8(s.substr(i)));
  }
  r.push_back(s.size());
  return r;
}

// UTF-16 code units of the character of UTF-8 length `byte`: the export cuts
// names by what its own software counts, where a character beyond the Basic
// Multilingual Plane is two units.
std::size_t unita_utf16(std::size_t byte) { return byte == 4 ? 2 : 1; }

// UTF-16 length of `s`, each byte outside a well-formed sequence one unit.
std::size_t lunghezza_utf16(std::string_view s) {
  std::size_t r = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::max<std::size_t>(1, sequenza_utf8(s.substr(i)));
    r += unita_utf16(n);
    i += n;
  }
  return r;
}

bool utf8_valido(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequenza_utf8(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A counter "(digits)" at the very end of `s`: where its "(" stands and its digits.
struct Contatore {
  std::size_t inizio;
  std::string cifre;
};

std::optional<Contatore> contatore_finale(std::string_view s) {
  if (s.size() < 3 || s.back() != ')') return std::nullopt;
  std::size_t i = s.size() - 1;
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  const std::size_t cifre = s.size() - 1 - i;
  if (cifre == 0 || i == 0 || s[i - 1] != '(') return std::nullopt;
  return Contatore{i - 1, std::string(s.substr(i, cifre))};
}

}  // namespace

std::vector<IndiceJson::Variante> IndiceJson::_varianti(const fs::path& file) {
  const std::string nome = file.filename().string();
  const auto punto = nome.rfind('.');
  const std::string stem = punto == std::string::npos ? nome : nome.substr(0, punto);
  const std::string est = punto == std::string::npos ? "" : nome.substr(punto);

  std::vector<Variante> r;
  if (const auto c = contatore_finale(stem))
    r.push_back({stem.substr(0, c->inizio) + est, c->cifre});
  r.push_back({nome, ""});

  // An edited copy shares the unedited file's sidecar; the counter stays.
  // The original may have been uploaded without an extension, which only the
  // edited copy then got: those names are tried last, so that every other
  // match comes first.
  std::vector<Variante> senza_estensione;
  for (std::size_t i = 0, fatte = r.size(); i < fatte; ++i) {
    const std::string s = r[i].nome.substr(0, r[i].nome.size() - est.size());
    for (std::string_view suffisso : SUFFISSI_MODIFICA) {
      if (s.ends_with(suffisso)) {
        std::string originale = s.substr(0, s.size() - suffisso.size());
        r.push_back({originale + est, r[i].contatore});
        if (!est.empty()) senza_estensione.push_back({std::move(originale), r[i].contatore});
      }
    }
  }

  // The video half of a live photo shares its still image's sidecar.
  if (est.empty() || contiene(ESTENSIONI_VIDEO, minuscolo(est))) {
    for (std::size_t i = 0, fatte = r.size(); i < fatte; ++i) {
      const std::string s = r[i].nome.substr(0, r[i].nome.size() - est.size());
      for (std::string_view live : ESTENSIONI_FOTO_LIVE) {
        r.push_back({s + std::string(live), r[i].contatore});
      }
    }
  }
  r.insert(r.end(), senza_estensione.begin(), senza_estensione.end());
  return r;
}

bool CartelleArchivio::contiene(std::string_view file) const {
  return std::any_of(prefissi.begin(), prefissi.end(),
                     [&](const std::string& p) { return file.starts_with(p); });
}

namespace {

// Files a sidecar-like entry `nome` of `cartella` in `indice`; the first
// entry of a (base, counter) pair wins.
template <typename Indice>
void indicizza(Indice& indice, const fs::path& cartella, std::string_view nome) {
  // ".json" in any case, tested without a lower-cased copy of every name.
  if (nome.size() < 5 || minuscolo(nome.substr(nome.size() - 5)) != ".json" ||
      nome.starts_with("._")) {
    return;
  }
  std::string base(nome.substr(0, nome.size() - 5));
  std::string cifre;
  if (const auto k = contatore_finale(base)) {
    cifre = k->cifre;
    base.resize(k->inizio);
  }
  indice[cifre].try_emplace(std::move(base), (cartella / nome).native());
}

}  // namespace

const IndiceJson::Cartella& IndiceJson::_cartella(const fs::path& cartella) {
  if (const auto it = _cartelle.find(cartella.native()); it != _cartelle.end()) return it->second;

  Cartella c;
  const auto ordina = [](std::vector<fs::path>& v) {
    std::sort(v.begin(), v.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  };
  if (_archivi != nullptr) {
    // A folder inside an archive is listed from what the archive holds.
    if (const auto v = _archivi->cartelle.find(cartella.native()); v != _archivi->cartelle.end()) {
      for (const std::string& nome : v->second.json) indicizza(c.indice, cartella, nome);
      for (const std::string& nome : v->second.sottocartelle) {
        if (!nome.starts_with(".")) c.sottocartelle.push_back(cartella / nome);
      }
      ordina(c.sottocartelle);
      return _cartelle.emplace(cartella.native(), std::move(c)).first->second;
    }
  }
  // Entries keep the folder's spelling: a relative file in the current folder
  // names its sidecar without a "./" in front. Listed by its entries' names
  // and kinds, without a path made for each: a library's folders hold
  // thousands of photos for a few sidecars.
  bool letta = false;
  const int fd =
      ::open(cartella.empty() ? "." : cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
    for (;;) {
      errno = 0;  // tells the end of the folder from a failed read
      const dirent* v = ::readdir(d);
      if (v == nullptr) break;
      const std::string_view nome = v->d_name;
      if (nome == "." || nome == "..") continue;
      // The first entry in listing order wins.
      indicizza(c.indice, cartella, nome);
      // A link to a folder counts as one, as the folder it opens.
      struct stat st {};
      if (!nome.starts_with('.') &&
          (v->d_type == DT_DIR || ((v->d_type == DT_LNK || v->d_type == DT_UNKNOWN) &&
                                   ::fstatat(fd, v->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)))) {
        c.sottocartelle.push_back(cartella / nome);
      }
    }
    letta = errno == 0;
    ::closedir(d);
  } else if (fd >= 0) {
    std::ignore = ::close(fd);
  }
  if (!letta) c = Cartella{};  // a folder that cannot be listed holds nothing
  if (_archivi != nullptr) {
    // Archives stand beside their folder as their extracted folders would.
    if (const auto a = _archivi->accanto.find(cartella.native()); a != _archivi->accanto.end()) {
      for (const std::string& nome : a->second) {
        fs::path p = cartella / nome;
        if (std::find(c.sottocartelle.begin(), c.sottocartelle.end(), p) == c.sottocartelle.end())
          c.sottocartelle.push_back(std::move(p));
      }
    }
  }
  ordina(c.sottocartelle);
  return _cartelle.emplace(cartella.native(), std::move(c)).first->second;
}

const IndiceJson::MappaTesto<IndiceJson::MappaTesto<std::string>>& IndiceJson::_indice(
    const fs::path& cartella) {
  return _cartella(cartella).indice;
}

std::optional<fs::path> IndiceJson::_cerca_in(const fs::path& cartella,
                                              const std::vector<Variante>& varianti) {
  const auto& indice = _indice(cartella);
  if (indice.empty()) return std::nullopt;
  for (const Variante& v : varianti) {
    const auto per_contatore = indice.find(v.contatore);
    if (per_contatore == indice.end()) continue;
    const std::string intero = v.nome + std::string(SUFFISSO_JSON);
    const std::vector<std::size_t> tagli = confini(intero);
    const std::size_t minimo = std::min(lunghezza_utf16(v.nome), MINIMO_TAGLIO);
    // Longest first, down to the name itself or the shortest whole-character
    // prefix of at least 40 UTF-16 units.
    std::size_t unita = lunghezza_utf16(intero);
    for (std::size_t n = tagli.size() - 1; unita >= minimo; --n) {
      const auto trovato = per_contatore->second.find(std::string_view(intero).substr(0, tagli[n]));
      if (trovato != per_contatore->second.end()) return fs::path(trovato->second);
      if (n == 0) break;
      unita -= unita_utf16(tagli[n] - tagli[n - 1]);
    }
  }
  return std::nullopt;
}

const std::vector<fs::path>& IndiceJson::_cartelle_parallele(const fs::path& cartella) {
  if (const auto it = _parallele.find(cartella.native()); it != _parallele.end()) return it->second;

  std::vector<fs::path> parti;
  for (const fs::path& p : cartella.relative_path()) {
    if (!p.empty() && p != ".") parti.push_back(p);
  }
  const auto unisci = [&](std::size_t da, std::size_t a, fs::path base) {
    for (std::size_t i = da; i < a; ++i) base /= parti[i];
    return base;
  };

  std::vector<fs::path> r;
  const std::size_t k = parti.size();
  for (const std::size_t livello : {std::size_t{2}, std::size_t{3}}) {
    // The ancestor must lie below the top of the path (the root, or the
    // current folder for a relative path).
    if (k < livello + 1) break;
    const std::size_t alto = k - livello;  // components in the ancestor
    const fs::path& nome_antenato = parti[alto - 1];
    const fs::path genitore = unisci(0, alto - 1, cartella.root_path());
    const fs::path coda = unisci(alto, k, fs::path());
    for (const fs::path& fratello : _cartella(genitore).sottocartelle) {
      if (fratello.filename() == nome_antenato) continue;
      fs::path candidata = fratello / coda;
      std::error_code ec;
      const bool esiste = fs::is_directory(candidata, ec) ||
                          (_archivi != nullptr && _archivi->cartelle.contains(candidata.native()));
      if (esiste && std::find(r.begin(), r.end(), candidata) == r.end()) {
        r.push_back(std::move(candidata));
      }
    }
  }
  return _parallele.emplace(cartella.native(), std::move(r)).first->second;
}

bool IndiceJson::_senza_json(const fs::path& cartella) {
  const auto [it, nuova] = _senza.try_emplace(cartella.native(), false);
  if (nuova) {
    bool senza = _indice(cartella).empty();
    for (const fs::path& parallela : _cartelle_parallele(cartella)) {
      senza = senza && _indice(parallela).empty();
    }
    it->second = senza;
  }
  return it->second;
}

std::optional<fs::path> IndiceJson::trova(const fs::path& file) {
  try {
    // Most folders of a library hold no sidecar, nor do their parallel
    // folders: their files are answered by the folder alone, once it is
    // known, without building a name or a variant.
    const std::string& testo = file.native();
    const std::size_t barra = testo.rfind('/');
    const std::string_view sua = barra == std::string::npos ? std::string_view()
                                 : barra == 0               ? std::string_view(testo).substr(0, 1)
                                              : std::string_view(testo).substr(0, barra);
    if (const auto noto = _senza.find(sua); noto != _senza.end() && noto->second) {
      return std::nullopt;
    }
    const fs::path cartella = file.parent_path();
    if (_senza_json(cartella)) return std::nullopt;
    const std::vector<Variante> varianti = _varianti(file);
    if (auto r = _cerca_in(cartella, varianti)) return r;
    for (const fs::path& parallela : _cartelle_parallele(cartella)) {
      if (auto r = _cerca_in(parallela, varianti)) return r;
    }
  } catch (const std::exception&) {
    // Only memory can run out here; a missing sidecar is the safe answer.
  }
  return std::nullopt;
}

namespace {

using nlohmann::json;

constexpr std::uintmax_t DIMENSIONE_MASSIMA = DIMENSIONE_MASSIMA_JSON;
// Real sidecars nest three or four levels deep.
constexpr std::size_t PROFONDITA_MASSIMA = 256;

// Deepest nesting of arrays and objects in JSON text `s`, brackets inside
// strings left out.
std::size_t profondita(std::string_view s) {
  std::size_t attuale = 0, massima = 0;
  bool in_testo = false, escape = false;
  for (const char c : s) {
    if (in_testo) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_testo = false;
      }
    } else if (c == '"') {
      in_testo = true;
    } else if (c == '[' || c == '{') {
      massima = std::max(massima, ++attuale);
    } else if ((c == ']' || c == '}') && attuale > 0) {
      --attuale;
    }
  }
  return massima;
}

std::optional<std::int64_t> intero_da_testo(std::string_view s) {
  constexpr std::string_view SPAZI = " \t\n\r\f\v";
  const auto inizio = s.find_first_not_of(SPAZI);
  if (inizio == std::string_view::npos) return std::nullopt;
  s = s.substr(inizio, s.find_last_not_of(SPAZI) - inizio + 1);
  bool negativo = false;
  if (s.front() == '+' || s.front() == '-') {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limite =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negativo ? 1 : 0);
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto cifra = static_cast<std::uint64_t>(c - '0');
    if (v > (limite - cifra) / 10) return std::nullopt;
    v = v * 10 + cifra;
  }
  if (negativo)
    return v == limite ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// The whole seconds of a timestamp value: a JSON number (fraction cut toward
// zero) or text holding a whole number.
std::optional<std::int64_t> secondi(const json& valore) {
  if (valore.is_number_unsigned()) {
    const auto v = valore.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (valore.is_number_integer()) return valore.get<std::int64_t>();
  if (valore.is_number_float()) {
    const double d = std::trunc(valore.get<double>());
    // 2^63 is exact as a double; anything at or past it does not fit.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (valore.is_string()) return intero_da_testo(valore.get_ref<const std::string&>());
  return std::nullopt;
}

// 1970-01-01 00:00:00 plus `s` seconds, with no time zone.
Data data_senza_fuso(std::int64_t s) {
  std::int64_t giorni = s / 86400, resto = s % 86400;
  if (resto < 0) {
    resto += 86400;
    --giorni;
  }
  // Days to a civil date in the proleptic Gregorian calendar.
  const std::int64_t z = giorni + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int giorno = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int mese = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int anno = static_cast<int>(yoe + era * 400 + (mese <= 2 ? 1 : 0));
  return Data{anno,
              mese,
              giorno,
              static_cast<int>(resto / 3600),
              static_cast<int>(resto / 60 % 60),
              static_cast<int>(resto % 60)};
}

// The local date of instant `s`, or nothing for years a date folder cannot
// sensibly name (before 1 or after 9999).
std::optional<Data> data_da_istante(std::int64_t s) {
  // Well beyond both ends, whatever the time zone; keeps the arithmetic safe.
  constexpr std::int64_t PRIMO = -62135596800 - 2 * 86400;   // 0001-01-01 less two days
  constexpr std::int64_t ULTIMO = 253402300799 + 2 * 86400;  // 9999-12-31 plus two days
  if (s < PRIMO || s > ULTIMO) return std::nullopt;
  std::optional<Data> d = data_locale(static_cast<std::time_t>(s));
  if (!d) d = data_senza_fuso(s);
  if (d->anno < 1 || d->anno > 9999) return std::nullopt;
  return d;
}

// The date of member `chiave`'s timestamp; `istante` is set to that instant.
std::optional<Data> data_da_membro(const json& radice, const char* chiave,
                                   std::optional<std::int64_t>& istante) {
  const auto membro = radice.find(chiave);
  if (membro == radice.end() || !membro->is_object()) return std::nullopt;
  const auto ts = membro->find("timestamp");
  if (ts == membro->end()) return std::nullopt;
  const auto s = secondi(*ts);
  if (!s || *s == 0) return std::nullopt;
  std::optional<Data> d = data_da_istante(*s);
  if (d) istante = *s;
  return d;
}

std::optional<Posizione> posizione_da_membro(const json& radice, const char* chiave) {
  const auto membro = radice.find(chiave);
  if (membro == radice.end() || !membro->is_object()) return std::nullopt;
  const auto lat = membro->find("latitude");
  const auto lon = membro->find("longitude");
  if (lat == membro->end() || lon == membro->end()) return std::nullopt;
  // Text, booleans and null are not numbers, however they read.
  if (!lat->is_number() || !lon->is_number()) return std::nullopt;
  const Posizione p{lat->get<double>(), lon->get<double>()};
  if (!coordinate_valide(p.lat, p.lon)) return std::nullopt;
  return p;
}

std::optional<std::string> leggi_tutto(const fs::path& percorso) {
  // Non-blocking so that a pipe or a device named like a sidecar cannot stall
  // the run; a folder fails at its first read.
  const Fd fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string testo;
  if (kivora::leggi_tutto(fd.get(), testo, DIMENSIONE_MASSIMA) != 0) return std::nullopt;
  return testo;
}

}  // namespace

namespace {

// Keeps, from the JSON library's parse events, the members of the root
// that give a date or a place and, inside them, the values the reader uses,
// as a small document of their own; nothing else is built. The events come
// from the same lexer and grammar that build the whole document, so the kept
// part reads as it would there: the same refusals, the same types of numbers,
// a later member of the same name replacing an earlier one.
class MembriSidecar final : public nlohmann::json_sax<json> {
 public:
  json radice = json::object();

  bool null() override { return valore(nullptr); }
  bool boolean(bool b) override { return valore(b); }
  bool number_integer(number_integer_t n) override { return valore(n); }
  bool number_unsigned(number_unsigned_t n) override { return valore(n); }
  bool number_float(number_float_t n, const string_t&) override { return valore(n); }
  bool string(string_t& s) override { return valore(s); }
  bool binary(binary_t&) override { return valore(nullptr); }

  bool start_object(std::size_t) override {
    if (livello_ == 1 && atteso_ != nullptr) {
      *atteso_ = json::object();
      membro_ = atteso_;
    }
    atteso_ = nullptr;
    valore_ = nullptr;
    ++livello_;
    return true;
  }
  bool end_object() override {
    if (--livello_ == 1) membro_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (livello_ == 0) return false;  // a root that is not an object gives nothing
    atteso_ = nullptr;
    valore_ = nullptr;
    ++livello_;
    return true;
  }
  bool end_array() override {
    --livello_;
    return true;
  }

  bool key(string_t& k) override {
    // A kept member starts as null and replaces one of the same name. It
    // becomes an object or a scalar as its value comes; an array, or an
    // array or object inside a member, leaves it null, which gives neither a
    // date nor a place, as in the whole document.
    if (livello_ == 1 && (k == "photoTakenTime" || k == "creationTime" || k == "geoData" ||
                          k == "geoDataExif" || k == "trashed")) {
      atteso_ = &(radice[k] = nullptr);
    } else if (livello_ == 2 && membro_ != nullptr &&
               (k == "timestamp" || k == "latitude" || k == "longitude")) {
      valore_ = &((*membro_)[k] = nullptr);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // After any scalar: kept where the reader uses it, and the member it was
  // the value of is done.
  template <typename T>
  bool valore(T&& v) {
    if (livello_ == 2 && valore_ != nullptr) *valore_ = std::forward<T>(v);
    if (livello_ == 1 && atteso_ != nullptr) *atteso_ = std::forward<T>(v);
    atteso_ = nullptr;
    valore_ = nullptr;
    return livello_ > 0;  // a root that is not an object gives nothing
  }

  std::size_t livello_ = 0;  // containers open
  json* atteso_ = nullptr;   // the kept root member whose value comes next
  json* membro_ = nullptr;   // the kept root member being read, an object
  json* valore_ = nullptr;   // the kept value inside it that comes next
};

// The date and place a sidecar's root object gives.
Lettura leggi_radice(const json& radice) {
  Lettura r;
  for (const char* chiave : {"photoTakenTime", "creationTime"}) {
    if ((r.data = data_da_membro(radice, chiave, r.istante))) break;
  }
  for (const char* chiave : {"geoData", "geoDataExif"}) {
    if ((r.gps = posizione_da_membro(radice, chiave))) break;
  }
  const auto cestinato = radice.find("trashed");
  r.cestinato = cestinato != radice.end() && cestinato->is_boolean() && cestinato->get<bool>();
  return r;
}

// The text the JSON library is to parse for sidecar `testo`, or nothing when
// the sidecar is refused before parsing; `riletto` holds the text when the
// tolerant pre-pass had to change it.
std::optional<std::string_view> testo_da_analizzare(std::string_view testo,
                                                    std::optional<std::string>& riletto) {
  if (testo.size() > DIMENSIONE_MASSIMA) return std::nullopt;
  // The parser would skip a byte-order mark; a sidecar that starts with one
  // is not plain UTF-8 JSON and is read as nothing.
  if (testo.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!utf8_valido(testo) || profondita(testo) > PROFONDITA_MASSIMA) return std::nullopt;
  riletto = json_leggibile(testo);
  return riletto ? std::string_view(*riletto) : testo;
}

}  // namespace

Lettura leggi_json_testo(std::string_view testo) {
  try {
    std::optional<std::string> riletto;
    const auto json_testo = testo_da_analizzare(testo, riletto);
    if (!json_testo) return {};
    MembriSidecar l;
    if (!json::sax_parse(*json_testo, &l)) return {};
    return leggi_radice(l.radice);
  } catch (const std::exception&) {
    // Only memory can run out here.
  }
  return {};
}

namespace interno {

Lettura _leggi_json_documento(std::string_view testo) {
  Lettura r;
  try {
    std::optional<std::string> riletto;
    const auto json_testo = testo_da_analizzare(testo, riletto);
    if (!json_testo) return r;
    const json radice = json::parse(*json_testo, nullptr, /*allow_exceptions=*/false);
    if (radice.is_discarded() || !radice.is_object()) return r;
    r = leggi_radice(radice);
  } catch (const std::exception&) {
    // What was found before the failure stands.
  }
  return r;
}

}  // namespace interno

Lettura leggi_json(const fs::path& percorso) {
  try {
    const auto testo = leggi_tutto(percorso);
    if (testo) return leggi_json_testo(*testo);
  } catch (const std::exception&) {
    // Only memory can run out here.
  }
  return {};
}

Lettura IndiceJson::leggi(const fs::path& percorso) const {
  if (_archivi != nullptr && _archivi->contiene(percorso.native())) {
    const auto it = _archivi->letture.find(percorso.native());
    return it == _archivi->letture.end() ? Lettura{} : it->second;
  }
  return leggi_json(percorso);
}

}  // namespace kivora
