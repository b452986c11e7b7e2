// The undo through the real binary, as a stranger who can write the
// destination would try to steer it, and as a user who moved things about.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::elenco;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::scrivi;

const std::string INTESTAZIONE = "when,action,from,to,identical_to\r\n";
const std::string NESSUNO = "put back / failed: (0, 0)\n";

std::string conti(int rimessi, int falliti) {
  return "put back / failed: (" + std::to_string(rimessi) + ", " + std::to_string(falliti) + ")\n";
}

std::string riga(const std::string& da, const std::string& a) {
  return "2023-04-01T10:00:00,MOVED," + da + "," + a + ",\r\n";
}

// A photo dated by its name, with an old modification time as a camera's
// files have.
void foto(const fs::path& file, std::string_view contenuto) {
  scrivi(file, contenuto);
  prova::imposta_data(file, 2023, 4, 1);
}

prova::Esecuzione sposta(const fs::path& sorgente, const fs::path& dest) {
  return esegui(motore(),
                {"--source", sorgente.string(), "--dest", dest.string(), "--move", "--no-place"});
}

prova::Esecuzione annulla(const fs::path& dest, std::vector<std::string> altro = {}) {
  std::vector<std::string> argomenti = {"--dest", dest.string(), "--undo"};
  argomenti.insert(argomenti.end(), altro.begin(), altro.end());
  return esegui(motore(), argomenti);
}

// Runs the engine from the folder `cartella`, with paths as typed there.
prova::Esecuzione esegui_in(const fs::path& cartella, const std::string& argomenti) {
  return esegui("/bin/sh", {"-c", "cd '" + cartella.string() + "' && exec '" + motore().string() +
                                      "' " + argomenti});
}

const fs::path MESE = "2023/04 - April";

// Rows appended by hand after a real move are never carried out, whatever
// they name, and the real move still goes back.
TEST(AnnullaRigheEstranee, PlantedRowsAreReportedAndKeptNothingWrittenOutside) {
  const fs::path casa = std::getenv("HOME");
  CartellaTemp t;
  struct Caso {
    const char* nome;
    fs::path da;
    bool collega;  // the planted `to` is a link to a file outside
  };
  const Caso casi[] = {
      {"into an autostart folder", casa / ".config/autostart/e.desktop", false},
      {"its place is a link to a file outside", t / "elsewhere/stolen.jpg", true},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path d = t / "D";
    foto(t / "s/IMG_20230401.jpg", "mine");
    ASSERT_EQ(sposta(t / "s", d).stato, 0);

    const fs::path piantato = d / MESE / "z.jpg";
    scrivi(t / "secret.jpg", "secret");
    if (c.collega) {
      fs::create_symlink(t / "secret.jpg", piantato);
    } else {
      scrivi(piantato, "[Desktop Entry]\nExec=evil\n");
    }
    const std::string piantata = riga(c.da.string(), piantato.string());
    scrivi(d / "_kivora_log.csv", leggi(d / "_kivora_log.csv") + piantata);
    // Nor is a planted row counted, or its folder named, in what an undo
    // says it would do.
    EXPECT_EQ(annulla(d, {"--preview"}).out,
              "would put back: 1 file from 1 run\ninto:\n  " + (t / "s").string() + "\n");

    for (const bool fidati : {false, true}) {
      SCOPED_TRACE(fidati ? "trusted" : "not trusted");
      const auto u = annulla(d, fidati ? std::vector<std::string>{"--strict", "--trust-log"}
                                       : std::vector<std::string>{"--strict"});
      EXPECT_EQ(u.stato, 3) << u.err;
      EXPECT_EQ(u.out, fidati ? conti(0, 1) : conti(1, 1));
      EXPECT_NE(u.err.find("no run of this user logged it"), std::string::npos) << u.err;
    }
    EXPECT_EQ(leggi(t / "s/IMG_20230401.jpg"), "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.da))) << "written outside the destination";
    EXPECT_FALSE(fs::exists(c.da.parent_path()));
    EXPECT_EQ(leggi(t / "secret.jpg"), "secret");
    EXPECT_TRUE(fs::exists(fs::symlink_status(piantato)));
    EXPECT_EQ(leggi(d / "_kivora_log.csv"), INTESTAZIONE + piantata);
    fs::remove_all(d);
  }
}

// A row the user's run did write, whose file was swapped afterwards, is not
// carried out either: the file must be the regular file the run placed.
TEST(AnnullaRigheEstranee, ARecordedRowWhoseFileWasSwappedStays) {
  struct Caso {
    const char* nome;
    bool link;  // else a different file of the same name
  };
  for (const Caso c : {Caso{"a link to a file outside", true}, Caso{"another file", false}}) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    const fs::path d = t / "D";
    foto(t / "s/IMG_20230401.jpg", "mine");
    ASSERT_EQ(sposta(t / "s", d).stato, 0);
    const fs::path posto = d / MESE / "IMG_20230401.jpg";
    fs::remove(posto);
    scrivi(t / "outside.jpg", "not the user's photo");
    if (c.link) {
      fs::create_symlink(t / "outside.jpg", posto);
    } else {
      scrivi(posto, "a stranger's file");
    }
    const std::string log = leggi(d / "_kivora_log.csv");

    const auto u = annulla(d);
    EXPECT_EQ(u.stato, 0) << u.err;
    EXPECT_EQ(u.out, conti(0, 1));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "s/IMG_20230401.jpg")));
    EXPECT_EQ(leggi(t / "outside.jpg"), "not the user's photo");
    EXPECT_EQ(leggi(d / "_kivora_log.csv"), log);
  }
}

