#include "kivora/video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "kivora/fd.hpp"
#include "lettori_interno.hpp"

namespace kivora {
namespace interno {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t be64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}

// A field of `larghezza` bytes at `pos` that must lie before `limite`; the
// test is written so that no sum can wrap.
const std::uint8_t* campo(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t limite,
                          std::size_t larghezza) {
  if (limite > buf.size() || pos > limite || limite - pos < larghezza) {
    throw std::out_of_range("field beyond its atom");
  }
  return buf.data() + pos;
}

// `n` bytes as UTF-8 text, invalid sequences dropped.
std::string utf8(const std::uint8_t* p, std::size_t n) {
  std::string r;
  r.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    std::size_t lung = 0;
    std::uint32_t minimo = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      lung = 2, minimo = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      lung = 3, minimo = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      lung = 4, minimo = 0x10000, cp = c & 0x07;
    } else {
      ++i;
      continue;
    }
    bool buona = i + lung <= n;
    for (std::size_t k = 1; buona && k < lung; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) buona = false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (buona && (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) buona = false;
    if (!buona) {
      ++i;
      continue;
    }
    r.append(reinterpret_cast<const char*>(p + i), lung);
    i += lung;
  }
  return r;
}

std::string testo(std::span<const std::uint8_t> buf, std::size_t da, std::size_t a) {
  if (a > buf.size() || da >= a) return {};
  return utf8(buf.data() + da, a - da);
}

// A signed decimal number ("+41.9028") at the start of `s`; moves `pos` past it.
std::optional<double> decimale(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const bool negativo = s[pos] == '-';
  const std::size_t inizio = pos + 1;
  std::size_t p = inizio;
  auto cifre = [&] {
    const std::size_t da = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    return p > da;
  };
  if (!cifre()) return std::nullopt;
  if (p + 1 < s.size() && s[p] == '.' && s[p + 1] >= '0' && s[p + 1] <= '9') {
    ++p;
    cifre();
  }
  double valore = 0;
  const auto [fine, errore] = std::from_chars(s.data() + inizio, s.data() + p, valore);
  if (errore != std::errc() || fine != s.data() + p) return std::nullopt;
  pos = p;
  return negativo ? -valore : valore;
}

// The instant `secondi` after 1904 as a local date; throws when the platform
// cannot express it.
Data data_film(std::uint64_t secondi) {
  const std::uint64_t dal_1970 = secondi - EPOCA_QUICKTIME;
  if (dal_1970 > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
    throw std::out_of_range("movie time out of range");
  }
  const auto d = data_locale(static_cast<std::time_t>(dal_1970));
  if (!d || d->anno > 9999) throw std::out_of_range("movie time out of range");
  return *d;
}

// Reads up to `n` bytes at `pos`; fewer only at the end of the file.
std::size_t leggi_a(int fd, std::uint8_t* dest, std::size_t n, std::uint64_t pos,
                    const fs::path& file) {
  std::size_t letti = 0;
  while (letti < n) {
    const ssize_t r = ::pread(fd, dest + letti, n - letti, static_cast<off_t>(pos + letti));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (r == 0) break;
    letti += static_cast<std::size_t>(r);
  }
  return letti;
}

}  // namespace

Atomi::Atomi(std::span<const std::uint8_t> buf, std::size_t inizio, std::size_t fine)
    : buf_(buf), fine_(std::min(fine, buf.size())) {
  inizio_ = std::min(inizio, fine_);
}

Atomi::iterator::iterator(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t fine)
    : buf_(buf), pos_(pos), fine_(fine), finito_(false) {
  avanza();
}

void Atomi::iterator::avanza() {
  if (finito_) return;
  // The range is checked as "bytes left" so that a 64-bit size near 2^64
  // cannot wrap an offset back into the buffer.
  if (pos_ > fine_ || fine_ - pos_ < 8) {
    finito_ = true;
    return;
  }
  const std::size_t resto = fine_ - pos_;
  const std::uint8_t* p = buf_.data() + pos_;
  std::uint64_t dimensione = be32(p);
  std::uint64_t testa = 8;
  if (dimensione == 1) {
    if (resto < 16) {
      finito_ = true;
      return;
    }
    dimensione = be64(p + 8);
    testa = 16;
  } else if (dimensione == 0) {
    dimensione = resto;
  }
  if (dimensione < testa || dimensione > resto) {
    finito_ = true;
    return;
  }
  attuale_ = {be32(p + 4), pos_ + static_cast<std::size_t>(testa),
              pos_ + static_cast<std::size_t>(dimensione)};
  pos_ += static_cast<std::size_t>(dimensione);
}

