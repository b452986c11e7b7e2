#include "kivora/contenitori.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "kivora/fd.hpp"
#include "lettori_interno.hpp"

namespace kivora {
namespace interno {
namespace {

// An open regular file read by offset; every read is bounded by the caller.
class Sorgente {
 public:
  explicit Sorgente(const fs::path& file) : nome_(file) {
    // O_NONBLOCK: a FIFO under a video's name must not hold the reader.
    fd_ = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) throw std::system_error(errno, std::generic_category(), file.string());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
    regolare_ = S_ISREG(st.st_mode);
    dimensione_ = regolare_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    fd_letto_ = fd_.get();
  }
  // `aperto`, which is `file` already open, read as it is: not closed here.
  Sorgente(const FileAperto& aperto, const fs::path& file)
      : nome_(file), fd_letto_(aperto.fd), regolare_(true), dimensione_(aperto.dimensione) {}

  bool regolare() const { return regolare_; }
  std::uint64_t dimensione() const { return dimensione_; }

  // Up to `n` bytes at `pos`; fewer only where the file ends.
  std::vector<std::uint8_t> leggi(std::uint64_t pos, std::size_t n) const {
    std::vector<std::uint8_t> r;
    if (pos >= dimensione_) return r;
    r.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, dimensione_ - pos)));
    std::size_t letti = 0;
    while (letti < r.size()) {
      const ssize_t k =
          ::pread(fd_letto_, r.data() + letti, r.size() - letti, static_cast<off_t>(pos + letti));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw std::system_error(errno, std::generic_category(), nome_.string());
      if (k == 0) break;
      letti += static_cast<std::size_t>(k);
    }
    r.resize(letti);
    return r;
  }

 private:
  fs::path nome_;
  Fd fd_;              // its own descriptor, when it opened the file itself
  int fd_letto_ = -1;  // the descriptor read
  bool regolare_ = false;
  std::uint64_t dimensione_ = 0;
};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

bool uguali(const std::uint8_t* p, std::string_view s) {
  return std::memcmp(p, s.data(), s.size()) == 0;
}

// The instant `secondi` seconds after 1970 UTC as a local date, taken only when
// later than 1990-01-01 like a movie header's time: earlier ones are unset
// clocks.
std::optional<Data> data_istante(std::int64_t secondi) {
  constexpr std::int64_t MINIMO = 631'152'000;
  if (secondi <= MINIMO || secondi > std::numeric_limits<std::time_t>::max()) return std::nullopt;
  const auto d = data_locale(static_cast<std::time_t>(secondi));
  if (!d || d->anno > 9999) return std::nullopt;
  return d;
}

// What an instant gives: its local date, with the instant kept so that the
// run can show it in the clock of the place the file was taken.
Lettura lettura_istante(std::int64_t secondi) {
  Lettura l;
  l.data = data_istante(secondi);
  if (l.data) l.istante = secondi;
  return l;
}

// A date written as a wall clock: no instant to show elsewhere.
Lettura lettura_orologio(std::optional<Data> d) {
  Lettura l;
  l.data = d;
  return l;
}

// ---- Matroska / WebM --------------------------------------------------------

constexpr std::uint32_t EBML = 0x1A45DFA3;
constexpr std::uint32_t SEGMENTO = 0x18538067;
constexpr std::uint32_t INFO = 0x1549A966;
constexpr std::uint32_t INDICE = 0x114D9B74;    // SeekHead
constexpr std::uint32_t VOCE_INDICE = 0x4DBB;   // Seek
constexpr std::uint32_t ID_INDICE = 0x53AB;     // SeekID
constexpr std::uint32_t POS_INDICE = 0x53AC;    // SeekPosition
constexpr std::uint32_t GRAPPOLO = 0x1F43B675;  // Cluster
constexpr std::uint32_t DATA_UTC = 0x4461;
// Nanoseconds of DateUTC count from 2001-01-01 00:00:00 UTC.
constexpr std::int64_t EPOCA_MATROSKA = 978'307'200;
// The most of a header element read into memory, and of top-level elements
// hopped over before giving up.
constexpr std::size_t ELEMENTO_MASSIMO = 1 << 20;
constexpr int SALTI_MASSIMI = 64;

