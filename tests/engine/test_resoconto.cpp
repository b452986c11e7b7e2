// The ledger of every file of the sources: the report beside the log, the
// preview's report where it is asked for, the counters of what stays, and
// totals that add up to the files on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivora/csv.hpp"
#include "kivora/organizza.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

// Every regular file under the folders, as `find -type f` counts them.
std::set<std::string> file_su_disco(const std::vector<fs::path>& cartelle) {
  std::set<std::string> r;
  for (const fs::path& c : cartelle) {
    for (const auto& e : fs::recursive_directory_iterator(c)) {
      if (e.symlink_status().type() == fs::file_type::regular) r.insert(e.path().string());
    }
  }
  return r;
}

// The report's rows by file: (outcome, destination, reason). Fails the test
// when a file has two rows.
std::map<std::string, std::vector<std::string>> righe_per_file(const fs::path& resoconto) {
  std::vector<csv::Riga> righe;
  EXPECT_TRUE(csv::leggi_righe(leggi(resoconto), righe));
  std::map<std::string, std::vector<std::string>> r;
  EXPECT_FALSE(righe.empty());
  if (righe.empty()) return r;
  EXPECT_EQ(righe[0], (csv::Riga{"outcome", "file", "destination", "reason"}));
  for (std::size_t i = 1; i < righe.size(); ++i) {
    const csv::Riga& x = righe[i];
    EXPECT_EQ(x.size(), 4u);
    if (x.size() != 4) continue;
    EXPECT_TRUE(r.emplace(x[1], csv::Riga{x[0], x[2], x[3]}).second) << "twice: " << x[1];
  }
  return r;
}

std::set<std::string> chiavi(const std::map<std::string, std::vector<std::string>>& m) {
  std::set<std::string> r;
  for (const auto& [k, v] : m) r.insert(k);
  return r;
}

// A camera card's and an export's usual company: documents, sidecars, hidden
// files, a photo library package, a duplicate.
struct Albero {
  CartellaTemp t;
  fs::path s = t / "s", s2 = t / "s2", dest = t / "out";
  Albero() {
    scrivi(s / "IMG_20200101.jpg", "a");
    scrivi(s / "copy.jpg", "a");
    scrivi(s / "sub/clip.mov", "v");
    scrivi(s / "doc.pdf", "p");
    scrivi(s / "notes.txt", "t");
    scrivi(s / "IMG_20200101.xmp", "x");
    scrivi(s / "noext", "not a movie");
    scrivi(s / ".DS_Store", "h");
    scrivi(s / ".cache/thumb.jpg", "h2");
    scrivi(s / "Photos Library.photoslibrary/originals/a.jpg", "pkg");
    scrivi(s / "Photos Library.photoslibrary/database/x.db", "db");
    scrivi(s2 / "a.jpg", "b");
    scrivi(s2 / "readme.txt", "r");
  }
  std::vector<std::string> argomenti(std::vector<std::string> altri) const {
    std::vector<std::string> a = {"--source",    s.string(),   s2.string(), "--dest",
                                  dest.string(), "--no-place", "--summary"};
    a.insert(a.end(), altri.begin(), altri.end());
    return a;
  }
};

std::uint64_t somma_esiti(const nlohmann::json& conta) {
  std::uint64_t n = 0;
  for (const char* k :
       {"ok", "compagni", "doppioni", "gia_nella_destinazione", "errori", "lasciati"}) {
    n += conta.value(k, std::uint64_t{0});
  }
  return n;
}