// A log that is a link to a file elsewhere is neither cut nor written to,
// by a run or by an undo.
TEST(AnnullaRegistroCollegato, ALogThatIsALinkIsRefused) {
  CartellaTemp t;
  const fs::path d = t / "D";
  const std::string fuori = INTESTAZIONE + "2023-04-01T10:00:00,MOVED,\"/torn";
  scrivi(t / "other.csv", fuori);
  fs::create_directories(d);
  fs::create_symlink(t / "other.csv", d / "_kivora_log.csv");
  foto(t / "s/IMG_20230401.jpg", "mine");

  const auto r = sposta(t / "s", d);
  EXPECT_EQ(r.stato, 1);
  EXPECT_NE(r.err.find("is a link"), std::string::npos) << r.err;
  EXPECT_EQ(leggi(t / "s/IMG_20230401.jpg"), "mine");

  const auto u = annulla(d, {"--trust-log"});
  EXPECT_EQ(u.stato, 1);
  EXPECT_NE(u.err.find("is a link"), std::string::npos) << u.err;

  EXPECT_EQ(leggi(t / "other.csv"), fuori);
  EXPECT_TRUE(fs::is_symlink(d / "_kivora_log.csv"));
}

// Paths typed relative to one folder mean the same files when the undo runs
// from another: a run logs them absolute, and an older log's relative paths
// are anchored at the destination's own folder, or fail.
TEST(AnnullaPercorsiRelativi, PutBackWhereTheyCameFromWhateverTheFolder) {
  CartellaTemp t;
  fs::create_directories(t / "work");
  fs::create_directories(t / "a/b");
  foto(t / "Camera/IMG_20230401.jpg", "one");
  foto(t / "Camera/IMG_20230402.jpg", "two");

  const auto r = esegui_in(t / "work", "--source ../Camera --dest ../Org --move --no-place");
  ASSERT_EQ(r.stato, 0) << r.err;
  const std::string log = leggi(t / "Org/_kivora_log.csv");
  EXPECT_EQ(log.find(".."), std::string::npos) << log;
  EXPECT_NE(log.find("," + (t / "Camera/IMG_20230401.jpg").string() + ","), std::string::npos);

  const auto u = esegui_in(t / "a/b", "--dest ../../Org --undo");
  EXPECT_EQ(u.out, conti(2, 0)) << u.err;
  EXPECT_EQ(elenco(t / "Camera"),
            (std::vector<std::string>{"IMG_20230401.jpg", "IMG_20230402.jpg"}));
  EXPECT_FALSE(fs::exists(t / "a/Camera"));
  EXPECT_FALSE(fs::exists(t / "a/b/Camera"));

  // An older log, written with the paths as typed in "work".
  scrivi(t / "Old" / MESE / "old.jpg", "old");
  scrivi(t / "Old" / MESE / "lost.jpg", "lost");
  const std::string sciolta = riga("Camera/lost.jpg", "../Old/2023/04 - April/lost.jpg");
  scrivi(t / "Old/_kivora_log.csv",
         INTESTAZIONE + riga("../Camera/old.jpg", "../Old/2023/04 - April/old.jpg") + sciolta);
  const auto v = esegui_in(t / "a/b", "--dest ../../Old --undo --trust-log");
  EXPECT_EQ(v.out, conti(1, 1)) << v.err;
  EXPECT_EQ(leggi(t / "Camera/old.jpg"), "old");
  EXPECT_NE(v.err.find("relative to an unknown folder"), std::string::npos) << v.err;
  EXPECT_EQ(leggi(t / "Old" / MESE / "lost.jpg"), "lost");
  EXPECT_EQ(leggi(t / "Old/_kivora_log.csv"), INTESTAZIONE + sciolta);
  EXPECT_FALSE(fs::exists(t / "a/b/Camera"));
}

