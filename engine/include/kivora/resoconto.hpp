// The ledger of a run: every regular file the listing met, with what became
// of it, counted and, when asked, written out as a CSV report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/scoperta.hpp"
#include "kivora/trasferimento.hpp"

namespace kivora {

// What became of one file of the sources.
enum class Sorte : std::uint8_t {
  posato,                  // placed (in a preview: to be placed)
  gia_nella_destinazione,  // it is itself one of the destination's files: it stays
  doppione_da_parte,       // an exact duplicate, set aside in "_Duplicates"
  doppione_saltato,        // an exact duplicate, skipped
  fallito,                 // its step failed, for the reason given
  lasciato,                // left in the source by the listing, for the reason given
  non_raggiunto,           // the run ended (Stop, a full disk) before it
};

// A companion of a listed media file, as the listing found it.
struct Compagno {
  std::string file;
  std::string nota;  // why it goes with this one of two that could claim it
};

// The outcome as the report writes it ("PLACED").
std::string_view testo_sorte(Sorte s);

// Kinds of left files counted one by one; any further kind is counted under
// ALTRI_TIPI, so that a tree of odd names cannot grow the summary without end.
inline constexpr std::size_t TIPI_CONTATI = 256;
inline constexpr std::string_view ALTRI_TIPI = "*";

// The ledger. Keeps counters only, except the rows of a report: those are
// written to the report's partial file as they come once `apri` was called,
// and held as CSV text until then (a real run opens its report only once its
// destination is made, after the listing). Not shared between threads.
class Resoconto final : public Lasciati {
 public:
  // `righe`: a report will (or may) be written, so rows before `apri` are held.
  explicit Resoconto(bool righe) : righe_(righe) {}

  // A file the listing leaves where it is.
  void lascia(std::string_view file, Motivo motivo) override;
  // A companion of `media`: held until the run takes it (`prendi_compagni`),
  // or, without companions, left as any other file.
  void accompagna(std::string_view file, std::string_view media, std::string_view nota) override;
  // From now on companions are left where they are, as files of no media.
  void senza_compagni() { compagni_attivi_ = false; }
  // The companions of the listed file `media`, taken out of the ledger's
  // keeping, in name order; the run accounts for each.
  std::vector<Compagno> prendi_compagni(const std::string& media);
  // A companion that stays in the source since its media file does: counted
  // as left for being a companion, `perche` saying why.
  void resta(std::string_view file, std::string_view perche);
  // Every companion not taken (its media file was not reached), as not reached.
  void compagni_non_raggiunti();

  // A listed file's outcome: `dove`, its place in the destination (for a
  // skipped duplicate, the file it duplicates); `perche`, a failure's reason.
  void annota(Sorte sorte, std::string_view file, std::string_view dove = {},
              std::string_view perche = {});

  // From now on rows go to a partial file beside `file`, the rows held so far
  // first. Throws std::system_error.
  void apri(const fs::path& file);

  // Gives the report its name, replacing the one an earlier run wrote, once
  // every row is durable. Nothing when `apri` was not called. A failure to
  // write any row (a full disk too) removes the partial file and is given as
  // its message; the run's files are not affected.
  std::optional<std::string> conferma();

  std::uint64_t lasciati() const { return lasciati_; }
  std::uint64_t lasciati(Motivo m) const { return per_motivo_[static_cast<std::size_t>(m)]; }
  // Left files by kind: the lower-case extension, "" for none.
  const std::map<std::string, std::uint64_t>& per_tipo() const { return per_tipo_; }

 private:
  void riga(std::string_view sorte, std::string_view file, std::string_view dove,
            std::string_view perche);
  void scarica();

  bool righe_;
  std::string attesa_;  // rows not yet written
  std::optional<FileTemporaneo> file_;
  std::optional<std::string> errore_;
  std::uint64_t lasciati_ = 0;
  std::array<std::uint64_t, MOTIVI.size()> per_motivo_{};
  std::map<std::string, std::uint64_t> per_tipo_;
  bool compagni_attivi_ = true;
  std::unordered_map<std::string, std::vector<Compagno>> compagni_;  // by media file
};

}  // namespace kivora
