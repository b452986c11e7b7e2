#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kivora/fuso.hpp"
#include "kivora/luoghi.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::scrivi;

// Instants near midnight, the turn of a month or a year, and the changes of
// daylight saving time, in zones east and west of UTC and south of the equator.
TEST(Fuso, IstanteNelFuso) {
  struct Caso {
    const char* zona;
    std::int64_t istante;
    Data attesa;
  } casi[] = {
      // 2024-06-30 23:30:00 UTC: the 1st of July east of Greenwich, the 30th west.
      {"Europe/Paris", 1719790200, {2024, 7, 1, 1, 30, 0}},
      {"Asia/Tokyo", 1719790200, {2024, 7, 1, 8, 30, 0}},
      {"Asia/Kolkata", 1719790200, {2024, 7, 1, 5, 0, 0}},
      {"America/New_York", 1719790200, {2024, 6, 30, 19, 30, 0}},
      {"Pacific/Honolulu", 1719790200, {2024, 6, 30, 13, 30, 0}},
      {"UTC", 1719790200, {2024, 6, 30, 23, 30, 0}},
      // Paris springs forward at 01:00 UTC on 31 March 2024, falls back on 27 October.
      {"Europe/Paris", 1711846799, {2024, 3, 31, 1, 59, 59}},
      {"Europe/Paris", 1711846800, {2024, 3, 31, 3, 0, 0}},
      {"Europe/Paris", 1729990799, {2024, 10, 27, 2, 59, 59}},
      {"Europe/Paris", 1729990800, {2024, 10, 27, 2, 0, 0}},
      // New York springs forward at 07:00 UTC on 10 March 2024.
      {"America/New_York", 1710053999, {2024, 3, 10, 1, 59, 59}},
      {"America/New_York", 1710054000, {2024, 3, 10, 3, 0, 0}},
      // Sydney leaves daylight saving time at 16:00 UTC on 6 April 2024.
      {"Australia/Sydney", 1712419199, {2024, 4, 7, 2, 59, 59}},
      {"Australia/Sydney", 1712419200, {2024, 4, 7, 2, 0, 0}},
      // 2023-12-31 20:00 UTC is already the new year in Tokyo.
      {"Asia/Tokyo", 1704052800, {2024, 1, 1, 5, 0, 0}},
      {"America/Los_Angeles", 1704052800, {2023, 12, 31, 12, 0, 0}},
      // A leap day: 2024-02-29 22:00 UTC.
      {"Pacific/Kiritimati", 1709244000, {2024, 3, 1, 12, 0, 0}},
      {"America/Sao_Paulo", 1709244000, {2024, 2, 29, 19, 0, 0}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(std::string(c.zona) + " " + std::to_string(c.istante));
    EXPECT_EQ(data_nel_fuso(c.istante, c.zona), c.attesa);
  }
}

TEST(Fuso, ZoneSconosciuteEDateFuoriMisura) {
  EXPECT_EQ(data_nel_fuso(1719790200, "Mars/Olympus_Mons"), std::nullopt);
  EXPECT_EQ(data_nel_fuso(1719790200, ""), std::nullopt);
  EXPECT_EQ(data_nel_fuso(1719790200, "../../../etc/passwd"), std::nullopt);
  // Year 10000 and year 0 name no folder.
  EXPECT_EQ(data_nel_fuso(253402300800, "UTC"), std::nullopt);
  EXPECT_EQ(data_nel_fuso(-62135596801, "UTC"), std::nullopt);
  EXPECT_EQ(data_nel_fuso(INT64_MAX, "Europe/Paris"), std::nullopt);
  EXPECT_EQ(data_nel_fuso(INT64_MIN, "Europe/Paris"), std::nullopt);
  EXPECT_EQ(data_con_scarto(253402300799, 60), std::nullopt);
  EXPECT_EQ(data_con_scarto(INT64_MAX, 0), std::nullopt);
}

TEST(Fuso, IstanteConScarto) {
  struct Caso {
    int minuti;
    std::int64_t istante;
    Data attesa;
  } casi[] = {
      {120, 1719790200, {2024, 7, 1, 1, 30, 0}},   {-330, 1719790200, {2024, 6, 30, 18, 0, 0}},
      {0, 1719790200, {2024, 6, 30, 23, 30, 0}},   {840, 1704052800, {2024, 1, 1, 10, 0, 0}},
      {-720, 1709244000, {2024, 2, 29, 10, 0, 0}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.minuti);
    EXPECT_EQ(data_con_scarto(c.istante, c.minuti), c.attesa);
  }
}

// Which clock an instant is read by: the zone of the city near the position,
// else the camera's offset, else none (the caller keeps the computer's).
TEST(Fuso, ZonaDelLuogoPoiScartoPoiNulla) {
  CartellaTemp t;
  scrivi(t / "cities.csv",
         "lat,lon,name,admin1,population,country,timezone\n"
         "48.85,2.35,Paris,11,2000000,FR,Europe/Paris\n"
         "40.71,-74.01,New York City,NY,8000000,US,America/New_York\n"
         "-8.5069,115.2625,Ubud,02,30000,ID\n"
         "35.0,139.0,Nowhere,,1000,JP,Mars/Olympus_Mons\n");
  Luoghi l(t / "cities.csv", "citta");
  const std::int64_t mezzanotte = 1719790200;  // 2024-06-30 23:30:00 UTC
  const Posizione parigi{48.86, 2.34}, new_york{40.7, -74.0}, ubud{-8.5, 115.25},
      nessun_luogo{-60, -140}, zona_ignota{35.0, 139.0};
  struct Caso {
    const char* nome;
    std::optional<Posizione> gps;
    std::optional<int> scarto;
    std::optional<Data> attesa;
  } casi[] = {
      {"Paris", parigi, std::nullopt, Data{2024, 7, 1, 1, 30, 0}},
      {"New York", new_york, std::nullopt, Data{2024, 6, 30, 19, 30, 0}},
      {"the place beats the camera's offset", new_york, 540, Data{2024, 6, 30, 19, 30, 0}},
      {"no position: the offset", std::nullopt, 540, Data{2024, 7, 1, 8, 30, 0}},
      {"a city without a zone: the offset", ubud, -60, Data{2024, 6, 30, 22, 30, 0}},
      {"a zone the system lacks: the offset", zona_ignota, 60, Data{2024, 7, 1, 0, 30, 0}},
      {"no city within reach: the offset", nessun_luogo, 0, Data{2024, 6, 30, 23, 30, 0}},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt},
      {"a city without a zone, no offset", ubud, std::nullopt, std::nullopt},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(data_del_luogo(mezzanotte, c.gps, c.scarto, l), c.attesa);
  }
}

}  // namespace
}  // namespace kivora