// A renamed organized folder, and a new photo that took the old name in the
// source: the row is not settled as already home, it fails and stays.
TEST(AnnullaGiaACasa, ANewFileAtTheOldPlaceIsNotTheMovedOne) {
  CartellaTemp t;
  const fs::path d = t / "D";
  foto(t / "s/IMG_20230401.jpg", "the trip");
  ASSERT_EQ(sposta(t / "s", d).stato, 0);
  fs::rename(d / "2023", d / "Trip 2023");
  scrivi(t / "s/IMG_20230401.jpg", "a new photo");
  const std::string log = leggi(d / "_kivora_log.csv");

  const auto u = annulla(d, {"--strict"});
  EXPECT_EQ(u.stato, 3);
  EXPECT_EQ(u.out, conti(0, 1));
  EXPECT_NE(u.err.find("it is no longer in the destination"), std::string::npos) << u.err;
  EXPECT_EQ(leggi(d / "Trip 2023/04 - April/IMG_20230401.jpg"), "the trip");
  EXPECT_EQ(leggi(t / "s/IMG_20230401.jpg"), "a new photo");
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), log);
}

TEST(AnnullaGiaACasa, ARepeatedRowIsCarriedOutAndCountedOnce) {
  CartellaTemp t;
  const fs::path d = t / "D";
  for (int i = 1; i <= 4; ++i) {
    foto(t / ("s/IMG_2023040" + std::to_string(i) + ".jpg"), std::to_string(i));
  }
  ASSERT_EQ(sposta(t / "s", d).stato, 0);
  const std::string log = leggi(d / "_kivora_log.csv");
  const std::string ultima = log.substr(log.rfind("\r\n", log.size() - 3) + 2);
  scrivi(d / "_kivora_log.csv", log + ultima);

  const auto u = annulla(d, {"--strict"});
  EXPECT_EQ(u.stato, 0) << u.err;
  EXPECT_EQ(u.out, conti(4, 0));
  EXPECT_EQ(elenco(t / "s").size(), 4u);
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), INTESTAZIONE);
  EXPECT_EQ(annulla(d).out, NESSUNO) << "a replayed row is no longer recorded";
}

