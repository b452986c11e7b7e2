// Offline place lookup against the shipped list of cities.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

inline constexpr std::string_view FILE_LUOGHI = "cities.csv";
inline constexpr double DISTANZA_MASSIMA_KM = 300;

// A zip member larger than this is refused rather than unpacked: the real
// list is a few megabytes, and a member's claimed size comes from outside.
inline constexpr std::uint64_t MASSIMO_BYTE_ELENCO = 512ull * 1024 * 1024;
// Nor may a member inflate to more than this many times its packed size (or
// 1 MiB, whichever is more): text lists pack a few times smaller, while a
// member packed a thousand times smaller is a bomb of repeated rows.
inline constexpr std::uint64_t RAPPORTO_MASSIMO_ZIP = 100;

struct Paese {
  std::string_view codice;
  std::string_view nome;
};

// Country code to country name, sorted by code.
extern const std::array<Paese, 250> PAESI;

// The `PAESI` name of `codice`, or `codice` itself when the table lacks it.
std::string_view nome_paese(std::string_view codice);

// The path of the cities list in the program's data folder (`cartella_dati`:
// beside the program, else ../share/kivora). Throws KivoraError "The list of
// cities is missing: <path>" when it is not there.
fs::path file_luoghi();

// `x` rounded to 3 decimal places by its exact binary value, halfway cases to
// the even last digit; the result is the double nearest to that multiple of
// 0.001. Non-finite values and magnitudes of 1e9 and more come back as given.
double arrotonda_millesimi(double x);

class Luoghi {
 public:
  // Loads the list at `percorso` (CSV with a "lat,lon,name" header, the
  // tab-separated GeoNames table, or a zip archive holding either as its first
  // ".txt"/".csv" member). `dettaglio` "paese" names places by country,
  // "area" by country and the city a place belongs to (`AREA_KM`), anything
  // else by country and city. A list may give each city's population and
  // IANA time zone (the CSV's fifth and seventh fields, the table's own). Throws KivoraError when
  // the list holds no city, when it is not UTF-8 or is a damaged or oversized archive;
  // std::system_error when it cannot be read.
  Luoghi(const fs::path& percorso, std::string dettaglio);

  // The same lookup, loaded from `percorso` only when it is first asked about
  // a position: a run whose files carry none never pays for the list. A list
  // that cannot be loaded then gives nothing for every position, and
  // `guasto` is called once with why.
  Luoghi(const fs::path& percorso, std::string dettaglio,
         std::function<void(const std::exception&)> guasto);

  // The place folder's name for `gps`, or nothing without a position, for a
  // position outside [-90, 90] x [-180, 180], or without a city within
  // DISTANZA_MASSIMA_KM. Never throws except on memory exhaustion.
  std::optional<std::string> nome(const std::optional<Posizione>& gps);

  // The IANA time zone of the city `nome` finds for `gps`, as the list gives
  // it; nothing where `nome` finds no city or the list gives that city none.
  // Valid while the lookup lives.
  std::optional<std::string_view> zona(const std::optional<Posizione>& gps);

 private:
  struct Citta {
    double lat;
    double lon;
    double phi;                        // latitude in radians
    double cos_phi;                    // its cosine
    std::size_t nome, lungo_nome;      // the name, within testi_
    std::size_t codice, lungo_codice;  // the country code, within testi_
    std::uint64_t popolazione;         // 0 when the list does not say
    std::uint32_t zona;                // into zone_, 0 for none
  };
  // A city as a point on the unit sphere; the search compares chords first
  // and only works out the exact distance for the few that can still win.
  struct Punto {
    double x, y, z;
  };
  struct Sfera {
    double x, y, z, raggio;
  };
  struct Trovata {
    std::int32_t indice = -1;  // into citta_, -1 for none
    double km = 0;
    double a = 0;  // haversine term of `km`
  };
  struct Chiave {
    double lat, lon;
    bool operator==(const Chiave&) const = default;
  };
  struct Voce {
    Chiave chiave;
    std::int32_t indice;  // into citta_, -1 for no city
    bool usata;
  };

  void _carica(std::string_view testo);
  void _aggiungi(double lat, double lon, std::string_view nome, std::string_view codice,
                 std::string_view popolazione = {}, std::string_view zona = {});
  std::int32_t _indice(const std::optional<Posizione>& gps);
  std::int32_t _area(std::int32_t indice) const;
  static double _km(double lat1, double lon1, double lat2, double lon2);
  Trovata _cerca(double lat, double lon, int raggio_righe, int raggio_colonne,
                 double soglia_a) const;
  std::int32_t _vicino(double lat, double lon);
  void _componi();
  const std::string& _nome_cartella(std::int32_t indice);
  const Voce* _nel_memo(const Chiave& chiave) const;
  void _memorizza(const Chiave& chiave, std::int32_t indice);
  std::string_view _testo(std::size_t inizio, std::size_t lungo) const {
    return std::string_view(testi_).substr(inizio, lungo);
  }

  void _apri(const fs::path& percorso);

  std::string dettaglio_;
  fs::path da_caricare_;  // set while a deferred list waits for its first question
  std::function<void(const std::exception&)> guasto_;
  // The grid: cities of cell (r, c), r in [-90, 89] and c in [-180, 179], are
  // citta_[inizio_[k]] to citta_[inizio_[k + 1] - 1] in file order, with
  // k = (r + 90) * 360 + c + 180. Cities outside those cells can never be met
  // by the search and are only counted.
  std::vector<Citta> citta_;
  std::vector<Punto> punti_;
  std::vector<std::uint32_t> inizio_;
  std::vector<Sfera> sfere_;  // a bound of each cell, at its first city's index
  std::size_t contate_ = 0;
  std::vector<std::int32_t> celle_;  // while loading: the cell of each city
  std::string testi_;
  // The memo: open addressing with linear probing, at most half full.
  std::vector<Voce> memo_;
  std::size_t memo_usate_ = 0;
  std::vector<std::string> nomi_;                 // folder name per city, built on first use
  std::vector<std::string> zone_{std::string()};  // the distinct time zones, none first
  std::unordered_map<std::string, std::uint32_t> indici_zone_;  // while loading: into zone_
  std::uint32_t ultima_zona_ = 0;  // while loading: the zone of the last city read
};

// With the detail "area", a city within this distance of a city of its
// country at least `AREA_VOLTE` as populous takes that city's name (the most
// populous such one, and that one's in turn, so a suburb of a suburb takes
// the large city's): a suburb takes the name of the city people say they were
// in. A city the list gives no people for counts as 1,000, the least the
// shipped list holds.
inline constexpr double AREA_KM = 15;
inline constexpr std::uint64_t AREA_VOLTE = 10;

// `nome` made safe as a folder name.
std::string pulisci_nome(std::string_view nome);

}  // namespace kivora