struct Elemento {
  std::uint32_t id = 0;
  std::uint64_t dimensione = 0;
  bool ignota = false;  // "unknown size": runs to the end of its parent
  std::size_t testa = 0;
};

// The element header at the start of `p` (`n` bytes); nothing when it is not
// a well-formed one.
std::optional<Elemento> elemento(const std::uint8_t* p, std::size_t n) {
  if (n < 2 || p[0] == 0) return std::nullopt;
  const std::size_t lung_id = static_cast<std::size_t>(std::countl_zero(p[0])) + 1;
  if (lung_id > 4 || lung_id >= n) return std::nullopt;
  Elemento e;
  for (std::size_t i = 0; i < lung_id; ++i) e.id = e.id << 8 | p[i];
  const std::uint8_t primo = p[lung_id];
  if (primo == 0) return std::nullopt;
  const std::size_t lung_dim = static_cast<std::size_t>(std::countl_zero(primo)) + 1;
  if (lung_id + lung_dim > n) return std::nullopt;
  std::uint64_t v = primo & (0xFFu >> lung_dim);
  bool tutti_uno = v == (0xFFu >> lung_dim);
  for (std::size_t i = 1; i < lung_dim; ++i) {
    v = v << 8 | p[lung_id + i];
    tutti_uno = tutti_uno && p[lung_id + i] == 0xFF;
  }
  e.dimensione = v;
  e.ignota = tutti_uno;
  e.testa = lung_id + lung_dim;
  return e;
}

// The children of a buffer's range, each with the range of its data; stops at
// the first that does not fit.
template <typename F>
void figli_ebml(const std::vector<std::uint8_t>& b, std::size_t inizio, std::size_t fine, F&& f) {
  std::size_t p = inizio;
  while (p < fine) {
    const auto e = elemento(b.data() + p, fine - p);
    if (!e || e->ignota || e->dimensione > fine - p - e->testa) return;
    const std::size_t dati = p + e->testa;
    f(e->id, dati, dati + static_cast<std::size_t>(e->dimensione));
    p = dati + static_cast<std::size_t>(e->dimensione);
  }
}

std::uint64_t intero_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

Lettura data_info(const std::vector<std::uint8_t>& b) {
  Lettura r;
  figli_ebml(b, 0, b.size(), [&](std::uint32_t id, std::size_t da, std::size_t a) {
    if (id != DATA_UTC || a - da != 8) return;
    const auto ns = static_cast<std::int64_t>(intero_be(b.data() + da, 8));
    std::int64_t s = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) --s;
    r = lettura_istante(s + EPOCA_MATROSKA);
  });
  return r;
}

Lettura leggi_matroska(const Sorgente& f) {
  auto testa = f.leggi(0, 16);
  auto e = elemento(testa.data(), testa.size());
  if (!e || e->id != EBML || e->ignota) return {};
  std::uint64_t pos = e->testa + e->dimensione;
  testa = f.leggi(pos, 16);
  e = elemento(testa.data(), testa.size());
  if (!e || e->id != SEGMENTO) return {};
  const std::uint64_t segmento = pos + e->testa;
  if (segmento >= f.dimensione()) return {};
  const std::uint64_t fine = e->ignota || e->dimensione > f.dimensione() - segmento
                                 ? f.dimensione()
                                 : segmento + e->dimensione;

  // The segment's top-level elements, hopped over by their sizes; Info
  // usually comes first, and an index before it says where it is if not.
  const auto leggi_info = [&](std::uint64_t dove, const Elemento& el) {
    return data_info(f.leggi(dove + el.testa,
                             static_cast<std::size_t>(std::min<std::uint64_t>(
                                 el.ignota ? ELEMENTO_MASSIMO : el.dimensione, ELEMENTO_MASSIMO))));
  };
  std::optional<std::uint64_t> dall_indice;
  pos = segmento;
  for (int salti = 0; salti < SALTI_MASSIMI && pos < fine; ++salti) {
    testa = f.leggi(pos, 16);
    e = elemento(testa.data(), testa.size());
    if (!e) break;
    if (e->id == INFO) return leggi_info(pos, *e);
    if (e->id == INDICE && !e->ignota && e->dimensione <= ELEMENTO_MASSIMO && !dall_indice) {
      const auto b = f.leggi(pos + e->testa, static_cast<std::size_t>(e->dimensione));
      figli_ebml(b, 0, b.size(), [&](std::uint32_t id, std::size_t da, std::size_t a) {
        if (id != VOCE_INDICE) return;
        bool info = false;
        std::optional<std::uint64_t> dove;
        figli_ebml(b, da, a, [&](std::uint32_t id2, std::size_t da2, std::size_t a2) {
          if (id2 == ID_INDICE && a2 - da2 == 4) info = intero_be(b.data() + da2, 4) == INFO;
          if (id2 == POS_INDICE && a2 - da2 >= 1 && a2 - da2 <= 8) {
            dove = intero_be(b.data() + da2, a2 - da2);
          }
        });
        if (info && dove && !dall_indice && *dove < fine - segmento) dall_indice = segmento + *dove;
      });
    }
    if (e->id == GRAPPOLO || e->ignota || e->testa > fine - pos ||
        e->dimensione > fine - pos - e->testa) {
      break;
    }
    pos += e->testa + e->dimensione;
  }
  if (dall_indice) {
    testa = f.leggi(*dall_indice, 16);
    e = elemento(testa.data(), testa.size());
    if (e && e->id == INFO) return leggi_info(*dall_indice, *e);
  }
  return {};
}