// A log from before the record: the undo names the folders it would put
// files back into and changes nothing until the user trusts it.
TEST(AnnullaRegistroVecchio, NeedsTrustAndListsTheFolders) {
  CartellaTemp t;
  const fs::path d = t / "D";
  scrivi(d / MESE / "a.jpg", "A");
  scrivi(d / MESE / "b.jpg", "B");
  const std::string vecchio = INTESTAZIONE +
                              riga((t / "Pictures/a.jpg").string(), (d / MESE / "a.jpg").string()) +
                              riga((t / "Card/DCIM/b.jpg").string(), (d / MESE / "b.jpg").string());
  scrivi(d / "_kivora_log.csv", vecchio);

  const auto u = annulla(d);
  EXPECT_EQ(u.stato, 1);
  EXPECT_EQ(u.out, "");
  EXPECT_NE(u.err.find("cannot be verified"), std::string::npos) << u.err;
  EXPECT_NE(
      u.err.find("\n  " + (t / "Card/DCIM").string() + "\n  " + (t / "Pictures").string() + "\n"),
      std::string::npos)
      << u.err;
  EXPECT_NE(u.err.find("--trust-log"), std::string::npos);
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), vecchio);
  EXPECT_TRUE(fs::exists(d / MESE / "a.jpg"));
  EXPECT_FALSE(fs::exists(t / "Pictures"));

  // A run into it keeps its rows to be trusted, and its own verified.
  foto(t / "s/IMG_20230405.jpg", "new");
  ASSERT_EQ(sposta(t / "s", d).stato, 0);
  EXPECT_EQ(annulla(d).stato, 1);

  const auto v = annulla(d, {"--trust-log"});
  EXPECT_EQ(v.stato, 0) << v.err;
  EXPECT_EQ(v.out, conti(3, 0));
  EXPECT_EQ(leggi(t / "Pictures/a.jpg"), "A");
  EXPECT_EQ(leggi(t / "Card/DCIM/b.jpg"), "B");
  EXPECT_EQ(leggi(t / "s/IMG_20230405.jpg"), "new");
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), INTESTAZIONE);
}

// A destination moved elsewhere with its sources keeps undoing its verified
// rows, whether the folder was renamed or copied with its times.
TEST(AnnullaRicollocato, VerifiedRowsFollowTheMovedDestination) {
  for (const bool copia : {false, true}) {
    SCOPED_TRACE(copia ? "copied" : "renamed");
    CartellaTemp t;
    foto(t / "Photos/Takeout/IMG_20230401.jpg", "one");
    foto(t / "Photos/Takeout/trip/IMG_20230402.jpg", "two");
    ASSERT_EQ(sposta(t / "Photos/Takeout", t / "Photos/KIVORA Organized").stato, 0);
    fs::create_directories(t / "Disk");
    if (copia) {
      ASSERT_EQ(esegui("/bin/cp", {"-a", (t / "Photos").string(), (t / "Disk").string()}).stato, 0);
      fs::remove_all(t / "Photos");
    } else {
      fs::rename(t / "Photos", t / "Disk/Photos");
    }

    const auto u = annulla(t / "Disk/Photos/KIVORA Organized");
    EXPECT_EQ(u.out, conti(2, 0)) << u.err;
    EXPECT_EQ(leggi(t / "Disk/Photos/Takeout/IMG_20230401.jpg"), "one");
    EXPECT_EQ(leggi(t / "Disk/Photos/Takeout/trip/IMG_20230402.jpg"), "two");
    EXPECT_FALSE(fs::exists(t / "Photos"));
  }
}

// The folders on the way back are the ones the file left: a link the run
// went through still leads there, a link put in their place later is not
// followed.
TEST(AnnullaCartelleDiOrigine, NoLinkPutInTheWayIsFollowed) {
  struct Caso {
    const char* nome;
    bool link_prima;  // the source was given through a link to its folder
    bool link_dopo;   // its folder was replaced by a link after the run
    bool gemello;     // and a twin of the photo (same bytes and time) put behind it
    bool torna;
  };
  const Caso casi[] = {
      {"a link the run went through", true, false, false, true},
      {"a folder replaced by a link", false, true, false, false},
      {"a twin behind a link does not cost the copy", false, true, true, false},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    foto(t / "real/trip/IMG_20230401.jpg", "mine");
    fs::create_directories(t / "outside");
    fs::create_directory_symlink(t / "real", t / "via");
    const fs::path sorgente = c.link_prima ? t / "via" : t / "real";
    ASSERT_EQ(sposta(sorgente, t / "D").stato, 0);
    if (c.link_dopo) {
      fs::remove(t / "real/trip");
      fs::create_directory_symlink(t / "outside", t / "real/trip");
    }
    if (c.gemello) foto(t / "outside/IMG_20230401.jpg", "mine");

    const auto u = annulla(t / "D");
    EXPECT_EQ(u.out, c.torna ? conti(1, 0) : conti(0, 1)) << u.err;
    EXPECT_EQ(elenco(t / "outside"), c.gemello ? std::vector<std::string>{"IMG_20230401.jpg"}
                                               : std::vector<std::string>{});
    if (c.torna) {
      EXPECT_EQ(leggi(t / "real/trip/IMG_20230401.jpg"), "mine");
    } else {
      EXPECT_NE(u.err.find("a link stands in the way"), std::string::npos) << u.err;
      EXPECT_EQ(leggi(t / "D" / MESE / "IMG_20230401.jpg"), "mine");
    }
  }
}