std::optional<std::vector<std::uint8_t>> _leggi_moov(const fs::path& file) {
  const Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat st {};
  if (::fstat(f.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), file.string());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return _leggi_moov(FileAperto{f.get(), static_cast<std::uint64_t>(st.st_size)}, file);
}

std::optional<std::vector<std::uint8_t>> _leggi_moov(const FileAperto& f, const fs::path& file) {
  const std::uint64_t dimensione = f.dimensione;
  std::uint64_t pos = 0;
  while (dimensione >= 8 && pos <= dimensione - 8) {
    std::uint8_t p[16];
    const std::size_t letti = leggi_a(f.fd, p, sizeof p, pos, file);
    if (letti < 8) return std::nullopt;
    std::uint64_t misura = be32(p);
    std::uint64_t testa = 8;
    if (misura == 1) {
      if (letti < 16) return std::nullopt;
      misura = be64(p + 8);
      testa = 16;
    } else if (misura == 0) {
      misura = dimensione - pos;
    }
    if (misura < testa) return std::nullopt;
    if (be32(p + 4) == tipo("moov")) {
      if (misura > MOOV_MASSIMO) return std::nullopt;
      // A moov that claims more than the file holds gives what is there.
      const std::uint64_t presenti = dimensione - pos - testa;
      std::vector<std::uint8_t> dati(static_cast<std::size_t>(std::min(misura - testa, presenti)));
      dati.resize(leggi_a(f.fd, dati.data(), dati.size(), pos + testa, file));
      return dati;
    }
    if (misura > dimensione - pos) break;  // runs past the end of the file
    pos += misura;
  }
  return std::nullopt;
}

Lettura _meta_apple(std::span<const std::uint8_t> buf, std::size_t inizio, std::size_t fine) {
  fine = std::min(fine, buf.size());
  inizio = std::min(inizio, fine);
  // Some writers put a version and flags word before the children, some do
  // not: a known child type at offset 4 tells which.
  std::size_t figli = std::min(inizio + 4, fine);
  if (fine - inizio >= 8) {
    const std::uint32_t t = be32(buf.data() + inizio + 4);
    if (t == tipo("hdlr") || t == tipo("keys") || t == tipo("ilst") || t == tipo("mhdr")) {
      figli = inizio;
    }
  }

  // What each key is, one byte per key: a moov may hold millions of keys and
  // values, and only two of them matter. Keys of every "keys" atom count, in
  // order; a value is matched to its key once all keys are known.
  enum Chiave : std::uint8_t { ALTRA, CREAZIONE, LUOGO };
  std::vector<std::uint8_t> chiavi;
  for (const Atomo& a : _atomi(buf, figli, fine)) {
    // A "keys" too short for its count holds no keys; the others still count.
    if (a.tipo != tipo("keys") || a.fine - a.dati < 8) continue;
    const std::uint32_t quante = be32(buf.data() + a.dati + 4);
    std::size_t p = a.dati + 8;
    for (std::uint32_t i = 0; i < quante; ++i) {
      if (a.fine - p < 8) break;
      const std::uint32_t lunghezza = be32(buf.data() + p);
      if (lunghezza < 8) break;
      const std::size_t fine_voce = lunghezza > a.fine - p ? a.fine : p + lunghezza;
      const std::string nome = testo(buf, p + 8, fine_voce);
      chiavi.push_back(nome == "com.apple.quicktime.creationdate"       ? CREAZIONE
                       : nome == "com.apple.quicktime.location.ISO6709" ? LUOGO
                                                                        : ALTRA);
      p = fine_voce;
    }
  }

  // For each of the two keys, the value of the highest key number that has
  // one; among values of one number, the last.
  struct Valore {
    std::uint32_t numero = 0;
    std::optional<std::string> valore;
  } valori[3];
  for (const Atomo& a : _atomi(buf, figli, fine)) {
    if (a.tipo != tipo("ilst")) continue;
    for (const Atomo& voce : _atomi(buf, a.dati, a.fine)) {
      if (voce.tipo == 0 || voce.tipo > chiavi.size()) continue;
      Valore& v = valori[chiavi[voce.tipo - 1]];
      for (const Atomo& d : _atomi(buf, voce.dati, voce.fine)) {
        if (d.tipo != tipo("data") || voce.tipo < v.numero) continue;
        v.numero = voce.tipo;
        v.valore = d.fine - d.dati > 8 ? testo(buf, d.dati + 8, d.fine) : std::string();
      }
    }
  }
  const std::optional<std::string>& creazione = valori[CREAZIONE].valore;
  const std::optional<std::string>& luogo = valori[LUOGO].valore;

  Lettura r;
  if (creazione && !creazione->empty()) {
    r.data = _data_testo(togli_spazi(*creazione).substr(0, 19), '-', 'T');
  }
  if (luogo) r.gps = _iso6709(*luogo);
  return r;
}