// ---- AVI ----------------------------------------------------------------------

constexpr int PEZZI_MASSIMI = 256;
constexpr std::size_t TESTO_IDIT_MASSIMO = 64;

// The month of an English three-letter name, 0 for none.
int mese_inglese(std::string_view s) {
  static constexpr std::array<std::string_view, 12> NOMI = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string basso = minuscolo(s);
  for (std::size_t i = 0; i < NOMI.size(); ++i) {
    if (basso == NOMI[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::optional<int> numero(std::string_view s, std::size_t minimo, std::size_t massimo) {
  if (s.size() < minimo || s.size() > massimo) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<Data> _data_idit(std::string_view testo) {
  // Writers pad with NULs, spaces and a line end, in any mix.
  constexpr std::string_view VUOTI{" \t\r\n\v\f\0", 7};
  const auto primo = testo.find_first_not_of(VUOTI);
  if (primo == std::string_view::npos) return std::nullopt;
  testo = testo.substr(primo, testo.find_last_not_of(VUOTI) - primo + 1);
  if (testo.size() >= 19 && testo[0] >= '0' && testo[0] <= '9') {
    // "2005:08:17 11:42:43", also with "-" or "/" in the date.
    const char sep = testo[4];
    if (sep != ':' && sep != '-' && sep != '/') return std::nullopt;
    return _data_testo(testo.substr(0, 19), sep, ' ');
  }
  // The C library's form: "Wed Aug 17 11:42:43 2005".
  std::vector<std::string_view> parti;
  for (std::size_t p = 0; p < testo.size();) {
    const auto da = testo.find_first_not_of(" \t", p);
    if (da == std::string_view::npos) break;
    auto a = testo.find_first_of(" \t", da);
    if (a == std::string_view::npos) a = testo.size();
    parti.push_back(testo.substr(da, a - da));
    p = a;
  }
  if (parti.size() != 5) return std::nullopt;
  const int mese = mese_inglese(parti[1]);
  const auto giorno = numero(parti[2], 1, 2);
  const auto anno = numero(parti[4], 4, 4);
  const std::string_view ora = parti[3];
  if (mese == 0 || !giorno || !anno || ora.size() < 5) return std::nullopt;
  const std::string data_ora = std::to_string(*anno) + ":" + std::to_string(mese) + ":" +
                               std::to_string(*giorno) + " " + std::string(ora);
  return _data_testo(data_ora, ':', ' ');
}

namespace {

std::optional<Data> idit_in(const std::vector<std::uint8_t>& b) {
  for (std::size_t p = 0; p < b.size() && b.size() - p >= 8;) {
    const std::uint32_t n = le32(b.data() + p + 4);
    if (uguali(b.data() + p, "IDIT")) {
      const std::size_t quanti = std::min<std::size_t>({n, b.size() - p - 8, TESTO_IDIT_MASSIMO});
      return _data_idit({reinterpret_cast<const char*>(b.data() + p + 8), quanti});
    }
    const std::uint64_t passo = std::uint64_t{8} + n + (n & 1);
    if (passo > b.size() - p) break;
    p += static_cast<std::size_t>(passo);
  }
  return std::nullopt;
}

Lettura leggi_avi(const Sorgente& f) {
  const auto testa = f.leggi(0, 12);
  if (testa.size() < 12 || !uguali(testa.data(), "RIFF") || !uguali(testa.data() + 8, "AVI ")) {
    return {};
  }
  const std::uint64_t fine =
      std::min<std::uint64_t>(f.dimensione(), 8 + std::uint64_t{le32(testa.data() + 4)});
  std::uint64_t pos = 12;
  for (int pezzi = 0; pezzi < PEZZI_MASSIMI && pos + 8 <= fine; ++pezzi) {
    const auto p = f.leggi(pos, 12);
    if (p.size() < 8) break;
    const std::uint32_t n = le32(p.data() + 4);
    if (uguali(p.data(), "IDIT")) {
      const auto t = f.leggi(pos + 8, std::min<std::size_t>(n, TESTO_IDIT_MASSIMO));
      return lettura_orologio(_data_idit({reinterpret_cast<const char*>(t.data()), t.size()}));
    }
    if (uguali(p.data(), "LIST") && n >= 4 && p.size() == 12 && uguali(p.data() + 8, "hdrl")) {
      // The header list is small: stream headers and formats, then the date.
      const auto lista = f.leggi(pos + 12, std::min<std::size_t>(n - 4, ELEMENTO_MASSIMO));
      if (const auto d = idit_in(lista)) return lettura_orologio(d);
    }
    pos += std::uint64_t{8} + n + (n & 1);
  }
  return {};
}

// ---- ASF (WMV) ----------------------------------------------------------------

constexpr std::string_view GUID_INTESTAZIONE{
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16};
constexpr std::string_view GUID_PROPRIETA{
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16};
// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01, both UTC.
constexpr std::int64_t EPOCA_FILETIME = 11'644'473'600;
constexpr int OGGETTI_MASSIMI = 1024;

Lettura leggi_asf(const Sorgente& f) {
  const auto testa = f.leggi(0, 30);
  if (testa.size() < 30 || !uguali(testa.data(), GUID_INTESTAZIONE)) return {};
  const std::uint64_t misura = le64(testa.data() + 16);
  const std::uint64_t fine = std::min(misura, f.dimensione());
  const std::uint32_t quanti = le32(testa.data() + 24);
  std::uint64_t pos = 30;
  for (std::uint32_t i = 0; i < quanti && i < OGGETTI_MASSIMI && pos < fine && fine - pos >= 24;
       ++i) {
    const auto o = f.leggi(pos, 24);
    if (o.size() < 24) break;
    const std::uint64_t n = le64(o.data() + 16);
    if (n < 24 || n > fine - pos) break;
    if (uguali(o.data(), GUID_PROPRIETA)) {
      // The object's GUID and size, the file's GUID and size, then the date.
      if (n < 56) break;
      const auto c = f.leggi(pos + 48, 8);
      if (c.size() < 8) break;
      const std::uint64_t cento_ns = le64(c.data());
      const auto s = static_cast<std::int64_t>(cento_ns / 10'000'000) - EPOCA_FILETIME;
      return lettura_istante(s);
    }
    pos += n;
  }
  return {};
}

// ---- MPEG transport streams (AVCHD) -------------------------------------------

// The recording time sits in the video's first SEI message, a few packets in:
// user data marked by this UUID and "MDPM", then tagged 4-byte values.
constexpr std::string_view UUID_MDPM{
    "\x17\xEE\x8C\x60\xF8\x4D\x11\xD9\x8C\xD6\x08\x00\x20\x0C\x9A\x66MDPM", 20};
constexpr std::size_t LETTURA_FLUSSO = 4 << 20;   // the most of a stream read
constexpr std::size_t PACCHETTI_PER_PEZZO = 348;  // read at a time
constexpr std::size_t PER_PID_MASSIMO = 1 << 20;
constexpr std::size_t PID_MASSIMI = 16;

// Packet length and the offset of the sync byte in each: 188 bytes as
// broadcast, 192 with the 4-byte time stamp that Blu-ray and AVCHD add.
std::optional<std::pair<std::size_t, std::size_t>> pacchetti(const std::vector<std::uint8_t>& b) {
  for (const auto& [lung, sync] : {std::pair<std::size_t, std::size_t>{188, 0}, {192, 4}}) {
    if (b.size() < sync + lung + 1) continue;
    bool ok = true;
    for (std::size_t p = sync; p < b.size() && p < sync + 3 * lung; p += lung)
      ok = ok && b[p] == 0x47;
    if (ok) return std::pair{lung, sync};
  }
  return std::nullopt;
}

std::optional<int> bcd(std::uint8_t b) {
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
  return (b >> 4) * 10 + (b & 0x0F);
}

}  // namespace

std::optional<std::optional<Data>> _data_mdpm(std::span<const std::uint8_t> dopo) {
  // The bytes after the UUID and "MDPM" as the NAL unit holds them: a 0x03
  // after two zero bytes was inserted by the encoder and is not data.
  std::vector<std::uint8_t> v;
  std::size_t zeri = 0;
  std::size_t serve = 1;
  for (std::size_t i = 0; i < dopo.size() && v.size() < serve; ++i) {
    const std::uint8_t c = dopo[i];
    if (zeri >= 2 && c == 0x03) {
      zeri = 0;
      continue;
    }
    zeri = c == 0 ? zeri + 1 : 0;
    v.push_back(c);
    if (v.size() == 1) serve = 1 + 5 * std::size_t{v[0]};
  }
  if (v.size() < serve) return std::nullopt;       // not all there yet
  std::optional<std::array<int, 3>> giorno_prima;  // year, month from tag 0x18
  std::optional<std::array<int, 4>> ora;           // day, hour, minute, second from 0x19
  for (std::size_t i = 1; i + 5 <= v.size(); i += 5) {
    const std::uint8_t* q = v.data() + i + 1;
    if (v[i] == 0x18) {
      // A time-zone byte, then the year in two BCD bytes and the month.
      const auto a1 = bcd(q[1]), a2 = bcd(q[2]), m = bcd(q[3]);
      if (a1 && a2 && m) giorno_prima = std::array<int, 3>{*a1 * 100 + *a2, *m, 0};
    } else if (v[i] == 0x19) {
      const auto g = bcd(q[0]), h = bcd(q[1]), mi = bcd(q[2]), s = bcd(q[3]);
      if (g && h && mi && s) ora = std::array<int, 4>{*g, *h, *mi, *s};
    }
  }
  if (!giorno_prima || !ora) return std::optional<Data>();
  // The camera's clock as it reads, like an EXIF date: its zone is not used.
  const Data d{(*giorno_prima)[0], (*giorno_prima)[1], (*ora)[0], (*ora)[1], (*ora)[2], (*ora)[3]};
  if (d.anno < 1 || !data_valida(d)) return std::optional<Data>();
  return std::optional<Data>(d);
}

namespace {

Lettura leggi_flusso_mpeg(const Sorgente& f) {
  const auto forma = pacchetti(f.leggi(0, 3 * 192 + 8));
  if (!forma) return {};
  const auto [lung, sync] = *forma;
  // Each stream's payload joined in order: the SEI may cross packets.
  std::map<std::uint16_t, std::vector<std::uint8_t>> flussi;
  std::map<std::uint16_t, std::size_t> trovato;  // where the mark ends, by stream
  const auto prova = [&](std::uint16_t pid, bool fine) -> std::optional<Lettura> {
    const auto it = trovato.find(pid);
    if (it == trovato.end()) return std::nullopt;
    const auto& b = flussi[pid];
    const auto r = _data_mdpm(std::span<const std::uint8_t>(b).subspan(it->second));
    if (r) return lettura_orologio(*r);
    if (fine) return Lettura{};
    return std::nullopt;
  };
  const std::size_t pezzo_intero = lung * PACCHETTI_PER_PEZZO;
  std::vector<std::uint8_t> pezzo = f.leggi(0, pezzo_intero);
  for (std::uint64_t base = 0; base < LETTURA_FLUSSO && pezzo.size() >= lung;) {
    for (std::size_t p = 0; p + lung <= pezzo.size(); p += lung) {
      const std::uint8_t* t = pezzo.data() + p + sync;
      if (t[0] != 0x47) continue;  // out of step: passed over
      const auto pid = static_cast<std::uint16_t>((t[1] & 0x1F) << 8 | t[2]);
      const std::uint8_t adatt = (t[3] >> 4) & 3;
      std::size_t da = 4;
      if (adatt & 2) da += 1 + std::size_t{t[4]};
      const std::size_t utile = lung - sync;
      if (!(adatt & 1) || da >= utile || pid == 0 || pid == 0x1FFF) continue;
      auto it = flussi.find(pid);
      if (it == flussi.end()) {
        if (flussi.size() >= PID_MASSIMI) continue;
        it = flussi.emplace(pid, std::vector<std::uint8_t>()).first;
      }
      auto& b = it->second;
      if (b.size() >= PER_PID_MASSIMO) continue;
      const std::size_t prima = b.size();
      b.insert(b.end(), t + da, t + utile);
      if (!trovato.contains(pid)) {
        const std::size_t cerca = prima >= UUID_MDPM.size() ? prima - UUID_MDPM.size() + 1 : 0;
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        const auto k = s.find(UUID_MDPM, cerca);
        if (k != std::string_view::npos) trovato[pid] = k + UUID_MDPM.size();
      }
      if (auto r = prova(pid, false)) return *r;
    }
    base += pezzo.size() - pezzo.size() % lung;
    pezzo = f.leggi(base, pezzo_intero);
  }
  for (const auto& [pid, _] : trovato) {
    if (auto r = prova(pid, true)) return *r;
  }
  return {};
}

std::optional<Contenitore> riconosci(const std::vector<std::uint8_t>& b) {
  if (b.size() >= 4 && intero_be(b.data(), 4) == EBML) return Contenitore::matroska;
  if (b.size() >= 12 && uguali(b.data(), "RIFF") && uguali(b.data() + 8, "AVI ")) {
    return Contenitore::avi;
  }
  if (b.size() >= 16 && uguali(b.data(), GUID_INTESTAZIONE)) return Contenitore::asf;
  if (pacchetti(b)) return Contenitore::flusso_mpeg;
  return std::nullopt;
}

Lettura leggi_come(const Sorgente& f, Contenitore come) {
  switch (come) {
    case Contenitore::matroska:
      return leggi_matroska(f);
    case Contenitore::avi:
      return leggi_avi(f);
    case Contenitore::asf:
      return leggi_asf(f);
    case Contenitore::flusso_mpeg:
      return leggi_flusso_mpeg(f);
  }
  return {};
}

}  // namespace
}  // namespace interno

std::optional<Contenitore> contenitore_di(const fs::path& file) {
  try {
    const interno::Sorgente f(file);
    if (!f.regolare()) return std::nullopt;
    return interno::riconosci(f.leggi(0, 3 * 192 + 8));
  } catch (...) {
    return std::nullopt;
  }
}

Lettura leggi_contenitore(const fs::path& file) {
  try {
    const interno::Sorgente f(file);
    if (!f.regolare()) return {};
    const auto come = interno::riconosci(f.leggi(0, 3 * 192 + 8));
    return come ? interno::leggi_come(f, *come) : Lettura{};
  } catch (...) {
    return {};
  }
}

Lettura leggi_contenitore(const FileAperto& aperto, const fs::path& file) {
  try {
    const interno::Sorgente f(aperto, file);
    const auto come = interno::riconosci(f.leggi(0, 3 * 192 + 8));
    return come ? interno::leggi_come(f, *come) : Lettura{};
  } catch (...) {
    return {};
  }
}

Lettura leggi_contenitore(const fs::path& file, Contenitore come) {
  try {
    const interno::Sorgente f(file);
    if (!f.regolare()) return {};
    return interno::leggi_come(f, come);
  } catch (...) {
    return {};
  }
}

}  // namespace kivora
