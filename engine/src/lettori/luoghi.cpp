/*
 * Turns a position into the folder name or the time zone of the nearest listed city. A list, plain
 * or zipped, passes from _apri through _carica and _aggiungi into parallel vectors, which _componi
 * then sorts into cells of one degree and equips with the unit vectors and spheres that _cerca
 * relies on, so no search may come before it. Lookups round the position to thousandths, ask the
 * memo, and search only on a miss. They write to the memo, the name cache and the pending load, so
 * threads sharing one object need a lock around it.
 */
#include "kivora/luoghi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <numbers>
#include <system_error>
#include <tuple>

#include "kivora/errori.hpp"
#include "kivora/fd.hpp"

namespace kivora {

// Must stay in strictly ascending order of code, since nome_paese finds a row by binary search. A
// row added or removed also changes the size written in the type.
constexpr std::array<Paese, 250> PAESI = {{
    {"AD", "Andorra"},
    {"AE", "United Arab Emirates"},
    {"AF", "Afghanistan"},
    {"AG", "Antigua and Barbuda"},
    {"AI", "Anguilla"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AO", "Angola"},
    {"AQ", "Antarctica"},
    {"AR", "Argentina"},
    {"AS", "American Samoa"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AW", "Aruba"},
    {"AX", "Aland Islands"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia and Herzegovina"},
    {"BB", "Barbados"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BF", "Burkina Faso"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BI", "Burundi"},
    {"BJ", "Benin"},
    {"BL", "Saint Barthelemy"},
    {"BM", "Bermuda"},
    {"BN", "Brunei"},
    {"BO", "Bolivia"},
    {"BQ", "Caribbean Netherlands"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BT", "Bhutan"},
    {"BV", "Bouvet Island"},
    {"BW", "Botswana"},
    {"BY", "Belarus"},
    {"BZ", "Belize"},
    {"CA", "Canada"},
    {"CC", "Cocos Islands"},
    {"CD", "DR Congo"},
    {"CF", "Central African Republic"},
    {"CG", "Congo"},
    {"CH", "Switzerland"},
    {"CI", "Ivory Coast"},
    {"CK", "Cook Islands"},
    {"CL", "Chile"},
    {"CM", "Cameroon"},
    {"CN", "China"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CU", "Cuba"},
    {"CV", "Cape Verde"},
    {"CW", "Curacao"},
    {"CX", "Christmas Island"},
    {"CY", "Cyprus"},
    {"CZ", "Czechia"},
    {"DE", "Germany"},
    {"DJ", "Djibouti"},
    {"DK", "Denmark"},
    {"DM", "Dominica"},
    {"DO", "Dominican Republic"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"EH", "Western Sahara"},
    {"ER", "Eritrea"},
    {"ES", "Spain"},
    {"ET", "Ethiopia"},
    {"FI", "Finland"},
    {"FJ", "Fiji"},
    {"FK", "Falkland Islands"},
    {"FM", "Micronesia"},
    {"FO", "Faroe Islands"},
    {"FR", "France"},
    {"GA", "Gabon"},
    {"GB", "United Kingdom"},
    {"GD", "Grenada"},
    {"GE", "Georgia"},
    {"GF", "French Guiana"},
    {"GG", "Guernsey"},
    {"GH", "Ghana"},
    {"GI", "Gibraltar"},
    {"GL", "Greenland"},
    {"GM", "Gambia"},
    {"GN", "Guinea"},
    {"GP", "Guadeloupe"},
    {"GQ", "Equatorial Guinea"},
    {"GR", "Greece"},
    {"GS", "South Georgia"},
    {"GT", "Guatemala"},
    {"GU", "Guam"},
    {"GW", "Guinea-Bissau"},
    {"GY", "Guyana"},
    {"HK", "Hong Kong"},
    {"HM", "Heard and McDonald Islands"},
    {"HN", "Honduras"},
    {"HR", "Croatia"},
    {"HT", "Haiti"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IM", "Isle of Man"},
    {"IN", "India"},
    {"IO", "British Indian Ocean Territory"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JE", "Jersey"},
    {"JM", "Jamaica"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KG", "Kyrgyzstan"},
    {"KH", "Cambodia"},
    {"KI", "Kiribati"},
    {"KM", "Comoros"},
    {"KN", "Saint Kitts and Nevis"},
    {"KP", "North Korea"},
    {"KR", "South Korea"},
    {"KW", "Kuwait"},
    {"KY", "Cayman Islands"},
    {"KZ", "Kazakhstan"},
    {"LA", "Laos"},
    {"LB", "Lebanon"},
    {"LC", "Saint Lucia"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LR", "Liberia"},
    {"LS", "Lesotho"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"LY", "Libya"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MF", "Saint Martin"},
    {"MG", "Madagascar"},
    {"MH", "Marshall Islands"},
    {"MK", "North Macedonia"},
    {"ML", "Mali"},
    {"MM", "Myanmar"},
    {"MN", "Mongolia"},
    {"MO", "Macau"},
    {"MP", "Northern Mariana Islands"},
    {"MQ", "Martinique"},
    {"MR", "Mauritania"},
    {"MS", "Montserrat"},
    {"MT", "Malta"},
    {"MU", "Mauritius"},
    {"MV", "Maldives"},
    {"MW", "Malawi"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"MZ", "Mozambique"},
    {"NA", "Namibia"},
    {"NC", "New Caledonia"},
    {"NE", "Niger"},
    {"NF", "Norfolk Island"},
    {"NG", "Nigeria"},
    {"NI", "Nicaragua"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NR", "Nauru"},
    {"NU", "Niue"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PF", "French Polynesia"},
    {"PG", "Papua New Guinea"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PM", "Saint Pierre and Miquelon"},
    {"PN", "Pitcairn"},
    {"PR", "Puerto Rico"},
    {"PS", "Palestine"},
    {"PT", "Portugal"},
    {"PW", "Palau"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RE", "Reunion"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russia"},
    {"RW", "Rwanda"},
    {"SA", "Saudi Arabia"},
    {"SB", "Solomon Islands"},
    {"SC", "Seychelles"},
    {"SD", "Sudan"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SH", "Saint Helena"},
    {"SI", "Slovenia"},
    {"SJ", "Svalbard and Jan Mayen"},
    {"SK", "Slovakia"},
    {"SL", "Sierra Leone"},
    {"SM", "San Marino"},
    {"SN", "Senegal"},
    {"SO", "Somalia"},
    {"SR", "Suriname"},
    {"SS", "South Sudan"},
    {"ST", "Sao Tome and Principe"},
    {"SV", "El Salvador"},
    {"SX", "Sint Maarten"},
    {"SY", "Syria"},
    {"SZ", "Eswatini"},
    {"TC", "Turks and Caicos Islands"},
    {"TD", "Chad"},
    {"TF", "French Southern Territories"},
    {"TG", "Togo"},
    {"TH", "Thailand"},
    {"TJ", "Tajikistan"},
    {"TK", "Tokelau"},
    {"TL", "Timor-Leste"},
    {"TM", "Turkmenistan"},
    {"TN", "Tunisia"},
    {"TO", "Tonga"},
    {"TR", "Turkey"},
    {"TT", "Trinidad and Tobago"},
    {"TV", "Tuvalu"},
    {"TW", "Taiwan"},
    {"TZ", "Tanzania"},
    {"UA", "Ukraine"},
    {"UG", "Uganda"},
    {"UM", "US Minor Outlying Islands"},
    {"US", "United States"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VA", "Vatican City"},
    {"VC", "Saint Vincent and the Grenadines"},
    {"VE", "Venezuela"},
    {"VG", "British Virgin Islands"},
    {"VI", "US Virgin Islands"},
    {"VN", "Vietnam"},
    {"VU", "Vanuatu"},
    {"WF", "Wallis and Futuna"},
    {"WS", "Samoa"},
    {"XK", "Kosovo"},
    {"YE", "Yemen"},
    {"YT", "Mayotte"},
    {"ZA", "South Africa"},
    {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
}};

namespace {

// Radians in one degree: a factor for angles, not a count.
constexpr double GRADI = std::numbers::pi / 180.0;
// Twice the mean Earth radius of 6371 km. The diameter is what the haversine formula multiplies
// the arcsine by.
constexpr double DIAMETRO_KM = 12742;
// Slightly under the 111.19 km that one degree measures on a sphere of this diameter, so that
// block sizes computed by dividing by it come out a little too large and never too small.
constexpr double KM_PER_GRADO = 111.0;
// How near, as a share of the shorter side of a cell, the answer from the first 3 by 3 block must
// be to be final. On the equator that is 0.85 * 111 = 94.35 km; at 60 degrees of latitude, where a
// cell is 55.5 km wide, about 47 km.
constexpr double FATTORE_SOGLIA = 0.85;
// The grid has one cell per whole degree, 180 * 360 = 64,800 cells. Rows run from -90 to 89 and
// columns from -180 to 179, each named by the floor of its coordinates.
constexpr int RIGHE = 180;
constexpr int COLONNE = 360;

// The search compares squared chords (cheap, no trigonometry) before the exact
// distance. Both estimate the same haversine term within about 1e-15; a city
// is passed over only when its estimate exceeds the bound by MARGINE, which
// guarantees that its exact distance is strictly greater, so the ordered
// search picks exactly the city it would pick without the shortcut.
constexpr double MARGINE = 1e-13;

// Checked at compile time. The comparison is strict, so a code entered twice fails the build just
// as a misplaced one does.
constexpr bool paesi_ordinati() {
  for (std::size_t i = 1; i < PAESI.size(); ++i) {
    if (!(PAESI[i - 1].codice < PAESI[i].codice)) return false;
  }
  return true;
}
static_assert(paesi_ordinati(), "PAESI must stay sorted by code for the binary search");

// Haversine term for two points given by latitude in radians, its cosine and
// longitude in degrees.
inline double termine_a(double phi1, double cos1, double lon1, double phi2, double cos2,
                        double lon2) {
  const double s1 = std::sin((phi2 - phi1) / 2);
  // The squared sine repeats every 360 degrees, so longitudes need no wrapping first: 179.5 and
  // -179.5 differ by 359 degrees, yet give the same term as two points 1 degree apart.
  const double s2 = std::sin((lon2 - lon1) * GRADI / 2);
  return s1 * s1 + cos1 * cos2 * s2 * s2;
}

// Kilometres from a haversine term. For nearly opposite points rounding can lift the root just
// above 1, where asin would give NaN, hence the cap.
inline double km_da_a(double a) { return DIAMETRO_KM * std::asin(std::min(1.0, std::sqrt(a))); }

// Every city within DISTANZA_MASSIMA_KM has a haversine term below this.
const double A_MASSIMA = [] {
  // This is km_da_a turned round: a = sin(km / diameter) squared. The factor 1 + 1e-6 widens it a
  // little, so that rounding cannot drop a city right at the limit; _vicino makes the exact test
  // in kilometres afterwards.
  const double s = std::sin(DISTANZA_MASSIMA_KM / DIAMETRO_KM);
  return s * s * (1 + 1e-6);
}();

// Wraps a column into -180..179, so that blocks can cross the 180th meridian: 180 becomes -180 and
// -181 becomes 179. The inner + 360 is needed because % keeps the sign of a negative number.
int colonna(long c) { return static_cast<int>(((c + 180) % 360 + 360) % 360) - 180; }

// Index of a cell in row order, from 0 for (-90, -180) to 64,799 for (89, 179). Nothing is checked
// here: callers must pass a row in -90..89 and a column already wrapped by colonna or known to be
// in range.
std::size_t cella(int riga, int col) {
  return static_cast<std::size_t>((riga + 90) * COLONNE + (col + 180));
}

// ---- reading the file -------------------------------------------------------

std::string leggi_tutto(const fs::path& percorso) {
  const Fd fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fallisci(errno, "cannot open", percorso);
  struct stat st {};
  std::string dati;
  // The size is only a hint for reserving memory. When fstat fails or reports 0 the reading goes
  // on all the same and the string grows as needed.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    dati.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  // The namespace must be spelled out: the function being defined has the same name and would hide
  // the shared reader.
  if (const int e = kivora::leggi_tutto(fd.get(), dati)) fallisci(e, "cannot read", percorso);
  return dati;
}

// Being noreturn, it can end a branch in functions that return a value, with no dummy return after
// it.
[[noreturn]] void non_valido(const fs::path& percorso) {
  throw KivoraError("The list of cities is empty or not valid: " + percorso.string());
}

// True when `dati` ends with a zip end-of-central-directory record: its
// signature followed by 18 bytes and a comment as long as it says.
bool e_zip(std::string_view dati) {
  constexpr std::size_t FISSO = 22;
  if (dati.size() < FISSO) return false;
  // The comment is at most 65,535 bytes long, so the record cannot start earlier than this. In a
  // file of 100,000 bytes the search stops at 100,000 - 22 - 65,535 = 34,443 instead of going over
  // the whole list.
  const std::size_t primo = dati.size() > FISSO + 0xFFFF ? dati.size() - FISSO - 0xFFFF : 0;
  // Goes backwards from the last place where the 22 fixed bytes still fit. The test sees p before
  // it is lowered, so `primo` itself is tried too and p cannot wrap below zero.
  for (std::size_t p = dati.size() - FISSO + 1; p-- > primo;) {
    if (dati.compare(p, 4, std::string_view("PK\5\6", 4)) != 0) continue;
    // The length of the comment is little-endian in bytes 20 and 21 of the record. Requiring the
    // record and its comment to end exactly at the end of the file rejects a signature that merely
    // occurs within text.
    const std::size_t commento = static_cast<unsigned char>(dati[p + 20]) |
                                 static_cast<std::size_t>(static_cast<unsigned char>(dati[p + 21]))
                                     << 8;
    if (p + FISSO + commento == dati.size()) return true;
  }
  return false;
}

// Compares the last four characters in lower case. A folder entry, whose name ends with a slash,
// does not match.
bool nome_di_elenco(std::string_view nome) {
  if (nome.size() < 4) return false;
  const std::string fine = minuscolo(nome.substr(nome.size() - 4));
  return fine == ".txt" || fine == ".csv";
}

// The first ".txt" or ".csv" member of the archive held in `dati`, in
// central-directory order; nothing when there is none.
std::optional<std::string> membro_zip(const std::string& dati, const fs::path& percorso) {
  zip_error_t errore;
  zip_error_init(&errore);
  // The 0 leaves ownership of the bytes with the caller, and the library reads them in place:
  // `dati` must stay alive and unchanged until the archive is closed.
  zip_source_t* sorgente = zip_source_buffer_create(dati.data(), dati.size(), 0, &errore);
  if (sorgente == nullptr) {
    zip_error_fini(&errore);
    throw std::bad_alloc();
  }
  zip_t* aperto = zip_open_from_source(sorgente, ZIP_RDONLY, &errore);
  zip_error_fini(&errore);
  if (aperto == nullptr) {
    // A source passes to the archive only when opening succeeds. After a failure it is still ours
    // and has to be freed before throwing.
    zip_source_free(sorgente);
    non_valido(percorso);
  }
  // The archive is only read, so it is closed by discarding, which writes nothing back and
  // releases the source too.
  const std::unique_ptr<zip_t, decltype(&zip_discard)> archivio(aperto, &zip_discard);

  const zip_int64_t membri = zip_get_num_entries(archivio.get(), 0);
  for (zip_int64_t i = 0; i < membri; ++i) {
    const auto indice = static_cast<zip_uint64_t>(i);
    const char* nome = zip_get_name(archivio.get(), indice, 0);
    // Members without a readable name or with another extension are skipped. The first match
    // settles the result: the loop returns its text or throws, and does not try a later member.
    if (nome == nullptr || !nome_di_elenco(nome)) continue;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archivio.get(), indice, 0, &st) != 0) non_valido(percorso);
    // The packed size is a claim too; the archive's own size bounds it.
    const std::uint64_t compressi = (st.valid & ZIP_STAT_COMP_SIZE) != 0
                                        ? std::min<std::uint64_t>(st.comp_size, dati.size())
                                        : dati.size();
    // The limit on the unpacked text grows with the packed size, but does not fall below 1 MiB, so
    // that a small, very repetitive list still passes, and does not exceed MASSIMO_BYTE_ELENCO in
    // any case.
    const std::uint64_t massimo = std::min<std::uint64_t>(
        MASSIMO_BYTE_ELENCO, std::max<std::uint64_t>(1 << 20, compressi * RAPPORTO_MASSIMO_ZIP));
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > massimo) non_valido(percorso);

    // Declared after the archive, so it is destroyed first: a member must be closed while its
    // archive is still open.
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> membro(
        zip_fopen_index(archivio.get(), indice, 0), &zip_fclose);
    if (membro == nullptr) non_valido(percorso);
    std::string testo;
    // Comes after the check against `massimo`, so a false size in the header cannot make this
    // reserve more than the limit.
    if ((st.valid & ZIP_STAT_SIZE) != 0) testo.reserve(st.size);
    char blocco[1 << 16];
    for (;;) {
      const zip_int64_t n = zip_fread(membro.get(), blocco, sizeof blocco);
      if (n < 0) non_valido(percorso);
      if (n == 0) break;
      // The header's size is not trusted to bound what inflating yields.
      if (testo.size() + static_cast<std::size_t>(n) > massimo) non_valido(percorso);
      testo.append(blocco, static_cast<std::size_t>(n));
    }
    return testo;
  }
  return std::nullopt;
}

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, surrogates or values above U+10FFFF), or npos.
std::size_t errore_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const unsigned char c = p[i];
    std::size_t len;
    // Allowed range of the second byte, narrowed below for four lead bytes. E0 needs at least A0
    // and F0 at least 90, or the form is overlong; ED allows up to 9F, which keeps out the
    // surrogates, and F4 up to 8F, which stops at U+10FFFF.
    unsigned char min2 = 0x80, max2 = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. A continuation
    // byte in this place also falls through to the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) min2 = 0xA0;
      if (c == 0xED) max2 = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) min2 = 0x90;
      if (c == 0xF4) max2 = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as is one with a
    // wrong later byte: for 'a', C3, '(' the result is 1, not 2.
    if (i + len > n) return i;
    if (p[i + 1] < min2 || p[i + 1] > max2) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// ---- white space and numbers -----------------------------------------------

// Length in bytes of the white-space character at `s[i]`, or 0.
std::size_t largo_spazio(std::string_view s, std::size_t i) {
  // `i` must be inside `s`, since the first byte is read without a check. The longer forms are
  // read only after `resto` shows that their bytes exist.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t resto = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  // The two-byte cases are U+0085 and U+00A0. Those of three bytes below are U+1680, U+3000,
  // U+2000 to U+200A, U+2028, U+2029, U+202F and U+205F; the zero-width space U+200B does not
  // count.
  if (c == 0xC2 && resto >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (resto < 3) return 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
  if (c != 0xE2) return 0;
  if (b(1) == 0x80) {
    const unsigned char d = b(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
  }
  return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
}

// Strips white space, including the non-ASCII kinds, from both ends; the result is a view into the
// same text.
std::string_view senza_spazi(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = largo_spazio(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t tolto = 0;
    // The last character's start is unknown, so lengths 1 to 3 are tried, and one is accepted only
    // if the character found there ends exactly at the end. After "Roma" with a no-break space (C2
    // A0), length 1 sees A0 alone and fails, length 2 matches.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (largo_spazio(s, s.size() - n) == n) {
        tolto = n;
        break;
      }
    }
    if (tolto == 0) break;
    s.remove_suffix(tolto);
  }
  return s;
}

// Independent of the locale, and well defined for negative char values, unlike isdigit.
bool cifra(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number (optional sign, digits with an optional
// point, optional exponent, white space around it ignored) that is finite.
std::optional<double> numero(std::string_view testo) {
  const std::string_view s = senza_spazi(testo);
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool meno = false;
  // The sign is taken here because from_chars does not accept a plus. It is applied to the result
  // at the end, and a second sign, as in "+-5", fails for want of a digit.
  if (i < n && (s[i] == '+' || s[i] == '-')) meno = s[i++] == '-';
  const std::size_t inizio = i;
  std::size_t intere = 0;
  std::size_t decimali = 0;
  while (i < n && cifra(s[i])) ++i, ++intere;
  // Where the decimal point stands, or would stand if there is none. The size estimate further
  // down counts places from here.
  std::size_t punto = i;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && cifra(s[i])) ++i, ++decimali;
  }
  // One digit on either side is enough: "5." and ".5" pass, "." and "-" do not. Words such as
  // "inf" and "nan", which from_chars would accept, also stop here.
  if (intere + decimali == 0) return std::nullopt;
  long long esponente = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool esp_meno = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) esp_meno = s[i++] == '-';
    if (i == n || !cifra(s[i])) return std::nullopt;
    while (i < n && cifra(s[i])) {
      // Held at a thousand million, so that an exponent of any number of digits cannot overflow,
      // while remaining far beyond the range of a double.
      esponente = std::min(esponente * 10 + (s[i] - '0'), 1'000'000'000LL);
      ++i;
    }
    if (esp_meno) esponente = -esponente;
  }
  // The whole text has to be the number: "12 km" is refused, not read as 12.
  if (i != n) return std::nullopt;

  double valore = 0;
  const auto [fine, ec] = std::from_chars(s.data() + inizio, s.data() + n, valore);
  if (ec == std::errc::result_out_of_range) {
    // Either too large (not finite, refused) or too small (zero). The first
    // significant digit tells which.
    long long prima = -1;
    for (std::size_t k = inizio; k < inizio + intere + decimali + (decimali > 0 ? 1 : 0); ++k) {
      if (s[k] != '.' && s[k] != '0') {
        prima = static_cast<long long>(k);
        break;
      }
    }
    if (prima < 0) return meno ? -0.0 : 0.0;
    // Power of ten of the first significant digit. "12e400" gives 1 + 400 = 401, too large and
    // refused; "0.001e-400" gives -3 - 400 = -403, too small and read as zero.
    const long long ordine =
        (prima < static_cast<long long>(punto) ? static_cast<long long>(punto) - prima - 1
                                               : static_cast<long long>(punto) - prima) +
        esponente;
    if (ordine < 0) return meno ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || fine != s.data() + n || !std::isfinite(valore)) return std::nullopt;
  return meno ? -valore : valore;
}

// ---- the two layouts ---------------------------------------------------------

// End of the line that starts at `i` (the first CR or LF, or the end).
std::size_t fine_riga(std::string_view t, std::size_t i) {
  const std::size_t j = t.find_first_of("\r\n", i);
  return j == std::string_view::npos ? t.size() : j;
}

// Start of the next line after the break at `j`.
std::size_t dopo_a_capo(std::string_view t, std::size_t j) {
  if (j >= t.size()) return t.size();
  // CR LF counts as one break; otherwise each line would be followed by a blank one.
  if (t[j] == '\r' && j + 1 < t.size() && t[j + 1] == '\n') return j + 2;
  return j + 1;
}

// Calls `usa(campi, quanti)` for each CSV record of `t`. Unquoted fields are
// views into `t`; a quoted field is unescaped into a buffer of its own.
template <typename Usa>
void leggi_csv(std::string_view t, Usa&& usa) {
  // Both containers are reused from record to record and do not shrink. Only the first `quanti`
  // entries belong to the current record, the rest are leftovers, and views of quoted fields last
  // only until the callback returns.
  std::vector<std::string_view> campi;
  std::deque<std::string> spacchettati;  // grows without moving what the views point at
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    std::size_t quanti = 0;
    if (t[i] == '\n' || t[i] == '\r') {  // a blank line: a record without fields
      i = dopo_a_capo(t, i);
      usa(campi, quanti);
      continue;
    }
    for (;;) {
      if (quanti == campi.size()) {
        campi.emplace_back();
        spacchettati.emplace_back();
      }
      const std::size_t indice = quanti++;
      // The bound matters after a comma that ends the text: the loop comes round once more with i
      // == n, and the record gets its last, empty field.
      const bool tra_virgolette = i < n && t[i] == '"';
      std::string& campo = spacchettati[indice];
      if (tra_virgolette) {
        campo.clear();
        ++i;
        while (i < n) {
          // Looks for the next quote only, so commas and line breaks between quotes stay part of
          // the field and a record can run over several lines.
          const std::size_t q = t.find('"', i);
          if (q == std::string_view::npos) {  // unterminated: the field runs to the end
            campo.append(t.substr(i));
            i = n;
            break;
          }
          campo.append(t.substr(i, q - i));
          // Two quotes in a row stand for one: the field "a ""b""" in quotes yields a "b". A
          // single quote closes the field.
          if (q + 1 < n && t[q + 1] == '"') {
            campo += '"';
            i = q + 2;
          } else {
            i = q + 1;
            break;
          }
        }
      }
      // Unquoted text, or whatever follows a closing quote, up to the next
      // comma or line break.
      std::size_t j = i;
      while (j < n && t[j] != ',' && t[j] != '\n' && t[j] != '\r') ++j;
      if (tra_virgolette) {
        campo.append(t.substr(i, j - i));
        // The view is taken only once the field is complete, because appending may move the
        // string's buffer.
        campi[indice] = campo;
      } else {
        campi[indice] = t.substr(i, j - i);
      }
      i = j;
      if (i < n && t[i] == ',') {
        ++i;
        continue;
      }
      i = dopo_a_capo(t, i);
      break;
    }
    usa(campi, quanti);
  }
}

}  // namespace

// An unknown code is returned unchanged, so the result may be a view of the caller's own text and
// must not outlive it.
std::string_view nome_paese(std::string_view codice) {
  const auto it = std::lower_bound(PAESI.begin(), PAESI.end(), codice,
                                   [](const Paese& p, std::string_view c) { return p.codice < c; });
  if (it != PAESI.end() && it->codice == codice) return it->nome;
  return codice;
}

fs::path file_luoghi() {
  const fs::path file = cartella_dati() / FILE_LUOGHI;
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined is reported as missing,
  // like one that does not exist.
  if (fs::exists(file, ec)) return file;
  throw KivoraError("The list of cities is missing: " + file.string());
}

// Rounds to three decimals as if the product with 1000 were exact, with true ties going to the
// even neighbour under the default rounding mode: 0.0625 gives 62.5 and so 0.062. NaN, infinities
// and magnitudes from 1e9 up come back unchanged.
double arrotonda_millesimi(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e9) return x;
  // x * 1000 is exactly p + e; p - n is exact too, so the only case the rounded
  // product cannot settle alone is a product that landed on a half.
  const double p = x * 1000.0;
  // The fused operation rounds once, at the end, so `e` is exactly what the product above lost.
  const double e = std::fma(x, 1000.0, -p);
  double n = std::nearbyint(p);
  const double f = p - n;
  // The double nearest 0.0005 is slightly above it, but its product rounds to 0.5 and nearbyint
  // gives 0. The positive `e` shows that the true value lay over the half, so the result becomes
  // 0.001. The next line handles the opposite case.
  if (f == 0.5 && e > 0) n += 1;
  if (f == -0.5 && e < 0) n -= 1;
  return n / 1000.0;
}

namespace {

// Works on the bits of the two numbers, so 0.0 and -0.0 would land in different places; _indice
// removes negative zeros first. The shifts bring high bits down, since the table uses only the
// lowest ones.
std::size_t hash_chiave(double lat, double lon) {
  std::uint64_t h = std::bit_cast<std::uint64_t>(lat) * 0x9E3779B97F4A7C15ull;
  h ^= std::bit_cast<std::uint64_t>(lon) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

}  // namespace

// Open addressing with linear probing. The size is a power of two, so the mask replaces a
// division, and _memorizza keeps at least half the slots free, so the loop always meets an empty
// one. The pointer is valid only until the next _memorizza.
const Luoghi::Voce* Luoghi::_nel_memo(const Chiave& chiave) const {
  if (memo_.empty()) return nullptr;
  const std::size_t maschera = memo_.size() - 1;
  for (std::size_t i = hash_chiave(chiave.lat, chiave.lon) & maschera;; i = (i + 1) & maschera) {
    const Voce& v = memo_[i];
    if (!v.usata) return nullptr;
    if (v.chiave == chiave) return &v;
  }
}

// The key must not be in the table already, as no duplicate check is made; _indice calls this only
// after a failed lookup.
void Luoghi::_memorizza(const Chiave& chiave, std::int32_t indice) {
  // Keeps the table at most half full: the first call makes 1024 slots, and the 513th entry
  // doubles them to 2048.
  if ((memo_usate_ + 1) * 2 > memo_.size()) {
    std::vector<Voce> vecchio(std::max<std::size_t>(1024, memo_.size() * 2),
                              Voce{{0, 0}, -1, false});
    vecchio.swap(memo_);
    memo_usate_ = 0;
    for (const Voce& v : vecchio) {
      // Entries are placed anew because their slots depend on the table's size. The recursion
      // cannot grow the table again, as the new one has at least twice the room.
      if (v.usata) _memorizza(v.chiave, v.indice);
    }
  }
  const std::size_t maschera = memo_.size() - 1;
  std::size_t i = hash_chiave(chiave.lat, chiave.lon) & maschera;
  while (memo_[i].usata) i = (i + 1) & maschera;
  memo_[i] = Voce{chiave, indice, true};
  ++memo_usate_;
}

// Loads the list at once, so whatever is wrong with it is thrown from the constructor.
Luoghi::Luoghi(const fs::path& percorso, std::string dettaglio) : dettaglio_(std::move(dettaglio)) {
  _apri(percorso);
}

// Only notes the path. The list is loaded by the first lookup that has a position, and a failure
// then goes to `guasto`, not to the caller of the lookup.
Luoghi::Luoghi(const fs::path& percorso, std::string dettaglio,
               std::function<void(const std::exception&)> guasto)
    : dettaglio_(std::move(dettaglio)), da_caricare_(percorso), guasto_(std::move(guasto)) {}

// Reads, unpacks, checks, parses, then sorts. The file's text can be dropped at the end because
// _aggiungi copies the names and codes it keeps.
void Luoghi::_apri(const fs::path& percorso) {
  std::string dati = leggi_tutto(percorso);
  if (e_zip(dati)) {
    std::optional<std::string> membro = membro_zip(dati, percorso);
    if (!membro) non_valido(percorso);
    dati = std::move(*membro);
  }
  // The byte reported counts from the start of the unpacked text when the list came in an archive.
  if (const std::size_t errato = errore_utf8(dati); errato != std::string_view::npos) {
    throw KivoraError("The list of cities is not valid UTF-8 text (byte " + std::to_string(errato) +
                      "): " + percorso.string());
  }
  _carica(dati);
  // The map from zone name to index serves only the parsing; the names themselves stay in zone_.
  indici_zone_ = {};
  _componi();
  if (contate_ == 0) non_valido(percorso);
}

void Luoghi::_carica(std::string_view testo) {
  // Counts lines merely to reserve memory. A list with bare CR breaks gives 0 here and still
  // loads.
  const auto righe = static_cast<std::size_t>(std::count(testo.begin(), testo.end(), '\n'));
  citta_.reserve(righe + 1);
  celle_.reserve(righe + 1);
  testi_.reserve(righe * 16);
  const std::size_t fine_prima = fine_riga(testo, 0);
  const std::string prima = minuscolo(testo.substr(0, fine_prima));
  // The first line decides the layout for the whole text: with this header it is read as CSV,
  // otherwise as lines of tab-separated fields, the first line included.
  if (prima.starts_with("lat,lon,name")) {
    leggi_csv(testo.substr(dopo_a_capo(testo, fine_prima)),
              [this](const std::vector<std::string_view>& campi, std::size_t quanti) {
                // Columns used are latitude 0, longitude 1, name 2, population 4, country code 5
                // and, where present, time zone 6. A record that is short, blank or without two
                // valid numbers is passed over, not an error.
                if (quanti < 6) return;
                const auto lat = numero(campi[0]);
                const auto lon = numero(campi[1]);
                if (lat && lon) {
                  _aggiungi(*lat, *lon, campi[2], campi[5], campi[4],
                            quanti > 6 ? campi[6] : std::string_view());
                }
              });
    return;
  }
  // Name, position, feature code and country; population (14) and time
  // zone (17) where the line has them.
  std::array<std::string_view, 18> campi;
  std::size_t i = 0;
  while (i < testo.size()) {
    const std::size_t fine = fine_riga(testo, i);
    const std::string_view riga = testo.substr(i, fine - i);
    i = dopo_a_capo(testo, fine);
    std::size_t quanti = 0;
    std::size_t inizio = 0;
    // Stops after 18 fields and ignores the rest of the line. The array is not cleared between
    // lines, so fields from `quanti` on may belong to an earlier one and must not be read.
    while (quanti < campi.size()) {
      const std::size_t tab = riga.find('\t', inizio);
      campi[quanti++] = riga.substr(inizio, tab == std::string_view::npos ? tab : tab - inizio);
      if (tab == std::string_view::npos) break;
      inizio = tab + 1;
    }
    // Nine fields reach as far as the country code. Places with the feature code PPLX are left
    // out, so a position there gets the nearest place of another kind.
    if (quanti < 9 || campi[7] == "PPLX") continue;
    const auto lat = numero(campi[4]);
    const auto lon = numero(campi[5]);
    if (lat && lon) {
      _aggiungi(*lat, *lon, campi[1], campi[8], quanti > 14 ? campi[14] : std::string_view(),
                quanti > 17 ? campi[17] : std::string_view());
    }
  }
}

namespace {

// The number of people a list gives, or 0 when the field is not plain digits.
std::uint64_t persone(std::string_view testo) {
  std::uint64_t n = 0;
  // At most 12 digits are accepted, so the sum stays below 10^12 and cannot overflow. An empty
  // field, a sign or a separator, as in "1,000", gives 0.
  if (testo.empty() || testo.size() > 12) return 0;
  for (const char c : testo) {
    if (!cifra(c)) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// True for text that can be an IANA zone's name ("America/Argentina/Salta",
// "Etc/GMT+5"): anything else is not looked up.
bool nome_di_zona(std::string_view z) {
  if (z.empty() || z.size() > 64) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || cifra(c) || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

}  // namespace

void Luoghi::_aggiungi(double lat, double lon, std::string_view nome, std::string_view codice,
                       std::string_view popolazione, std::string_view zona) {
  // Counted before the range check, so _apri refuses a list with no usable rows, but accepts one
  // whose cities all lie outside the grid.
  ++contate_;
  // Cells outside these rows and columns are never searched.
  if (!(lat >= -90 && lat < 90 && lon >= -180 && lon < 180)) return;
  // Floor, not a cast, since a cast rounds towards zero: latitude -0.5 belongs to row -1, not to
  // row 0.
  const int riga = static_cast<int>(std::floor(lat));
  const int col = static_cast<int>(std::floor(lon));
  const double phi = lat * GRADI;
  std::uint32_t indice_zona = 0;
  // Cities come by country, so most share the zone of the one before.
  if (!zona.empty() && zona == zone_[ultima_zona_]) {
    indice_zona = ultima_zona_;
  } else if (nome_di_zona(zona)) {
    // A new name gets the next index in zone_, so the map and the vector must grow together. Index
    // 0 is left for cities without a usable zone, which is how zona() reads it.
    const auto [it, nuova] =
        indici_zone_.try_emplace(std::string(zona), static_cast<std::uint32_t>(zone_.size()));
    if (nuova) zone_.emplace_back(zona);
    indice_zona = it->second;
    ultima_zona_ = indice_zona;
  }
  // Offsets are taken before the two appends below, so this must come first. If testi_ holds 100
  // bytes, "Roma" and "IT" are recorded as 4 bytes at 100 and 2 bytes at 104. Offsets stay valid
  // when the string grows, where views would not.
  citta_.push_back(Citta{lat, lon, phi, std::cos(phi), testi_.size(), nome.size(),
                         testi_.size() + nome.size(), codice.size(), persone(popolazione),
                         indice_zona});
  testi_.append(nome);
  testi_.append(codice);
  // Entry i of celle_ belongs to entry i of citta_ until _componi reorders the cities, so both
  // must be extended together.
  celle_.push_back(static_cast<std::int32_t>(cella(riga, col)));
}

void Luoghi::_componi() {
  // A stable counting sort by cell keeps each cell's cities in file order:
  // inizio_ first holds each cell's end, and walking the cities backwards
  // moves it down to the cell's start.
  inizio_.assign(RIGHE * COLONNE + 1, 0);
  for (const std::int32_t k : celle_) ++inizio_[static_cast<std::size_t>(k)];
  // Counts of 2, 0 and 3 become ends 2, 2 and 5, and the walk below lowers them to starts 0, 2 and
  // 2. The extra last slot keeps the total, so that cell k is always the range from inizio_[k] up
  // to inizio_[k + 1], even for the last cell.
  for (std::size_t k = 1; k < inizio_.size(); ++k) inizio_[k] += inizio_[k - 1];
  std::vector<Citta> ordinate(citta_.size());
  for (std::size_t i = citta_.size(); i-- > 0;) {
    ordinate[--inizio_[static_cast<std::size_t>(celle_[i])]] = citta_[i];
  }
  citta_ = std::move(ordinate);
  // Still in file order, so useless once the cities have moved; the memory is given back.
  celle_ = {};

  punti_.resize(citta_.size());
  for (std::size_t i = 0; i < citta_.size(); ++i) {
    const Citta& c = citta_[i];
    const double lambda = c.lon * GRADI;
    // Each city as a point on the unit sphere, where comparing distances takes only a few
    // multiplications. Computed after the sort, so that punti_ and citta_ share their indices.
    punti_[i] = {c.cos_phi * std::cos(lambda), c.cos_phi * std::sin(lambda), std::sin(c.phi)};
  }
  // One sphere per cell, kept at the index of the cell's first city.
  sfere_.assign(citta_.size(), Sfera{0, 0, 0, 0});
  for (std::size_t k = 0; k + 1 < inizio_.size(); ++k) {
    const std::uint32_t a = inizio_[k];
    const std::uint32_t b = inizio_[k + 1];
    // An empty cell must be skipped: its start is also the start of the next cell that has cities,
    // whose sphere would be overwritten.
    if (a == b) continue;
    Sfera s{0, 0, 0, 0};
    for (std::uint32_t i = a; i < b; ++i) {
      s.x += punti_[i].x;
      s.y += punti_[i].y;
      s.z += punti_[i].z;
    }
    // The centre is the mean of the points, which lies a little inside the Earth's surface. It
    // need not be the best centre, as the radius is then stretched to the farthest city.
    s.x /= b - a;
    s.y /= b - a;
    s.z /= b - a;
    for (std::uint32_t i = a; i < b; ++i) {
      const double dx = punti_[i].x - s.x;
      const double dy = punti_[i].y - s.y;
      const double dz = punti_[i].z - s.z;
      s.raggio = std::max(s.raggio, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    // Covers the rounding of the lines above, so that no city falls outside its sphere and _cerca
    // cannot skip a cell wrongly.
    s.raggio += 1e-12;
    sfere_[a] = s;
  }
}

double Luoghi::_km(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * GRADI;
  const double phi2 = lat2 * GRADI;
  return km_da_a(termine_a(phi1, std::cos(phi1), lon1, phi2, std::cos(phi2), lon2));
}

// Nearest city in a block of cells around the position, among those whose term does not exceed
// `soglia_a`. Gives index -1 with infinite distances when there is none; of cities equally far,
// the first one met wins.
Luoghi::Trovata Luoghi::_cerca(double lat, double lon, int raggio_righe, int raggio_colonne,
                               double soglia_a) const {
  Trovata migliore{-1, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
  const double phi = lat * GRADI;
  const double cos_phi = std::cos(phi);
  const double lambda = lon * GRADI;
  const Punto q{cos_phi * std::cos(lambda), cos_phi * std::sin(lambda), std::sin(phi)};
  const auto corda_a = [&](const Punto& p) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double dz = p.z - q.z;
    // A quarter of the squared chord between two points of the unit sphere equals the haversine
    // term. For points 90 degrees apart the squared chord is 2 and the result 0.5, the square of
    // sin(45 degrees).
    return (dx * dx + dy * dy + dz * dz) / 4;
  };

  const long riga0 = static_cast<long>(std::floor(lat));
  const long col0 = static_cast<long>(std::floor(lon));
  // The nearest city of the centre cell bounds the answer from the start, so
  // the cells met before it are mostly passed over.
  if (riga0 >= -90 && riga0 <= 89) {
    const std::size_t k = cella(static_cast<int>(riga0), colonna(col0));
    for (std::uint32_t i = inizio_[k]; i < inizio_[k + 1]; ++i) {
      soglia_a = std::min(soglia_a, corda_a(punti_[i]));
    }
  }

  // Never more than a full turn: with a radius of 180 the 361 columns would visit one of them
  // twice.
  const int colonne = std::min(2 * raggio_colonne + 1, COLONNE);
  for (long dr = -raggio_righe; dr <= raggio_righe; ++dr) {
    const long riga = riga0 + dr;
    if (riga < -90 || riga > 89) continue;
    for (int j = 0; j < colonne; ++j) {
      const std::size_t k = cella(static_cast<int>(riga), colonna(col0 - raggio_colonne + j));
      const std::uint32_t da = inizio_[k];
      const std::uint32_t a = inizio_[k + 1];
      if (da == a) continue;
      double limite = std::min(soglia_a, migliore.a);
      const Sfera& s = sfere_[da];
      const double dx = s.x - q.x;
      const double dy = s.y - q.y;
      const double dz = s.z - q.z;
      // No city in the cell can be nearer than the centre of its sphere less the radius. At zero
      // or below the position is inside the sphere, so nothing can be ruled out.
      const double vicino = std::sqrt(dx * dx + dy * dy + dz * dz) - s.raggio;
      if (vicino > 0 && vicino * vicino / 4 > limite + 2 * MARGINE) continue;
      for (std::uint32_t i = da; i < a; ++i) {
        if (corda_a(punti_[i]) > limite + MARGINE) continue;
        const Citta& c = citta_[i];
        const double ta = termine_a(phi, cos_phi, lon, c.phi, c.cos_phi, c.lon);
        const double km = km_da_a(ta);
        // Strict, so an equally distant city met later does not replace the earlier one. The limit
        // is lowered at once, which spares exact distances for the rest of the cell.
        if (km < migliore.km) {
          migliore = {static_cast<std::int32_t>(i), km, ta};
          limite = std::min(soglia_a, ta);
        }
      }
    }
  }
  return migliore;
}

std::int32_t Luoghi::_vicino(double lat, double lon) {
  // Width in kilometres of one degree of longitude at this latitude. It shrinks to nothing at the
  // poles, so the floor of 0.01 prevents a division by zero below.
  const double km_lon = KM_PER_GRADO * std::max(std::cos(lat * GRADI), 0.01);
  Trovata t = _cerca(lat, lon, 1, 1, A_MASSIMA);
  // Beyond this distance a city just outside the first block could be nearer. Finding none gives
  // an infinite distance, which also leads to the wider search.
  if (t.km > FATTORE_SOGLIA * std::min(KM_PER_GRADO, km_lon)) {
    const double limite = std::min(t.km, DISTANZA_MASSIMA_KM);
    // Cells needed to cover the limit, plus one because the position may lie at the edge of its
    // own cell. At 60 degrees of latitude a limit of 200 km takes 2 + 1 = 3 rows and 4 + 1 = 5
    // columns on each side.
    const int righe = static_cast<int>(std::ceil(limite / KM_PER_GRADO)) + 1;
    const int colonne = std::min(180, static_cast<int>(std::ceil(limite / km_lon)) + 1);
    // The wider block holds the first one, so its answer is no farther.
    t = _cerca(lat, lon, righe, colonne, std::min(A_MASSIMA, t.a));
  }
  return t.km <= DISTANZA_MASSIMA_KM ? t.indice : -1;
}

// The most populous city of the same country within AREA_KM that has at least AREA_VOLTE times the
// people of this one, or `indice` itself when there is none. The caller uses that equality to
// stop.
std::int32_t Luoghi::_area(std::int32_t indice) const {
  const Citta& piccola = citta_[static_cast<std::size_t>(indice)];
  // A place the list gives no people for is mostly a district of a large city
  // (London's are): it counts as the smallest the list holds, 1,000.
  const std::uint64_t soglia = AREA_VOLTE * std::max<std::uint64_t>(piccola.popolazione, 1000);
  const std::string_view codice = _testo(piccola.codice, piccola.lungo_codice);
  const double km_lon = KM_PER_GRADO * std::max(piccola.cos_phi, 0.01);
  const int colonne = std::min(180, static_cast<int>(std::ceil(AREA_KM / km_lon)) + 1);
  const long riga0 = static_cast<long>(std::floor(piccola.lat));
  const long col0 = static_cast<long>(std::floor(piccola.lon));
  std::int32_t migliore = indice;
  std::uint64_t persone_migliore = 0;
  // One row on each side is enough only while AREA_KM is less than a degree of latitude, about 111
  // km. Columns are widened by latitude, rows are not.
  for (long riga = riga0 - 1; riga <= riga0 + 1; ++riga) {
    if (riga < -90 || riga > 89) continue;
    for (int j = 0; j < std::min(2 * colonne + 1, COLONNE); ++j) {
      const std::size_t k = cella(static_cast<int>(riga), colonna(col0 - colonne + j));
      for (std::uint32_t i = inizio_[k]; i < inizio_[k + 1]; ++i) {
        const Citta& c = citta_[i];
        // The cheap tests on population come first, so distances are worked out only for
        // candidates that could win. Equal populations keep the one found earlier.
        if (c.popolazione < soglia || c.popolazione <= persone_migliore) continue;
        if (_testo(c.codice, c.lungo_codice) != codice) continue;
        if (km_da_a(termine_a(piccola.phi, piccola.cos_phi, piccola.lon, c.phi, c.cos_phi, c.lon)) >
            AREA_KM) {
          continue;
        }
        migliore = static_cast<std::int32_t>(i);
        persone_migliore = c.popolazione;
      }
    }
  }
  return migliore;
}

// Names are made on first use and kept, one slot per city, with an empty string meaning not made
// yet. The vector gets its size once, so references handed out stay valid. `indice` must be a real
// city, not -1.
const std::string& Luoghi::_nome_cartella(std::int32_t indice) {
  if (nomi_.empty()) nomi_.resize(citta_.size());
  std::string& nome = nomi_[static_cast<std::size_t>(indice)];
  if (nome.empty()) {
    std::int32_t nominata = indice;
    if (dettaglio_ == "area") {
      // A suburb of a suburb is the large city's too. Each step is to a city
      // ten times as populous, so the walk ends within a few steps.
      for (std::int32_t sopra = _area(nominata); sopra != nominata; sopra = _area(nominata)) {
        nominata = sopra;
      }
    }
    const Citta& c = citta_[static_cast<std::size_t>(nominata)];
    const std::string_view paese = nome_paese(_testo(c.codice, c.lungo_codice));
    const std::string_view citta = _testo(c.nome, c.lungo_nome);
    // Where the city is named like its country, the name is not doubled: "Singapore", not
    // "Singapore - Singapore". Otherwise "IT" and "Roma" give "Italy - Roma".
    if (dettaglio_ == "paese" || citta == paese) {
      nome = pulisci_nome(paese);
    } else {
      nome = pulisci_nome(std::string(paese) + " - " + std::string(citta));
    }
  }
  return nome;
}

// Index of the city for a position, or -1 without a position, a usable list or a city near enough.
std::int32_t Luoghi::_indice(const std::optional<Posizione>& gps) {
  if (!gps) return -1;
  if (!da_caricare_.empty()) {
    // Emptied before the attempt, so the list is loaded once at most, and a failure is not
    // repeated or reported again at every lookup.
    const fs::path percorso = std::exchange(da_caricare_, fs::path());
    try {
      _apri(percorso);
    } catch (const std::exception& e) {
      // What a half-made list holds is not to be trusted: none at all.
      citta_.clear();
      punti_.clear();
      inizio_.clear();
      sfere_.clear();
      contate_ = 0;
      // The exception ends here: the lookup goes on, finds no cities and answers that there is no
      // place.
      if (guasto_) guasto_(e);
    }
  }
  if (citta_.empty()) return -1;
  // A thousandth of a degree is about 111 m of latitude, so pictures taken close together share
  // one memo entry and one search.
  const double lat = arrotonda_millesimi(gps->lat);
  const double lon = arrotonda_millesimi(gps->lon);
  // Written as a negation so that NaN, which fails all comparisons, is refused too. Latitude 90
  // and longitude 180 are accepted here, although the grid has no cells of its own for them.
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return -1;
  // Adding 0.0 turns a negative zero into zero, so both share one entry.
  const Chiave chiave{lat + 0.0, lon + 0.0};
  std::int32_t indice;
  if (const Voce* voce = _nel_memo(chiave)) {
    indice = voce->indice;
  } else {
    indice = _vicino(lat, lon);
    // An answer of -1 is kept as well, so a position far from any city is searched only once.
    _memorizza(chiave, indice);
  }
  return indice;
}

std::optional<std::string> Luoghi::nome(const std::optional<Posizione>& gps) {
  const std::int32_t indice = _indice(gps);
  if (indice < 0) return std::nullopt;
  return _nome_cartella(indice);
}

// Nothing both when no city is found and when the city has no zone. The view points into zone_, so
// it must not outlive this object.
std::optional<std::string_view> Luoghi::zona(const std::optional<Posizione>& gps) {
  const std::int32_t indice = _indice(gps);
  if (indice < 0) return std::nullopt;
  const std::uint32_t z = citta_[static_cast<std::size_t>(indice)].zona;
  if (z == 0) return std::nullopt;
  return zone_[z];
}

// Makes a text fit for a folder name: runs of forbidden characters, control characters and white
// space become one space, then spaces and dots are trimmed from the ends. "AC/DC:  live" becomes
// "AC DC live".
std::string pulisci_nome(std::string_view nome) {
  static constexpr std::string_view VIETATI = "<>:\"/\\|?*";
  std::string pulito;
  pulito.reserve(nome.size());
  bool spazio = false;
  for (std::size_t i = 0; i < nome.size();) {
    const char c = nome[i];
    // The cast matters: where char is signed the bytes of UTF-8 letters are negative and would
    // pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || VIETATI.find(c) != std::string_view::npos) {
      spazio = true;
      ++i;
      continue;
    }
    if (const std::size_t n = largo_spazio(nome, i); n > 0) {
      spazio = true;
      i += n;
      continue;
    }
    // The space is written only when a kept character follows, which is what merges a whole run
    // into one.
    if (spazio) pulito += ' ';
    spazio = false;
    pulito += c;
    ++i;
  }
  if (spazio) pulito += ' ';
  // Dots inside the name stay, those at its ends go: "Washington, D.C." becomes "Washington, D.C".
  // A name of dots only, such as "..", which would mean the parent folder, is replaced by
  // CARTELLA_SENZA_LUOGO.
  const std::size_t inizio = pulito.find_first_not_of(" .");
  if (inizio == std::string::npos) return std::string(CARTELLA_SENZA_LUOGO);
  const std::size_t fine = pulito.find_last_not_of(" .");
  return pulito.substr(inizio, fine - inizio + 1);
}

}  // namespace kivora