// Half-written copies left by a stopped run go with the folders the undo
// empties; those in a folder the user still keeps a file in, and those of
// another run working in a folder inside, stay.
TEST(AnnullaParziali, GoWithTheFoldersItEmpties) {
  CartellaTemp t;
  foto(t / "s/IMG_20230401.jpg", "a");
  const fs::path dest = t / "out";
  ASSERT_EQ(sposta(t / "s", dest).stato, 0);
  ASSERT_TRUE(fs::exists(dest / MESE / "IMG_20230401.jpg"));
  scrivi(dest / MESE / "IMG_20230402.jpg.kivora-part", "half");
  scrivi(dest / "Kept/notes.txt", "mine");
  scrivi(dest / "Kept/IMG_20230403.jpg.kivora-part", "half");
  scrivi(dest / "Other" / FILE_BLOCCO,
         "KIVORA destination lock\nhost=nas-elsewhere\npid=1\nstart=2026-01-02T03:04:05Z\n");
  scrivi(dest / "Other/2024/IMG_20240101.jpg.kivora-part", "being written");

  const auto r = annulla(dest);
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(r.out, conti(1, 0));
  EXPECT_EQ(leggi(t / "s/IMG_20230401.jpg"), "a");
  EXPECT_FALSE(fs::exists(dest / "2023"));
  EXPECT_EQ(elenco(dest),
            (std::vector<std::string>{"Kept/IMG_20230403.jpg.kivora-part", "Kept/notes.txt",
                                      "Other/" + std::string(FILE_BLOCCO),
                                      "Other/2024/IMG_20240101.jpg.kivora-part",
                                      std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
}

// Runs are told apart: the newest goes back alone, then the rest; a preview
// of either says what it would do and changes nothing.
TEST(AnnullaPerCorsa, TheNewestRunGoesBackAloneThenTheRest) {
  CartellaTemp t;
  const fs::path d = t / "D";
  foto(t / "s1/IMG_20230401.jpg", "one");
  ASSERT_EQ(sposta(t / "s1", d).stato, 0);
  foto(t / "s2/IMG_20230402.jpg", "two");
  foto(t / "s2/sub/IMG_20230403.jpg", "three");
  ASSERT_EQ(sposta(t / "s2", d).stato, 0);
  const std::string log = leggi(d / "_kivora_log.csv");

  struct Caso {
    std::vector<std::string> argomenti;
    std::string out;
  };
  const Caso anteprime[] = {
      {{"--preview"},
       "would put back: 3 files from 2 runs\ninto:\n  " + (t / "s1").string() + "\n  " +
           (t / "s2").string() + "\n  " + (t / "s2/sub").string() + "\n"},
      {{"--preview", "--last-run"},
       "would put back: 2 files, the newest of 2 runs\ninto:\n  " + (t / "s2").string() + "\n  " +
           (t / "s2/sub").string() + "\n"},
  };
  for (const Caso& c : anteprime) {
    const auto a = annulla(d, c.argomenti);
    EXPECT_EQ(a.stato, 0) << a.err;
    EXPECT_EQ(a.out, c.out);
  }
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), log);
  EXPECT_TRUE(fs::exists(d / MESE / "IMG_20230403.jpg"));

  const auto ultima = annulla(d, {"--last-run", "--summary"});
  EXPECT_EQ(ultima.stato, 0) << ultima.err;
  EXPECT_EQ(ultima.out, conti(2, 0));
  EXPECT_NE(ultima.err.find("Put back into:\n  " + (t / "s2").string() + "\n  " +
                            (t / "s2/sub").string() + "\n"),
            std::string::npos)
      << ultima.err;
  EXPECT_EQ(leggi(t / "s2/IMG_20230402.jpg"), "two");
  EXPECT_EQ(leggi(t / "s2/sub/IMG_20230403.jpg"), "three");
  EXPECT_EQ(leggi(d / MESE / "IMG_20230401.jpg"), "one");

  EXPECT_EQ(annulla(d, {"--preview"}).out,
            "would put back: 1 file from 1 run\ninto:\n  " + (t / "s1").string() + "\n");
  EXPECT_EQ(annulla(d).out, conti(1, 0));
  EXPECT_EQ(leggi(t / "s1/IMG_20230401.jpg"), "one");
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), INTESTAZIONE);
  EXPECT_EQ(annulla(d, {"--preview"}).out, "would put back: 0 files from 0 runs\ninto:\n");
}

