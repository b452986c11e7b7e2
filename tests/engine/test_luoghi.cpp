#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "kivora/luoghi.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::scrivi;

constexpr std::string_view INTESTAZIONE = "lat,lon,name,admin1,population,country\n";

constexpr double GRADI = std::numbers::pi / 180.0;

// The haversine term between two points, each given by its latitude in
// radians, that latitude's cosine and its longitude in degrees.
double haversine(double p1, double c1, double lon1, double p2, double c2, double lon2) {
  const double s1 = std::sin((p2 - p1) / 2);
  const double s2 = std::sin((lon2 - lon1) * GRADI / 2);
  return s1 * s1 + c1 * c2 * s2 * s2;
}

double km_da(double a) { return 12742 * std::asin(std::min(1.0, std::sqrt(a))); }

// Distance in km as the lookup defines it (haversine on a 12,742 km sphere).
double km(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * GRADI, p2 = lat2 * GRADI;
  return km_da(haversine(p1, std::cos(p1), lon1, p2, std::cos(p2), lon2));
}

struct CittaProva {
  double lat, lon;
  std::string nome;
  std::string codice = "IT";
  double phi = lat * GRADI;
  double cos_phi = std::cos(phi);
  std::string zona = "";
};

// The folder names that the nearest cities to the rounded (lat, lon) give,
// found by measuring the distance to every city; empty when none lies within
// 300 km. Several names come back only for cities at equal distance.
template <typename Nome>
std::set<std::string> piu_vicine(const std::vector<CittaProva>& citta, double lat, double lon,
                                 Nome&& nome) {
  const double lat_r = arrotonda_millesimi(lat), lon_r = arrotonda_millesimi(lon);
  const double phi = lat_r * GRADI, cos_phi = std::cos(phi);
  double migliore = std::numeric_limits<double>::infinity();
  double migliore_a = std::numeric_limits<double>::infinity();
  std::set<std::string> nomi;
  for (const auto& c : citta) {
    const double a = haversine(phi, cos_phi, lon_r, c.phi, c.cos_phi, c.lon);
    if (a > migliore_a * (1 + 1e-9)) continue;  // plainly farther: spare the asin
    const double d = km_da(a);
    if (d < migliore) {
      migliore = d;
      migliore_a = a;
      nomi.clear();
    }
    if (d == migliore) nomi.insert(nome(c));
  }
  if (migliore > 300) nomi.clear();
  return nomi;
}

std::string riga(double lat, double lon, std::string_view nome, std::string_view codice) {
  std::ostringstream s;
  s.precision(17);
  s << lat << ',' << lon << ',' << nome << ",,," << codice << '\n';
  return s.str();
}

struct Elenco {
  CartellaTemp cartella;
  fs::path file() const { return cartella / "cities.csv"; }
  Luoghi carica(std::string_view contenuto, std::string dettaglio = "citta") {
    scrivi(file(), contenuto);
    return Luoghi(file(), std::move(dettaglio));
  }
};

std::optional<std::string> nome_a(Luoghi& l, double lat, double lon) {
  return l.nome(Posizione{lat, lon});
}

// The message of the KivoraError that `f` throws, or "" when it throws none.
template <typename F>
std::string errore_di(F&& f) {
  try {
    f();
  } catch (const KivoraError& e) {
    return e.what();
  }
  return "";
}

// ---- rounding ---------------------------------------------------------------

TEST(Luoghi, ArrotondaEsempi) {
  struct Caso {
    double x, atteso;
  } casi[] = {
      {1.0005, 1.0},     {2.0005, 2.001},   {12.3455, 12.345},   {7.0625, 7.062}, {7.0635, 7.064},
      {-0.0004, 0.0},    {-2.0005, -2.001}, {-7.0625, -7.062},   {0.0625, 0.062}, {0.0615, 0.061},
      {179.9999, 180.0}, {45.4642, 45.464}, {-33.8675, -33.867},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(arrotonda_millesimi(c.x), c.atteso);
  }
  EXPECT_TRUE(std::signbit(arrotonda_millesimi(-0.0004)));
}

