#include "kivora/fuso.hpp"

#include <date/tz.h>

#include <chrono>
#include <string>

#include "kivora/luoghi.hpp"

namespace kivora {

namespace {

using namespace std::chrono;

// Far enough beyond years 1 and 9999 in any zone; keeps the arithmetic of
// the calendar within its range.
constexpr std::int64_t PRIMO = -62135596800 - 2 * 86400;
constexpr std::int64_t ULTIMO = 253402300799 + 2 * 86400;

std::optional<Data> data_di(date::local_seconds locale) {
  const auto giorno = date::floor<date::days>(locale);
  const date::year_month_day ymd{giorno};
  const date::hh_mm_ss<seconds> ora{locale - giorno};
  const int anno = static_cast<int>(ymd.year());
  if (anno < 1 || anno > 9999) return std::nullopt;
  return Data{anno,
              static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day())),
              static_cast<int>(ora.hours().count()),
              static_cast<int>(ora.minutes().count()),
              static_cast<int>(ora.seconds().count())};
}

// The zone named `zona`; throws when the database lacks it. Photos come in
// runs from one place, so the last zone found on this thread is kept.
const date::time_zone* trova_zona(std::string_view zona) {
  thread_local std::string ultima;
  thread_local const date::time_zone* trovata = nullptr;
  if (trovata == nullptr || zona != ultima) {
    trovata = nullptr;
    const date::time_zone* z = date::locate_zone(zona);
    ultima.assign(zona);
    trovata = z;
  }
  return trovata;
}

}  // namespace

std::optional<Data> data_nel_fuso(std::int64_t istante, std::string_view zona) {
  if (istante < PRIMO || istante > ULTIMO || zona.empty()) return std::nullopt;
  try {
    return data_di(trova_zona(zona)->to_local(date::sys_seconds{seconds{istante}}));
  } catch (...) {
    // A zone the system's database lacks, or no database: no zone.
    return std::nullopt;
  }
}

std::optional<Data> data_con_scarto(std::int64_t istante, int minuti) {
  if (istante < PRIMO || istante > ULTIMO) return std::nullopt;
  return data_di(date::local_seconds{seconds{istante} + std::chrono::minutes{minuti}});
}

std::optional<Data> data_del_luogo(std::int64_t istante, const std::optional<Posizione>& gps,
                                   std::optional<int> scarto, Luoghi& fusi) {
  if (const std::optional<std::string_view> zona = fusi.zona(gps)) {
    if (std::optional<Data> d = data_nel_fuso(istante, *zona)) return d;
  }
  if (scarto) return data_con_scarto(istante, *scarto);
  return std::nullopt;
}

}  // namespace kivora