// Moves whose run is unknown (a log from before the record, or a record kept
// by a version that knew no runs) count as one run older than any other.
TEST(AnnullaPerCorsa, MovesOfNoKnownRunAreOneEarlierRun) {
  CartellaTemp t;
  const fs::path d = t / "D";
  const fs::path record = fs::path(std::getenv("HOME")) / ".kivora/undo_records";

  SCOPED_TRACE("a record without runs");
  foto(t / "s1/IMG_20230401.jpg", "one");
  ASSERT_EQ(sposta(t / "s1", d).stato, 0);
  foto(t / "s2/IMG_20230402.jpg", "two");
  ASSERT_EQ(sposta(t / "s2", d).stato, 0);
  std::string senza_corse;
  const std::string tutto = leggi(record);
  for (std::size_t i = 0, fine; i < tutto.size(); i = fine + 1) {
    fine = tutto.find('\n', i);
    if (tutto.compare(i, 2, "R ") != 0) senza_corse += tutto.substr(i, fine + 1 - i);
  }
  ASSERT_NE(senza_corse, tutto);
  scrivi(record, senza_corse);
  EXPECT_EQ(annulla(d, {"--preview", "--last-run"}).out,
            "would put back: 2 files from 1 run\ninto:\n  " + (t / "s1").string() + "\n  " +
                (t / "s2").string() + "\n");
  EXPECT_EQ(annulla(d, {"--last-run"}).out, conti(2, 0));

  SCOPED_TRACE("a log from before the record, then a run");
  // Another destination: this one is known to the record, where a row written
  // by hand would be a stranger's.
  const fs::path e = t / "E";
  scrivi(e / MESE / "a.jpg", "A");
  const std::string vecchio =
      INTESTAZIONE + riga((t / "Pictures/a.jpg").string(), (e / MESE / "a.jpg").string());
  scrivi(e / "_kivora_log.csv", vecchio);
  foto(t / "s3/IMG_20230405.jpg", "new");
  ASSERT_EQ(sposta(t / "s3", e).stato, 0);

  const auto a = annulla(e, {"--preview"});
  EXPECT_EQ(a.out, "would put back: 2 files from 2 runs\ninto:\n  " + (t / "Pictures").string() +
                       "\n  " + (t / "s3").string() + "\n");
  EXPECT_NE(a.err.find("--trust-log"), std::string::npos) << a.err;
  // The newest run is verified: it goes back without trust, the old row stays.
  const auto u = annulla(e, {"--last-run"});
  EXPECT_EQ(u.stato, 0) << u.err;
  EXPECT_EQ(u.out, conti(1, 0));
  EXPECT_EQ(leggi(t / "s3/IMG_20230405.jpg"), "new");
  EXPECT_EQ(leggi(e / "_kivora_log.csv"), vecchio);
  // Now the unverified run is the newest: it needs trust like any undo.
  EXPECT_EQ(annulla(e, {"--last-run"}).stato, 1);
  EXPECT_EQ(annulla(e, {"--last-run", "--trust-log"}).out, conti(1, 0));
  EXPECT_EQ(leggi(t / "Pictures/a.jpg"), "A");

  EXPECT_EQ(esegui(motore(), {"--dest", d.string(), "--last-run"}).stato, 2);
}

}  // namespace
}  // namespace kivora
