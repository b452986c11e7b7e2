#include "kivora/resoconto.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "kivora/csv.hpp"
#include "kivora/errori.hpp"
#include "kivora/fd.hpp"

namespace kivora {

namespace {

// Rows are written in pieces of about this size: a million rows cost a few
// hundred writes, and memory never holds more than one piece once open.
constexpr std::size_t PEZZO = std::size_t{256} << 10;

}  // namespace

std::string_view testo_sorte(Sorte s) {
  switch (s) {
    case Sorte::posato:
      return "PLACED";
    case Sorte::gia_nella_destinazione:
      return "ALREADY_IN_DESTINATION";
    case Sorte::doppione_da_parte:
      return "DUPLICATE_SET_ASIDE";
    case Sorte::doppione_saltato:
      return "DUPLICATE_SKIPPED";
    case Sorte::fallito:
      return "FAILED";
    case Sorte::lasciato:
      return "LEFT";
    case Sorte::non_raggiunto:
      return "NOT_REACHED";
  }
  return "?";
}

void Resoconto::lascia(std::string_view file, Motivo motivo) {
  ++lasciati_;
  ++per_motivo_[static_cast<std::size_t>(motivo)];
  const std::string tipo = estensione(fs::path(file.substr(file.rfind('/') + 1)));
  if (const auto it = per_tipo_.find(tipo); it != per_tipo_.end()) {
    ++it->second;
  } else {
    ++per_tipo_[per_tipo_.size() < TIPI_CONTATI ? tipo : std::string(ALTRI_TIPI)];
  }
  riga(testo_sorte(Sorte::lasciato), file, {}, testo_motivo(motivo));
}

void Resoconto::accompagna(std::string_view file, std::string_view media, std::string_view nota) {
  if (!compagni_attivi_) {
    lascia(file, Motivo::non_media);
    return;
  }
  compagni_[std::string(media)].push_back({std::string(file), std::string(nota)});
}

std::vector<Compagno> Resoconto::prendi_compagni(const std::string& media) {
  const auto it = compagni_.find(media);
  if (it == compagni_.end()) return {};
  std::vector<Compagno> presi = std::move(it->second);
  compagni_.erase(it);
  return presi;
}

void Resoconto::resta(std::string_view file, std::string_view perche) {
  ++lasciati_;
  ++per_motivo_[static_cast<std::size_t>(Motivo::compagno)];
  riga(testo_sorte(Sorte::lasciato), file, {}, perche);
}

void Resoconto::compagni_non_raggiunti() {
  std::vector<std::string> file;
  for (auto& [media, compagni] : compagni_) {
    for (Compagno& c : compagni) file.push_back(std::move(c.file));
  }
  compagni_.clear();
  std::sort(file.begin(), file.end());
  for (const std::string& f : file) riga(testo_sorte(Sorte::non_raggiunto), f, {}, {});
}

void Resoconto::annota(Sorte sorte, std::string_view file, std::string_view dove,
                       std::string_view perche) {
  riga(testo_sorte(sorte), file, dove, perche);
}

void Resoconto::riga(std::string_view sorte, std::string_view file, std::string_view dove,
                     std::string_view perche) {
  if (!righe_ && !file_) return;
  if (errore_) return;
  csv::scrivi_riga(attesa_, {sorte, file, dove, perche});
  if (file_ && attesa_.size() >= PEZZO) scarica();
}

void Resoconto::scarica() {
  if (attesa_.empty() || errore_) return;
  if (const int e = scrivi_tutto(file_->fd(), attesa_); e != 0) {
    errore_ = "cannot write '" + file_->finale().string() +
              "': " + std::error_code(e, std::generic_category()).message();
    file_.reset();  // removes the partial file
  }
  attesa_.clear();
  attesa_.shrink_to_fit();
  attesa_.reserve(PEZZO + 4096);
}

void Resoconto::apri(const fs::path& file) {
  std::string testa;
  csv::scrivi_riga(testa, {"outcome", "file", "destination", "reason"});
  // Without a name until it is whole, where the disk allows: a run killed
  // half way leaves no partial report behind.
  file_.emplace(FileTemporaneo::SenzaNome{}, file, 0644);
  attesa_.insert(0, testa);
  scarica();
}

std::optional<std::string> Resoconto::conferma() {
  if (!file_ && !errore_) return std::nullopt;
  if (file_) {
    scarica();
    try {
      if (file_) file_->conferma(true);
    } catch (const std::exception& e) {
      errore_ = messaggio_errore(e);
    }
    file_.reset();
  }
  return errore_;
}

}  // namespace kivora
