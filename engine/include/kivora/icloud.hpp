// iCloud Photos exports: what each part's "Photo Details.csv" says of its photos.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivora/comune.hpp"

namespace kivora {

// A details file larger than this is not one (a part of 10,000 photos writes
// about a megabyte), and a field longer than CAMPO_MASSIMO neither: either
// makes the file give nothing.
inline constexpr std::size_t DIMENSIONE_MASSIMA_DETTAGLI = std::size_t{64} << 20;
inline constexpr std::size_t CAMPO_MASSIMO = 4096;

// The date of an `originalCreationDate` as the export writes it ("Monday July
// 1,2024 1:30 AM GMT"; the weekday, the comma's space, the seconds and a
// 24-hour clock may vary, and the zone may be "GMT", "UTC", an offset such as
// "GMT+02:00" or "+0530", or missing). With a zone, the date is the instant's
// in the computer's local time and `istante` is set; without one, the wall
// clock as written. Nothing when it cannot be read.
Lettura leggi_data_icloud(std::string_view testo);

// The rows of one details file by image name: their date and whether they
// are marked deleted. Nothing when the file is missing, too large, damaged,
// or lacks the image name column; names already in `righe` are kept.
bool leggi_dettagli(const fs::path& csv, std::unordered_map<std::string, Lettura>& righe);

// Finds the details row of a file in an iCloud export part. Reads each part's
// details files once, at its first file; safe on any thread.
class DettagliIcloud {
 public:
  // What the details say of `file` when it stands in the "Photos" folder of a
  // part ("iCloud Photos Part 1 of 3"), read from the part's "Photo
  // Details.csv" files (also "Photo Details-1.csv" …, in the part or in its
  // "Photos" folder); nothing when no row names it. Never fails.
  std::optional<Lettura> trova(const fs::path& file);

 private:
  std::mutex blocco_;
  std::unordered_map<std::string, std::unordered_map<std::string, Lettura>> parti_;
};

}  // namespace kivora