// x * 1000 needs at most 63 significant bits, so a long double holds it
// exactly and rounds it half-to-even without error: an independent answer.
TEST(Luoghi, ArrotondaComeIlValoreEsatto) {
  static_assert(std::numeric_limits<long double>::digits >= 63);
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> gradi(-180, 180);
  std::uniform_int_distribution<int> millesimi(-180000, 180000);
  for (int i = 0; i < 200000; ++i) {
    double x = gradi(gen);
    if (i % 2 == 1) {  // next to a halfway point, where rounding is delicate
      x = (millesimi(gen) + 0.5) / 1000.0;
      for (int k = i % 7 - 3; k != 0; k += k > 0 ? -1 : 1) {
        x = std::nextafter(x, k > 0 ? 1e9 : -1e9);
      }
    }
    const long double esatto = std::nearbyintl(static_cast<long double>(x) * 1000.0L);
    const double atteso = static_cast<double>(esatto) / 1000.0;
    ASSERT_EQ(arrotonda_millesimi(x), atteso) << std::hexfloat << x;
  }
}

// ---- distance, search order and widening --------------------------------------

TEST(Luoghi, LimiteDeiTrecentoKm) {
  // The northernmost latitude still within 300 km of (10, 20), found by bisection.
  double sotto = 12, sopra = 13;
  while (std::nextafter(sotto, sopra) < sopra) {
    const double m = sotto + (sopra - sotto) / 2;
    if (m == sotto || m == sopra) break;
    (km(10, 20, m, 20) <= 300 ? sotto : sopra) = m;
  }
  ASSERT_LE(km(10, 20, sotto, 20), 300.0);
  ASSERT_GT(km(10, 20, sopra, 20), 300.0);

  Elenco e;
  Luoghi esatto = e.carica(std::string(INTESTAZIONE) + riga(sotto, 20, "Edge", "IT"));
  EXPECT_EQ(nome_a(esatto, 10, 20), "Italy - Edge");

  Elenco f;
  Luoghi oltre = f.carica(std::string(INTESTAZIONE) + riga(sopra, 20, "Edge", "IT"));
  EXPECT_EQ(nome_a(oltre, 10, 20), std::nullopt);

  // 300.5 km: 300.5 / 6371 radians north.
  const double lat_300_5 = 10 + 300.5 / 6371 * 180 / std::numbers::pi;
  ASSERT_NEAR(km(10, 20, lat_300_5, 20), 300.5, 1e-6);
  Elenco g;
  Luoghi lontano = g.carica(std::string(INTESTAZIONE) + riga(lat_300_5, 20, "Far", "IT"));
  EXPECT_EQ(nome_a(lontano, 10, 20), std::nullopt);
}