TEST(Resoconto, OgniFileUnaVoltaETotaliComeSulDisco) {
  Albero a;
  const std::set<std::string> su_disco = file_su_disco({a.s, a.s2});
  ASSERT_EQ(su_disco.size(), 13u);

  const auto x = esegui(motore(), a.argomenti({}));
  ASSERT_EQ(x.stato, 0) << x.err;
  const nlohmann::json j = riepilogo(x.out);
  const nlohmann::json& c = j["conta"];
  EXPECT_EQ(somma_esiti(c), su_disco.size());
  // The photo's sidecar goes with it, counted apart.
  EXPECT_EQ(c["compagni"], 1);
  EXPECT_EQ(c["lasciati"], 8);
  EXPECT_EQ(c["lasciati_non_media"], 4);
  EXPECT_EQ(c["lasciati_nascosti"], 2);
  EXPECT_EQ(c["lasciati_pacchetti"], 2);
  EXPECT_EQ(j["lasciati_per_tipo"],
            (nlohmann::json{
                {"", 1}, {".db", 1}, {".ds_store", 1}, {".jpg", 2}, {".pdf", 1}, {".txt", 2}}));
  // The new members come after the ones scripts already read.
  EXPECT_LT(x.out.find("\"secondi\""), x.out.find("\"lasciati_per_tipo\""));
  EXPECT_LT(x.out.find("\"lasciati_per_tipo\""), x.out.find("\"resoconto\""));
  const fs::path report = a.dest / FILE_RESOCONTO;
  EXPECT_EQ(j["resoconto"], report.string());
  EXPECT_NE(x.err.find("8 files were left where they are: 2 .jpg, 2 .txt, 1 without extension, "
                       "1 .db, 1 .ds_store, 1 .pdf.\n"
                       "  not a photo or video: 4; hidden: 2; in a package: 2.\n"),
            std::string::npos)
      << x.err;

  const auto righe = righe_per_file(report);
  EXPECT_EQ(chiavi(righe), su_disco);
  const auto esito = [&](const fs::path& f) { return righe.at(f.string()); };
  EXPECT_EQ(esito(a.s / "IMG_20200101.jpg"),
            (csv::Riga{"PLACED", (a.dest / "2020/01 - January/IMG_20200101.jpg").string(), ""}));
  EXPECT_EQ(esito(a.s / "copy.jpg"),
            (csv::Riga{"DUPLICATE_SKIPPED",
                       (a.dest / "2020/01 - January/IMG_20200101.jpg").string(), ""}));
  EXPECT_EQ(esito(a.s / "noext"), (csv::Riga{"LEFT", "", "not a photo or video"}));
  EXPECT_EQ(esito(a.s / ".cache/thumb.jpg"), (csv::Riga{"LEFT", "", "hidden"}));
  EXPECT_EQ(esito(a.s / "Photos Library.photoslibrary/database/x.db"),
            (csv::Riga{"LEFT", "", "in a package"}));

  // Run again: the report is the new run's, the old one replaced whole, and
  // neither it nor the log is taken for a file already placed.
  const auto y = esegui(motore(), a.argomenti({}));
  ASSERT_EQ(y.stato, 0) << y.err;
  EXPECT_EQ(riepilogo(y.out)["conta"]["gia_presenti"], 4);
  const auto di_nuovo = righe_per_file(report);
  EXPECT_EQ(chiavi(di_nuovo), su_disco);
  EXPECT_EQ(di_nuovo.at((a.s / "IMG_20200101.jpg").string())[0], "DUPLICATE_SKIPPED");
  for (const auto& e : fs::directory_iterator(a.dest)) {
    EXPECT_FALSE(e.path().string().ends_with(SUFFISSO_PARZIALE)) << e.path();
  }
}