std::optional<Posizione> _iso6709(std::string_view s) {
  s = togli_spazi(s);
  std::size_t pos = 0;
  const auto lat = decimale(s, pos);
  if (!lat) return std::nullopt;
  const auto lon = decimale(s, pos);
  if (!lon || !coordinate_valide(*lat, *lon)) return std::nullopt;
  return Posizione{*lat, *lon};
}

}  // namespace interno

namespace {

Lettura leggi_moov(const std::optional<std::vector<std::uint8_t>>& moov);

}  // namespace

Lettura leggi_video(const fs::path& file) {
  try {
    return leggi_moov(interno::_leggi_moov(file));
  } catch (...) {
    return {};
  }
}

Lettura leggi_video(const FileAperto& aperto, const fs::path& file) {
  try {
    return leggi_moov(interno::_leggi_moov(aperto, file));
  } catch (...) {
    return {};
  }
}

namespace {

// The date and place in a "moov" atom's data, as `leggi_video` gives them.
Lettura leggi_moov(const std::optional<std::vector<std::uint8_t>>& moov) {
  using namespace interno;
  if (!moov || moov->empty()) return {};
  const std::span<const std::uint8_t> buf(*moov);

  std::optional<Data> data_apple;
  std::optional<Data> data_filmato;
  std::optional<Posizione> gps;
  std::optional<std::int64_t> istante;  // of `data_filmato`
  try {
    for (const Atomo& a : _atomi(buf, 0, buf.size())) {
      // A field beyond its atom or a date that cannot be expressed spoils
      // that atom only: its siblings often hold the Apple date and place.
      try {
        if (a.tipo == tipo("mvhd")) {
          const std::uint8_t versione = *campo(buf, a.dati, a.fine, 1);
          const std::uint64_t creazione = versione == 1 ? be64(campo(buf, a.dati + 4, a.fine, 8))
                                                        : be32(campo(buf, a.dati + 4, a.fine, 4));
          if (creazione > MINIMO_QUICKTIME) {
            data_filmato = data_film(creazione);
            istante = static_cast<std::int64_t>(creazione - EPOCA_QUICKTIME);
          }
        } else if (a.tipo == tipo("meta")) {
          const Lettura apple = _meta_apple(buf, a.dati, a.fine);
          if (!data_apple) data_apple = apple.data;
          if (!gps) gps = apple.gps;
        } else if (a.tipo == tipo("udta")) {
          for (const Atomo& c : _atomi(buf, a.dati, a.fine)) {
            if (c.tipo != TIPO_XYZ || c.fine - c.dati <= 4 || gps) continue;
            gps = _iso6709(testo(buf, c.dati + 4, c.fine));
          }
        }
      } catch (const std::out_of_range&) {
        // passed over
      }
    }
  } catch (...) {
    // Only memory can run out here: keep what was found before it.
  }
  // Apple's date is the wall clock where the clip was shot; the header's is an instant.
  if (data_apple) return {data_apple, gps, std::nullopt, std::nullopt};
  return {data_filmato, gps, data_filmato ? istante : std::nullopt, std::nullopt};
}

}  // namespace

}  // namespace kivora