TEST(Luoghi, PariDistanzaVinceIlPrimoIncontrato) {
  // Offsets of 0.25 degrees are exact, so the two distances are equal.
  struct Caso {
    const char* nome;
    double lat, lon;
    std::string righe;
    std::string atteso;
  } casi[] = {
      {"west cell before east cell, whatever the file order", 10.5, 21.0,
       riga(10.5, 21.25, "East", "IT") + riga(10.5, 20.75, "West", "IT"), "Italy - West"},
      {"south row before north row", 11.0, 20.5,
       riga(11.25, 20.5, "North", "IT") + riga(10.75, 20.5, "South", "IT"), "Italy - South"},
      {"same cell: file order", 10.5, 20.5,
       riga(10.5, 20.75, "First", "IT") + riga(10.5, 20.25, "Second", "IT"), "Italy - First"},
      {"exactly on a city", 10.5, 20.5,
       riga(10.5, 20.501, "Near", "IT") + riga(10.5, 20.5, "Here", "IT"), "Italy - Here"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Elenco e;
    Luoghi l = e.carica(std::string(INTESTAZIONE) + c.righe);
    EXPECT_EQ(nome_a(l, c.lat, c.lon), c.atteso);
  }
}

TEST(Luoghi, AttraversaIlCentottantesimoMeridiano) {
  Elenco e;
  Luoghi l = e.carica(std::string(INTESTAZIONE) + riga(10, 179.0, "Decoy", "FJ") +
                      riga(10, -179.9, "Across", "FJ") + riga(-16, 179.95, "Back", "FJ"));
  EXPECT_EQ(nome_a(l, 10, 179.9), "Fiji - Across");
  EXPECT_EQ(nome_a(l, -16, -179.9), "Fiji - Back");
}

TEST(Luoghi, AllargaLaRicerca) {
  struct Caso {
    const char* nome;
    double lat, lon;
    std::string righe;
    std::optional<std::string> atteso;
  } casi[] = {
      // 80 km north in the 3 x 3 block, but a city 60 km east lies one column
      // beyond it; 80 km exceeds the threshold at latitude 60.5, so the search
      // widens and finds it.
      {"nearer city just outside the first block", 60.5, 10.95,
       riga(61.22, 10.95, "North", "NO") + riga(60.5, 12.05, "East", "SE"), "Sweden - East"},
      {"empty block at the equator", 0.5, 0.5, riga(3.1, 0.5, "Far", "GH"), "Ghana - Far"},
      // Near the pole one search covers every column.
      {"across the pole", 89.5, 0.5, riga(89.2, 179.5, "Other side", "GL"),
       "Greenland - Other side"},
      {"nothing within reach", -60, -120, riga(-50, -120, "Too far", "CL"), std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Elenco e;
    Luoghi l = e.carica(std::string(INTESTAZIONE) + c.righe);
    EXPECT_EQ(nome_a(l, c.lat, c.lon), c.atteso);
  }
}

// ---- names -------------------------------------------------------------------

TEST(Luoghi, NomeDellaCartella) {
  struct Caso {
    std::string nome, codice, per_citta, per_paese;
  } casi[] = {
      {"Ubud", "ID", "Indonesia - Ubud", "Indonesia"},
      {"Singapore", "SG", "Singapore", "Singapore"},
      {"singapore", "SG", "Singapore - singapore", "Singapore"},
      {"Town", "QQ", "QQ - Town", "QQ"},
      {"Bad/Name: Here", "IT", "Italy - Bad Name Here", "Italy"},
      {"\"..\"", "", "-", "No location"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    for (const std::string dettaglio : {"citta", "paese"}) {
      Elenco e;
      Luoghi l =
          e.carica(std::string(INTESTAZIONE) + riga(-8.5, 115.25, c.nome, c.codice), dettaglio);
      EXPECT_EQ(nome_a(l, -8.5, 115.25), dettaglio == "paese" ? c.per_paese : c.per_citta);
    }
  }
}

TEST(Luoghi, SenzaPosizione) {
  Elenco e;
  Luoghi l = e.carica(std::string(INTESTAZIONE) + riga(45.4642, 9.19, "Milan", "IT"));
  EXPECT_EQ(l.nome(std::nullopt), std::nullopt);
  EXPECT_EQ(nome_a(l, std::nan(""), 9.19), std::nullopt);
  EXPECT_EQ(nome_a(l, 45.4642, std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(nome_a(l, 91, 9.19), std::nullopt);
  // A position that rounds to the city's own spot, asked twice (the second
  // answer comes from the memo).
  EXPECT_EQ(nome_a(l, 45.46421, 9.1899), "Italy - Milan");
  EXPECT_EQ(nome_a(l, 45.4642, 9.19), "Italy - Milan");
}

TEST(Luoghi, PaesiCompleti) {
  EXPECT_EQ(PAESI.size(), 250u);
  EXPECT_EQ(PAESI.front().codice, "AD");
  EXPECT_EQ(PAESI.back().nome, "Zimbabwe");
  EXPECT_EQ(nome_paese("CD"), "DR Congo");
  EXPECT_EQ(nome_paese("GB"), "United Kingdom");
  EXPECT_EQ(nome_paese("XK"), "Kosovo");
  EXPECT_EQ(nome_paese("ZZ"), "ZZ");
  EXPECT_EQ(nome_paese("id"), "id");
}

TEST(Luoghi, PulisciNome) {
  struct Caso {
    std::string dentro, fuori;
  } casi[] = {
      {"Indonesia - Ubud", "Indonesia - Ubud"},
      {"a/b:c", "a b c"},
      {"<>:\"/\\|?*x", "x"},
      {"a\tb\x01\x1f"
       "c",
       "a b c"},
      {"a \xc2\xa0\xe3\x80\x80 b", "a b"},    // no-break and ideographic spaces
      {"a\xe2\x80\x8a\xe2\x80\xa8z", "a z"},  // hair space, line separator
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},       // zero-width space is not white space
      {" . .Bern. . ", "Bern"},
      {"St. Gallen.", "St. Gallen"},
      {". . ..", "No location"},
      {"", "No location"},
      {"Zürich", "Zürich"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.dentro);
    EXPECT_EQ(pulisci_nome(c.dentro), c.fuori);
  }
}

// ---- reading the list --------------------------------------------------------

TEST(Luoghi, FormatiEFineRiga) {
  const std::string tab_ubud = "1\tUbud\tUbud\t\t-8.5069\t115.2625\tP\tPPL\tID\t\t\n";
  const std::string tab_sezione = "2\tSection\tSection\t\t-8.5069\t115.2625\tP\tPPLX\tID\t\t\n";
  struct Caso {
    const char* nome;
    std::string contenuto;
    std::optional<std::string> atteso;
  } casi[] = {
      {"CSV, LF", "lat,lon,name,a,b,country\n-8.5069,115.2625,Ubud,,,ID\n", "Indonesia - Ubud"},
      {"CSV, CRLF", "lat,lon,name,a,b,country\r\n-8.5069,115.2625,Ubud,,,ID\r\n",
       "Indonesia - Ubud"},
      {"CSV, CR", "lat,lon,name,a,b,country\r-8.5069,115.2625,Ubud,,,ID\r", "Indonesia - Ubud"},
      {"CSV, no final break", "lat,lon,name,a,b,country\n-8.5069,115.2625,Ubud,,,ID",
       "Indonesia - Ubud"},
      {"CSV header in upper case", "LAT,LON,NAME,A,B,COUNTRY\n-8.5069,115.2625,Ubud,,,ID\n",
       "Indonesia - Ubud"},
      {"CSV quoting",
       "lat,lon,name,a,b,country\n\"-8.5069\",115.2625,\"Ubud, \"\"Bali\"\"\",,,ID\n",
       "Indonesia - Ubud, Bali"},
      {"CSV line break inside quotes",
       "lat,lon,name,a,b,country\n-8.5069,115.2625,\"Ub\r\nud\",\"x\ny\",,ID\n",
       "Indonesia - Ub ud"},
      {"CSV blank lines and short records skipped",
       "lat,lon,name,a,b,country\n\n-8.5,115.25,Short,,ID\n\r\n-8.5069,115.2625,Ubud,,,ID\n",
       "Indonesia - Ubud"},
      {"CSV bad number skipped",
       "lat,lon,name,a,b,country\n-8.5069,east,Bad,,,ID\n-8.5069,115.2625,Ubud,,,ID\n",
       "Indonesia - Ubud"},
      {"tab layout: the first line is data", tab_ubud, "Indonesia - Ubud"},
      {"tab layout, CRLF", "1\tUbud\tUbud\t\t-8.5069\t115.2625\tP\tPPL\tID\r\n",
       "Indonesia - Ubud"},
      {"tab layout, CR only",
       tab_sezione.substr(0, tab_sezione.size() - 1) + "\r" +
           tab_ubud.substr(0, tab_ubud.size() - 1) + "\r",
       "Indonesia - Ubud"},
      {"tab layout: sections of cities skipped", tab_sezione + tab_ubud, "Indonesia - Ubud"},
      {"tab layout: short lines skipped",
       "1\tShort\tShort\t\t-8.5069\t115.2625\tP\tPPL\n" + tab_ubud, "Indonesia - Ubud"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Elenco e;
    Luoghi l = e.carica(c.contenuto);
    EXPECT_EQ(nome_a(l, -8.5069, 115.2625), c.atteso);
  }
}

TEST(Luoghi, RegolaDeiNumeri) {
  struct Caso {
    const char* testo;
    bool numero;
  } casi[] = {
      {"12.5", true},   {" 12.5\t", true},   {"+12.5", true},  {"-.5", true},    {"12.", true},
      {"1.25e1", true}, {"125E-1", true},    {"1e-400", true}, {"0012.5", true}, {"", false},
      {"12,5", false},  {"1e", false},       {".", false},     {"-", false},     {"nan", false},
      {"inf", false},   {"Infinity", false}, {"1e999", false}, {"0x1p3", false}, {"1_0", false},
      {"12.5x", false}, {"1 2", false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    Elenco e;
    const std::string contenuto = std::string(INTESTAZIONE) + "\"" + c.testo + "\",10,Town,,,IT\n";
    if (c.numero) {
      EXPECT_NO_THROW(e.carica(contenuto));
    } else {
      EXPECT_EQ(errore_di([&] { e.carica(contenuto); }),
                "The list of cities is empty or not valid: " + e.file().string());
    }
  }
}

TEST(Luoghi, ElencoVuotoONonValido) {
  struct Caso {
    const char* nome;
    std::string contenuto;
  } casi[] = {
      {"empty file", ""},
      {"header only", std::string(INTESTAZIONE)},
      {"byte-order mark before the header",
       "\xef\xbb\xbf" + std::string(INTESTAZIONE) + "-8.5069,115.2625,Ubud,,,ID\n"},
      {"unknown layout", "city;lat;lon\nUbud;-8.5;115.2\n"},
      {"only sections of cities", "2\tSection\tSection\t\t-8.5\t115.2\tP\tPPLX\tID\n"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Elenco e;
    EXPECT_EQ(errore_di([&] { e.carica(c.contenuto); }),
              "The list of cities is empty or not valid: " + e.file().string());
  }
}

TEST(Luoghi, ErroriDiLettura) {
  CartellaTemp t;
  try {
    Luoghi(t / "none.csv", "citta");
    FAIL() << "no error for a missing list";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  scrivi(t / "latin1.csv", std::string(INTESTAZIONE) + "47.37,8.54,Z\xfcrich,,,CH\n");
  EXPECT_NE(errore_di([&] { Luoghi(t / "latin1.csv", "citta"); }).find("UTF-8"), std::string::npos);
}

TEST(Luoghi, FileLuoghiMancante) {
  // The test binary's folder holds no list.
  const fs::path atteso = cartella_programma() / "cities.csv";
  ASSERT_FALSE(fs::exists(atteso));
  EXPECT_EQ(errore_di([] { file_luoghi(); }), "The list of cities is missing: " + atteso.string());
}

// ---- time zones ----------------------------------------------------------------

// A list with the zone column, one without it, the GeoNames table's own
// column, and zone texts that cannot be a zone's name.
TEST(Luoghi, FusoDellaCittaPiuVicina) {
  CartellaTemp t;
  const std::string tab =
      "1\tUbud\tUbud\t\t-8.5069\t115.2625\tP\tPPL\tID\t\t02\t\t\t\t30000\t\t"
      "\tAsia/Makassar\t2020-01-01\n"
      "2\tShort\tShort\t\t48.85\t2.35\tP\tPPL\tFR\n";
  struct Caso {
    const char* nome;
    std::string testo;
    std::optional<std::string> ubud, parigi;
  } casi[] = {
      {"seven fields",
       "lat,lon,name,admin1,population,country,timezone\n"
       "-8.5069,115.2625,Ubud,02,30000,ID,Asia/Makassar\n"
       "48.85,2.35,Paris,11,2000000,FR,Europe/Paris\n",
       "Asia/Makassar", "Europe/Paris"},
      {"six fields", std::string(INTESTAZIONE) + "-8.5069,115.2625,Ubud,02,30000,ID\n",
       std::nullopt, std::nullopt},
      {"some with, some without",
       "lat,lon,name,admin1,population,country,timezone\n"
       "-8.5069,115.2625,Ubud,02,30000,ID\n"
       "48.85,2.35,Paris,11,2000000,FR,Europe/Paris\n",
       std::nullopt, "Europe/Paris"},
      {"not a zone's name",
       "lat,lon,name,admin1,population,country,timezone\n"
       "-8.5069,115.2625,Ubud,02,30000,ID,Asia/Mak assar\n"
       "48.85,2.35,Paris,11,2000000,FR,\"../../etc/passwd\"\n",
       std::nullopt, std::nullopt},
      {"GeoNames table, short lines without", tab, "Asia/Makassar", std::nullopt},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(t / "cities.csv", c.testo);
    Luoghi l(t / "cities.csv", "citta");
    EXPECT_EQ(l.zona(Posizione{-8.5, 115.25}), c.ubud);
    EXPECT_EQ(l.zona(Posizione{48.86, 2.34}), c.parigi);
    EXPECT_EQ(l.zona(std::nullopt), std::nullopt);
    EXPECT_EQ(l.zona(Posizione{-60, -140}), std::nullopt);  // no city within reach
  }
}

// ---- areas -----------------------------------------------------------------------

TEST(Luoghi, AreaPrendeIlNomeDellaGrandeCitta) {
  CartellaTemp t;
  // Along one parallel at 45 degrees, where a degree of longitude is 78.5 km.
  const auto lon = [](double km) { return 10 + km / (111.0 * std::cos(45 * GRADI)); };
  std::string testo(INTESTAZIONE);
  const auto citta = [&](double km, const char* nome, const char* persone, const char* paese) {
    testo += "45," + std::to_string(lon(km)) + "," + nome + ",," + persone + "," + paese + "\n";
  };
  citta(0, "Big", "1000000", "IT");
  citta(10, "Suburb", "100000", "IT");       // exactly ten times smaller, 10 km away
  citta(24, "Outer", "5000", "IT");          // 14 km from Suburb, 24 from Big: a suburb of it
  citta(-14.5, "Unknown", "", "IT");         // no people given: counts as 1,000
  citta(-30, "Medium", "200000", "IT");      // 30 km away: its own name
  citta(-42, "Near medium", "30000", "IT");  // within 15 km, but not ten times smaller
  citta(100, "Border", "1000", "SM");        // another country keeps its name ...
  citta(105, "Rival", "5000000", "IT");      // ... beside a larger city of its neighbour
  citta(200, "Lone", "2000", "IT");
  citta(216, "Too far", "10", "IT");  // 16 km from Lone
  scrivi(t / "cities.csv", testo);
  Luoghi area(t / "cities.csv", "area");
  Luoghi per_citta(t / "cities.csv", "citta");
  struct Caso {
    double km;
    const char* area;
    const char* citta;
  } casi[] = {
      {0, "Italy - Big", "Italy - Big"},
      {10, "Italy - Big", "Italy - Suburb"},
      {24, "Italy - Big", "Italy - Outer"},
      {-14.5, "Italy - Big", "Italy - Unknown"},
      {-30, "Italy - Medium", "Italy - Medium"},
      {-42, "Italy - Near medium", "Italy - Near medium"},
      {100, "San Marino - Border", "San Marino - Border"},
      {105, "Italy - Rival", "Italy - Rival"},
      {216, "Italy - Too far", "Italy - Too far"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.km);
    EXPECT_EQ(nome_a(area, 45, lon(c.km)), c.area);
    EXPECT_EQ(nome_a(per_citta, 45, lon(c.km)), c.citta);
  }
  // The country detail is untouched by areas, and a list without
  // populations names every place as the city detail does.
  Luoghi paese(t / "cities.csv", "paese");
  EXPECT_EQ(nome_a(paese, 45, lon(10)), "Italy");
  scrivi(t / "senza.csv", std::string(INTESTAZIONE) + "45,10,Big,,,IT\n45," +
                              std::to_string(lon(5)) + ",Small,,,IT\n");
  Luoghi senza(t / "senza.csv", "area");
  EXPECT_EQ(nome_a(senza, 45, lon(5)), "Italy - Small");
}

// ---- zip archives ------------------------------------------------------------

void scrivi_zip(const fs::path& file,
                const std::vector<std::pair<std::string, std::string>>& membri) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [nome, dati] : membri) {
    zip_source_t* s = zip_source_buffer(z, dati.data(), dati.size(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_GE(zip_file_add(z, nome.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(Luoghi, ArchivioZip) {
  const std::string csv = std::string(INTESTAZIONE) + riga(-8.5069, 115.2625, "Ubud", "ID");
  const std::string tab = "1\tSeminyak\tSeminyak\t\t-8.5069\t115.2625\tP\tPPL\tID\n";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Caso {
    const char* nome;
    std::vector<std::pair<std::string, std::string>> membri;
    std::optional<std::string> atteso;  // nothing: the list is refused as empty
  } casi[] = {
      {"an image first, then a table",
       {{"photo.jpg", png}, {"cities.txt", tab}},
       "Indonesia - Seminyak"},
      {"first list member wins", {{"a/cities.CSV", csv}, {"b.txt", tab}}, "Indonesia - Ubud"},
      {"no list member", {{"photo.jpg", png}, {"readme", csv}}, std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    const fs::path file = t / "cities.csv";
    scrivi_zip(file, c.membri);
    if (c.atteso) {
      Luoghi l(file, "citta");
      EXPECT_EQ(nome_a(l, -8.5069, 115.2625), c.atteso);
    } else {
      EXPECT_EQ(errore_di([&] { Luoghi(file, "citta"); }),
                "The list of cities is empty or not valid: " + file.string());
    }
  }
}

TEST(Luoghi, ArchivioConMembroEnormeRifiutato) {
  CartellaTemp t;
  const fs::path file = t / "cities.csv";
  scrivi_zip(file, {{"cities.csv", std::string(INTESTAZIONE) + riga(1, 1, "A", "IT")}});
  // Claim 4 GB in the central directory entry (uncompressed size at offset 24).
  std::string dati = prova::leggi(file);
  const auto cd = dati.find(std::string_view("PK\1\2", 4));
  ASSERT_NE(cd, std::string::npos);
  for (std::size_t k = 0; k < 4; ++k) dati[cd + 24 + k] = '\xff';
  scrivi(file, dati);
  EXPECT_EQ(errore_di([&] { Luoghi(file, "citta"); }),
            "The list of cities is empty or not valid: " + file.string());

  scrivi(t / "broken.csv", dati.substr(0, 10) + dati.substr(dati.size() - 22));
  EXPECT_EQ(errore_di([&] { Luoghi(t / "broken.csv", "citta"); }),
            "The list of cities is empty or not valid: " + (t / "broken.csv").string());
}

// ---- against a brute-force search --------------------------------------------

TEST(Luoghi, ComeLaRicercaCompleta) {
  std::mt19937_64 gen(2024);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> vicino(0, 0.4);
  // Dense clusters, scattered towns and empty regions, with a few rounded
  // spots shared by several cities; up to 80 degrees north and south, where
  // the cell search is exact.
  std::vector<CittaProva> citta;
  std::vector<std::pair<double, double>> centri;
  for (int i = 0; i < 40; ++i) centri.emplace_back(u(gen) * 150 - 75, u(gen) * 360 - 180);
  std::string contenuto(INTESTAZIONE);
  for (int i = 0; i < 6000; ++i) {
    double lat, lon;
    if (i % 3 == 0) {
      lat = u(gen) * 160 - 80;
      lon = u(gen) * 360 - 180;
    } else {
      const auto& [clat, clon] = centri[static_cast<std::size_t>(i) % centri.size()];
      lat = std::clamp(clat + vicino(gen), -80.0, 80.0);
      lon = std::remainder(clon + vicino(gen), 360.0);
      if (lon == 180) lon = -180;
    }
    if (i % 50 == 0) lat = std::round(lat * 10) / 10, lon = std::round(lon * 10) / 10;
    citta.push_back({lat, lon, "C" + std::to_string(i)});
    contenuto += riga(lat, lon, citta.back().nome, "IT");
  }
  Elenco e;
  Luoghi l = e.carica(contenuto);

  int trovate = 0;
  for (int i = 0; i < 4000; ++i) {
    double lat, lon;
    if (i % 2 == 0) {
      lat = u(gen) * 160 - 80;
      lon = u(gen) * 360 - 180;
    } else {  // close to a city, where the cells are crowded
      const auto& c = citta[static_cast<std::size_t>(u(gen) * static_cast<double>(citta.size()))];
      lat = std::clamp(c.lat + vicino(gen) / 4, -80.0, 80.0);
      lon = std::clamp(c.lon + vicino(gen) / 4, -180.0, 180.0);
    }
    const auto atteso =
        piu_vicine(citta, lat, lon, [](const CittaProva& c) { return "Italy - " + c.nome; });
    const auto trovato = nome_a(l, lat, lon);
    if (atteso.empty()) {
      EXPECT_EQ(trovato, std::nullopt) << lat << ", " << lon;
    } else {
      ++trovate;
      ASSERT_TRUE(trovato.has_value()) << lat << ", " << lon;
      EXPECT_TRUE(atteso.contains(*trovato)) << lat << ", " << lon << ": " << *trovato;
    }
  }
  EXPECT_GT(trovate, 2500);
}

// The shipped list, read like any other, at spots near its own cities.
TEST(Luoghi, ElencoDistribuito) {
  const fs::path file = fs::path(KIVORA_SOURCE_DIR) / "assets" / "cities.csv";
  ASSERT_TRUE(fs::exists(file));
  Luoghi l(file, "citta");

  std::vector<CittaProva> citta;
  std::ifstream f(file);
  std::string linea;
  std::getline(f, linea);
  while (std::getline(f, linea)) {
    std::vector<std::string> campi(1);
    bool tra_virgolette = false;
    for (std::size_t i = 0; i < linea.size(); ++i) {
      const char c = linea[i];
      if (c == '"' && tra_virgolette && i + 1 < linea.size() && linea[i + 1] == '"') {
        campi.back() += '"';
        ++i;
      } else if (c == '"') {
        tra_virgolette = !tra_virgolette;
      } else if (c == ',' && !tra_virgolette) {
        campi.emplace_back();
      } else {
        campi.back() += c;
      }
    }
    ASSERT_EQ(campi.size(), 7u) << linea;
    ASSERT_FALSE(campi[6].empty()) << linea;
    CittaProva c{std::stod(campi[0]), std::stod(campi[1]), campi[2], campi[5]};
    c.zona = campi[6];
    citta.push_back(std::move(c));
  }
  ASSERT_GT(citta.size(), 100000u);

  const auto nome = [](const CittaProva& c) {
    const std::string paese(nome_paese(c.codice));
    return pulisci_nome(c.nome == paese ? paese : paese + " - " + c.nome);
  };
  std::mt19937_64 gen(99);
  std::normal_distribution<double> scarto(0, 0.2);
  for (int i = 0; i < 150; ++i) {
    const CittaProva& c = citta[gen() % citta.size()];
    const double lat = std::clamp(c.lat + scarto(gen), -80.0, 80.0);
    const double lon = std::clamp(c.lon + scarto(gen), -180.0, 180.0);
    const auto attesi = piu_vicine(citta, lat, lon, nome);
    const auto trovato = nome_a(l, lat, lon);
    ASSERT_TRUE(trovato.has_value());
    EXPECT_TRUE(attesi.contains(*trovato)) << lat << ", " << lon << ": " << *trovato;
    // The zone is the nearest city's own.
    const auto zone = piu_vicine(citta, lat, lon, [](const CittaProva& v) { return v.zona; });
    const auto zona = l.zona(Posizione{lat, lon});
    ASSERT_TRUE(zona.has_value());
    EXPECT_TRUE(zone.contains(std::string(*zona))) << lat << ", " << lon << ": " << *zona;
  }
}

}  // namespace
}  // namespace kivora