TEST(Resoconto, AnteprimaScriveDoveSiChiede) {
  Albero a;
  const fs::path lista = a.t / "list.csv";
  scrivi(lista, "an older list");
  const auto x = esegui(motore(), a.argomenti({"--preview", "--report", lista.string()}));
  ASSERT_EQ(x.stato, 0) << x.err;
  EXPECT_FALSE(fs::exists(a.dest)) << "a preview makes no destination";
  const nlohmann::json j = riepilogo(x.out);
  EXPECT_EQ(j["resoconto"], lista.string());
  const auto righe = righe_per_file(lista);
  EXPECT_EQ(chiavi(righe), file_su_disco({a.s, a.s2}));
  EXPECT_EQ(righe.at((a.s2 / "a.jpg").string()),
            (csv::Riga{"PLACED", (a.dest / "Unknown date/a.jpg").string(), ""}));

  const std::string scritta = leggi(lista);
  const auto senza = esegui(motore(), a.argomenti({"--preview"}));
  ASSERT_EQ(senza.stato, 0);
  EXPECT_EQ(riepilogo(senza.out)["resoconto"], "");
  EXPECT_EQ(leggi(lista), scritta) << "a preview without --report writes no list";

  const auto vera = esegui(motore(), a.argomenti({"--report", lista.string()}));
  EXPECT_EQ(vera.stato, 2) << "--report goes with --preview";

  // A list that cannot be written is a note; the preview itself stands.
  fs::create_directories(a.t / "a folder");
  const auto cartella =
      esegui(motore(), a.argomenti({"--preview", "--report", (a.t / "a folder").string()}));
  EXPECT_EQ(cartella.stato, 0) << cartella.err;
  EXPECT_EQ(riepilogo(cartella.out)["resoconto"], "");
  EXPECT_EQ(riepilogo(cartella.out)["conta"]["ok"], 3);
  EXPECT_NE(cartella.err.find("Note: The list of every file could not be written: "),
            std::string::npos)
      << cartella.err;
  EXPECT_TRUE(fs::is_empty(a.t / "a folder"));

  // Never written over a log or a photo named by mistake.
  scrivi(a.t / "old/_kivora_log.csv", "a log");
  for (const fs::path& f : {a.t / "old/_kivora_log.csv", a.s / "IMG_20200101.jpg"}) {
    SCOPED_TRACE(f.string());
    const std::string prima = leggi(f);
    const auto no = esegui(motore(), a.argomenti({"--preview", "--report", f.string()}));
    EXPECT_EQ(no.stato, 1);
    EXPECT_NE(no.err.find("choose another file"), std::string::npos) << no.err;
    EXPECT_EQ(leggi(f), prima);
  }
}

// A destination inside its source is never walked for the ledger either: its
// photos, log and report are not the source's files.
TEST(Resoconto, LaDestinazioneDentroLaSorgenteNonVaNellElenco) {
  CartellaTemp t;
  scrivi(t / "s/IMG_20200101.jpg", "a");
  scrivi(t / "s/notes.txt", "t");
  const fs::path dest = t / "s/.Sorted";  // hidden too: a hidden folder is walked
  for (int giro = 0; giro < 2; ++giro) {
    SCOPED_TRACE(giro);
    const auto x =
        esegui(motore(), {"--source", (t / "s").string(), "--dest", dest.string(), "--no-place"});
    ASSERT_EQ(x.stato, 0) << x.err;
    EXPECT_EQ(riepilogo(x.out)["conta"]["lasciati"], 1);
    const auto righe = righe_per_file(dest / FILE_RESOCONTO);
    EXPECT_EQ(chiavi(righe), (std::set<std::string>{(t / "s/IMG_20200101.jpg").string(),
                                                    (t / "s/notes.txt").string()}));
  }
}

// A run that ends before some files names them as not reached, and its
// totals still add up.
TEST(Resoconto, FileNonRaggiunti) {
  Albero a;
  std::atomic<bool> stop{true};
  const Esito e =
      organizza({a.s, a.s2}, a.dest, {.sposta = false, .simulazione = false, .stop = &stop});
  EXPECT_TRUE(e.interrotto);
  EXPECT_EQ(e.conta["lasciati"], 8u);
  const auto righe = righe_per_file(a.dest / FILE_RESOCONTO);
  EXPECT_EQ(chiavi(righe), file_su_disco({a.s, a.s2}));
  std::size_t non_raggiunti = 0;
  for (const auto& [f, r] : righe) non_raggiunti += r[0] == "NOT_REACHED";
  // The photo's sidecar waits with it.
  EXPECT_EQ(righe.at((a.s / "IMG_20200101.xmp").string())[0], "NOT_REACHED");
  EXPECT_EQ(non_raggiunti, e.totale + 1);
}

}  // namespace
}  // namespace kivora
