// The real kivora-engine onto the kinds of disk people keep photos on: loop
// images of ext4, XFS and Btrfs, and FAT, exFAT and NTFS (as written, and
// mounted to ignore case) through their user-space drivers. Whatever a disk
// does with names, no photo is ever lost: each is whole at its source, or in
// the destination under a log row that tells the truth, before and after an
// undo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/csv.hpp"
#include "kivora/nomi_disco.hpp"
#include "support.hpp"
#include "support_dischi.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::DiscoImmagine;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::scrivi;
using prova::TipoDisco;

constexpr std::uint64_t MB = std::uint64_t{1} << 20;

const TipoDisco TUTTI[] = {TipoDisco::ext4,          TipoDisco::xfs,   TipoDisco::btrfs,
                           TipoDisco::fat,           TipoDisco::exfat, TipoDisco::ntfs,
                           TipoDisco::ntfs_maiuscole};

struct Foto {
  fs::path sorgente;
  std::string byte;
};

// What `file` holds, or nothing when it cannot be read (a driver that died
// takes its disk with it).
std::optional<std::string> contenuto(const fs::path& file) {
  try {
    return leggi(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<csv::Riga> righe_del_registro(const fs::path& destinazione) {
  std::vector<csv::Riga> righe;
  const fs::path registro = destinazione / FILE_REGISTRO;
  std::error_code ec;
  if (fs::exists(registro, ec)) {
    EXPECT_TRUE(csv::leggi_righe(contenuto(registro).value_or(""), righe));
  }
  return righe;
}

// Every photo whole at its source, or (with `dalla_sorgente` false) in the
// destination at the place its log row names.
void nessuna_persa(const std::vector<Foto>& foto, const fs::path& destinazione,
                   bool dalla_sorgente = false) {
  const std::vector<csv::Riga> righe = righe_del_registro(destinazione);
  for (const Foto& f : foto) {
    SCOPED_TRACE(f.sorgente.string());
    if (contenuto(f.sorgente) == f.byte) continue;
    ASSERT_FALSE(dalla_sorgente) << "the source is gone or changed";
    bool trovata = false;
    for (const csv::Riga& r : righe) {
      // A disk that ignores case may list the source under its own spelling.
      if (r.size() < 4 || minuscolo(r[2]) != minuscolo(f.sorgente.string())) continue;
      EXPECT_EQ(contenuto(r[3]), f.byte)
          << "the log row points at " << r[3] << ", which does not hold this photo";
      trovata = true;
    }
    EXPECT_TRUE(trovata) << "neither at its source nor in the log";
  }
}

// A disk of `tipo`, or nothing, saying why, when this machine refuses it.
std::optional<DiscoImmagine> monta(TipoDisco tipo) {
  std::string motivo;
  std::optional<DiscoImmagine> d = DiscoImmagine::monta(tipo, 48 * MB, &motivo);
  if (!d) std::cout << "[ skipped  ] " << prova::nome_tipo(tipo) << ": " << motivo << "\n";
  return d;
}

nlohmann::json corri(const std::vector<std::string>& argomenti) {
  const prova::Esecuzione r = esegui(motore(), argomenti);
  EXPECT_TRUE(r.stato == 0 || r.stato == 3) << r.err;
  return prova::riepilogo(r.out);
}

// Two photos of one date whose names differ only in case, copied and moved
// onto each disk, from the same disk and from another, then put back.
TEST(DischiVeri, NomiCheDifferisconoSoloNelleMaiuscole) {
  std::vector<std::string> rifiutati;
  for (const TipoDisco tipo : TUTTI) {
    SCOPED_TRACE(std::string(prova::nome_tipo(tipo)));
    std::string motivo;
    std::optional<DiscoImmagine> disco = DiscoImmagine::monta(tipo, 48 * MB, &motivo);
    if (!disco) {
      rifiutati.push_back(std::string(prova::nome_tipo(tipo)) + ": " + motivo);
      continue;
    }
    CartellaTemp locale;
    int n = 0;
    for (const bool sposta : {false, true}) {
      for (const bool stesso_disco : {true, false}) {
        SCOPED_TRACE(std::string(sposta ? "move" : "copy") +
                     (stesso_disco ? ", same disk" : ", across disks"));
        const std::string k = std::to_string(++n);
        const fs::path s = stesso_disco ? *disco / ("s" + k) : locale / ("s" + k);
        const fs::path d = *disco / ("D" + k);
        const std::vector<Foto> foto = {
            {s / "A" / "IMG_20230401_0001.JPG", "the first photo"},
            {s / "B" / "IMG_20230401_0001.jpg", "the second photo, longer"},
        };
        for (const Foto& f : foto) scrivi(f.sorgente, f.byte);
        std::vector<std::string> argomenti = {"--source", s.string(), "--dest", d.string(),
                                              "--no-place"};
        if (sposta) argomenti.push_back("--move");
        const nlohmann::json j = corri(argomenti);
        ASSERT_FALSE(j.is_null());
        nessuna_persa(foto, d);
        // Both placed, under two names the disk tells apart (FAT in user
        // space refuses to set permission bits, which may fail a copy there:
        // it must still lose nothing).
        if (tipo != TipoDisco::fat || j["conta"].value("ok", 0) == 2) {
          EXPECT_EQ(j["conta"].value("ok", 0), 2) << j.dump();
          EXPECT_EQ(righe_del_registro(d).size(), 3U);
          for (const Foto& f : foto) EXPECT_EQ(fs::exists(f.sorgente), !sposta);
        }
        // Whatever the undo reports of its log, the photos are what count.
        // FAT in user space gives a renamed file the time it wrote the
        // rename, a little later: the undo then rightly refuses a file it
        // cannot prove is the one it moved, which stays whole where its row
        // says.
        const prova::Esecuzione u = esegui(motore(), {"--dest", d.string(), "--undo"});
        EXPECT_LT(u.stato, 128) << u.err;
        nessuna_persa(foto, d, sposta && !(tipo == TipoDisco::fat && stesso_disco));
      }
    }
  }
  if (rifiutati.size() == std::size(TUTTI)) {
    GTEST_SKIP() << "no disk image could be mounted here (needs root, loop devices and FUSE): "
                 << rifiutati.front();
  }
  for (const std::string& r : rifiutati) std::cout << "[ skipped  ] " << r << "\n";
}

// The probe finds what each disk does with case; none of these normalizes.
TEST(DischiVeri, LaSondaVedeLeMaiuscole) {
  struct Caso {
    TipoDisco tipo;
    bool maiuscole;
  } casi[] = {
      {TipoDisco::ext4, false},          {TipoDisco::xfs, false},
      {TipoDisco::btrfs, false},         {TipoDisco::fat, true},
      {TipoDisco::exfat, true},          {TipoDisco::ntfs, false},
      {TipoDisco::ntfs_maiuscole, true},
  };
  int montati = 0;
  for (const Caso& c : casi) {
    SCOPED_TRACE(std::string(prova::nome_tipo(c.tipo)));
    std::optional<DiscoImmagine> disco = monta(c.tipo);
    if (!disco) continue;
    ++montati;
    const Piegatura p = sonda_piegatura(disco->path());
    EXPECT_EQ(p.maiuscole(), c.maiuscole);
    EXPECT_FALSE(p.normalizza());
    // A preview's look, which creates nothing, tells the same from names
    // already there; a disk holding none that tell is taken to fold.
    EXPECT_TRUE(guarda_piegatura(disco->path()).maiuscole() || !fs::is_empty(disco->path()));
    const fs::path g = *disco / "g";
    fs::create_directory(g);
    scrivi(g / "Foto.jpg", "x");
    bool composto = true;  // FAT in user space refuses names that are not ASCII
    try {
      scrivi(g / "caf\xC3\xA9.jpg", "x");
    } catch (const std::exception&) {
      composto = false;
    }
    const Piegatura vista = guarda_piegatura(g);
    EXPECT_EQ(vista.maiuscole(), c.maiuscole);
    if (composto) {
      EXPECT_FALSE(vista.normalizza());
    }
    for (const auto& voce : fs::directory_iterator(disco->path())) {
      EXPECT_FALSE(voce.path().filename().string().starts_with(".kivora"))
          << "the probe left " << voce.path() << " behind";
    }
  }
  if (montati == 0) GTEST_SKIP() << "no disk image could be mounted here";
}

// A name of 250 bytes, which every one of these disks holds, is placed under
// that very name: small copies (a file without a name first), large ones (a
// named partial file) and a move from another disk.
TEST(DischiVeri, NomeDi250Byte) {
  const std::string nome = "IMG_20230401_" + std::string(250 - 17, 'x') + ".jpg";
  ASSERT_EQ(nome.size(), 250U);
  for (const TipoDisco tipo : {TipoDisco::ext4, TipoDisco::exfat, TipoDisco::ntfs}) {
    SCOPED_TRACE(std::string(prova::nome_tipo(tipo)));
    std::optional<DiscoImmagine> disco = monta(tipo);
    if (!disco) continue;
    CartellaTemp locale;
    struct Caso {
      const char* nome;
      std::size_t byte;
      bool sposta;
    } casi[] = {{"small copy", 100, false}, {"large copy", 3 * MB, false}, {"move", 100, true}};
    int k = 0;
    for (const Caso& c : casi) {
      SCOPED_TRACE(c.nome);
      const fs::path s = locale / ("s" + std::to_string(++k));
      const fs::path d = *disco / ("D" + std::to_string(k));
      const std::string byte(c.byte, 'p');
      scrivi(s / nome, byte);
      std::vector<std::string> a = {"--source", s.string(), "--dest", d.string(), "--no-place"};
      if (c.sposta) a.push_back("--move");
      const nlohmann::json j = corri(a);
      EXPECT_EQ(j["conta"].value("ok", 0), 1) << j.dump();
      EXPECT_EQ(leggi(d / "2023" / "04 - April" / nome), byte);
      EXPECT_EQ(fs::exists(s / nome), !c.sposta);
    }
  }
}

// What the disk will refuse is listed by the preview file by file, exactly as
// the real run lists it, and the run refuses it before copying anything: a
// name that its `_1` makes too long (also where only a disk that ignores case
// gives the `_1`), and a file over 4 GiB onto FAT.
TEST(DischiVeri, LAnteprimaElencaCioCheIlDiscoRifiuta) {
  CartellaTemp locale;
  struct Caso {
    const char* nome;
    std::optional<TipoDisco> tipo;  // the destination's disk; the local one without
    std::vector<std::pair<fs::path, std::uint64_t>> file;
    std::string errore;  // empty: nothing to refuse
  };
  const std::string lungo = "IMG_20230401_" + std::string(254 - 17, 'y');
  std::vector<Caso> casi = {
      {"a name made too long",
       std::nullopt,
       {{"A/" + lungo + ".jpg", 10}, {"B/" + lungo + ".jpg", 12}},
       "File name too long"},
      {"a case pair made too long where case is ignored",
       TipoDisco::exfat,
       {{"A/" + lungo + ".JPG", 10}, {"B/" + lungo + ".jpg", 12}},
       "File name too long"},
      {"a case pair where case is kept",
       std::nullopt,
       {{"A/" + lungo + ".JPG", 10}, {"B/" + lungo + ".jpg", 12}},
       ""},
      {"over 4 GiB onto FAT",
       TipoDisco::fat,
       {{"IMG_20230401_big.jpg", (std::uint64_t{4} << 30) + 1}},
       "File too large"},
  };
  int k = 0;
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    std::optional<DiscoImmagine> disco = c.tipo ? monta(*c.tipo) : std::nullopt;
    if (c.tipo && !disco) continue;
    const fs::path s = locale / ("s" + std::to_string(++k));
    const fs::path d = disco ? *disco / "D" : locale / ("D" + std::to_string(k));
    for (const auto& [f, byte] : c.file) {
      scrivi(s / f, "");
      fs::resize_file(s / f, byte);  // a sparse file: no room taken
    }
    const std::vector<std::string> a = {"--source", s.string(), "--dest", d.string(), "--no-place"};
    std::vector<std::string> anteprima = a;
    anteprima.push_back("--preview");
    const nlohmann::json previsto = corri(anteprima);
    const nlohmann::json vero = corri(a);
    EXPECT_EQ(previsto["errori"], vero["errori"]);
    const int rifiutati = c.errore.empty() ? 0 : 1;
    ASSERT_EQ(previsto["errori"].size(), static_cast<std::size_t>(rifiutati)) << previsto.dump();
    if (rifiutati == 1) {
      EXPECT_NE(previsto["errori"][0][1].get<std::string>().find(c.errore), std::string::npos)
          << previsto.dump();
    }
    EXPECT_EQ(vero["conta"].value("ok", 0), static_cast<int>(c.file.size()) - rifiutati);
    for (const auto& [f, byte] : c.file) EXPECT_EQ(fs::file_size(s / f), byte);
  }
}

// Two runs into nested destinations at once: the clean-up of leftover partial
// files at the start of one leaves those of a run holding a folder inside its
// destination, or one above it, and still takes away the true leftovers.
TEST(DestinazioniAnnidate, LaPuliziaLasciaIParzialiDellAltraCorsa) {
  struct Caso {
    const char* nome;
    fs::path tenuta;               // the other run's destination, relative to the folder
    fs::path destinazione;         // this run's
    fs::path suo;                  // a partial file the other run is writing
    std::vector<fs::path> avanzi;  // true leftovers this run must take away
  } casi[] = {
      {"the other run holds a folder inside",
       "D/2024",
       "D",
       "D/2024/2023/a.jpg.kivora-part",
       {"D/2022/b.jpg.kivora-part", "D/.kivora-probe-1-0-Ab.kivora-part"}},
      {"the other run holds the folder above", "D", "D/2024", "D/2024/2023/a.jpg.kivora-part", {}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    scrivi(t / "s" / "IMG_20230401_0001.jpg", "a photo");
    scrivi(t / c.suo, "in flight");
    for (const fs::path& a : c.avanzi) scrivi(t / a, "left by a killed run");
    // The other run's lock, as its engine takes it.
    const int fd = ::open((t / c.tenuta).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const nlohmann::json j = corri(
        {"--source", (t / "s").string(), "--dest", (t / c.destinazione).string(), "--no-place"});
    EXPECT_EQ(j["conta"].value("ok", 0), 1) << j.dump();
    EXPECT_EQ(leggi(t / c.suo), "in flight");
    for (const fs::path& a : c.avanzi) EXPECT_FALSE(fs::exists(t / a)) << a;
    EXPECT_EQ(j["conta"].value("gia_presenti", 0), 0);
    ::close(fd);
    // Once the other run is gone, its leftover is one like any other.
    corri({"--source", (t / "s").string(), "--dest", (t / c.destinazione).string(), "--no-place"});
    EXPECT_FALSE(fs::exists(t / c.suo));
  }
}

}  // namespace
}  // namespace kivora
