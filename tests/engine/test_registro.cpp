#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kivora/registro.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::leggi;
using prova::scrivi;

const std::string INTESTAZIONE = "when,action,from,to,identical_to\r\n";

// A row as a run writes it, for paths that need no quoting.
std::string riga(std::string_view azione, const fs::path& da, const fs::path& a,
                 const fs::path& identico = {}) {
  return "2024-07-15T10:31:05," + std::string(azione) + "," + da.string() + "," + a.string() + "," +
         identico.string() + "\r\n";
}

// Local time is UTC for the length of a test, so that stamps can be written
// out by hand.
class FusoUtc {
 public:
  FusoUtc() {
    if (const char* tz = std::getenv("TZ")) prima_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~FusoUtc() {
    if (prima_) {
      setenv("TZ", prima_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> prima_;
};

// Fills the disk under `cartella` with one file until no byte is left.
void riempi(const fs::path& cartella) {
  std::ofstream f(cartella / "filler", std::ios::binary);
  const std::string blocco(4096, 'x');
  while (f.write(blocco.data(), static_cast<std::streamsize>(blocco.size()))) {
  }
  f.clear();
  for (int i = 0; i < 4096 && f.write("x", 1) && f.flush(); ++i) {
  }
}

TEST(Registro, WritesRowsInTheLogFormat) {
  FusoUtc utc;
  CartellaTemp tmp;
  Registro r;
  std::time_t adesso = 1721039465;  // 2024-07-15T10:31:05Z
  r.orologio = [&] { return adesso; };

  r.annota(Azione::spostato, "/s/a.jpg", "/d/a.jpg");
  EXPECT_FALSE(fs::exists(tmp / "_kivora_log.csv")) << "a closed log writes nothing";

  // Sources of moves that stand, as in a run: their identity is recorded.
  const fs::path d = tmp / "d";
  const std::string s = (tmp / "s").string();
  fs::create_directories(d);
  scrivi(s + "/x, y/a.jpg", "a");
  scrivi(s + "/say \"hi\".jpg", "b");
  scrivi(s + "/d.jpg", "d");
  r.apri(d);
  EXPECT_TRUE(r.aperto());
  r.annota(Azione::spostato, s + "/x, y/a.jpg", "/d/2024/07 - July/a.jpg");
  r.annota(Azione::doppione, s + "/say \"hi\".jpg", "/d/_Duplicates/s/say \"hi\".jpg",
           "/d/2024/b.jpg");
  r.annota(Azione::copiato, "/s/line\nend\r\xff\xfe.jpg", "/d/c.jpg");
  EXPECT_THROW(r.annota(Azione::spostato, s + "/gone.jpg", "/d/gone.jpg"), std::system_error)
      << "a move whose file cannot be identified is never logged";
  r.chiudi();
  EXPECT_FALSE(r.aperto());

  adesso = 1704164645;  // 2024-01-02T03:04:05Z
  r.apri(d);
  r.annota(Azione::spostato, s + "/d.jpg", "/d/d.jpg");
  r.chiudi();

  EXPECT_EQ(leggi(d / "_kivora_log.csv"),
            "when,action,from,to,identical_to\r\n"
            "2024-07-15T10:31:05,MOVED,\"" +
                s + "/x, y/a.jpg\",/d/2024/07 - July/a.jpg,\r\n" +
                "2024-07-15T10:31:05,DUPLICATE,\"" + s + "/say \"\"hi\"\".jpg\"," +
                "\"/d/_Duplicates/s/say \"\"hi\"\".jpg\",/d/2024/b.jpg\r\n"
                "2024-07-15T10:31:05,COPIED,\"/s/line\nend\r\xff\xfe.jpg\",/d/c.jpg,\r\n"
                "2024-01-02T03:04:05,MOVED," +
                s + "/d.jpg,/d/d.jpg,\r\n");
}

TEST(Registro, OpeningAnExistingLogAppendsAfterACompleteRow) {
  struct Caso {
    const char* nome;
    std::string prima;
    std::string dopo;  // before the new row
  };
  const Caso casi[] = {
      {"complete rows", INTESTAZIONE, INTESTAZIONE},
      {"empty file gets the header", "", INTESTAZIONE},
      {"torn last row is ended", INTESTAZIONE + "2024,COPI", INTESTAZIONE + "2024,COPI\r\n"},
      {"torn row inside a quote is cut", INTESTAZIONE + "2024,MOVED,\"/s/x, y", INTESTAZIONE},
      {"LF line ends are kept", "h\nr\n", "h\nr\n"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp tmp;
    scrivi(tmp / "_kivora_log.csv", c.prima);
    Registro r;
    r.orologio = [] { return std::time_t{0}; };
    r.apri(tmp.path());
    r.annota(Azione::copiato, "/s/a.jpg", "/d/a.jpg");
    r.chiudi();
    const std::string log = leggi(tmp / "_kivora_log.csv");
    ASSERT_GE(log.size(), c.dopo.size());
    EXPECT_EQ(log.substr(0, c.dopo.size()), c.dopo);
    EXPECT_TRUE(log.ends_with(",COPIED,/s/a.jpg,/d/a.jpg,\r\n"));
    EXPECT_EQ(std::count(log.begin() + static_cast<long>(c.dopo.size()), log.end(), '\n'), 1);
  }
}

TEST(Registro, FullDiskFailsWithItsCodeAndLeavesNoTornRow) {
  auto disco = prova::DiscoTemp::monta(256 * 1024);
  if (!disco) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  Registro r;
  r.apri(disco->path());
  r.annota(Azione::copiato, "/s/a.jpg", "/d/a.jpg");
  const std::string prima = leggi(*disco / "_kivora_log.csv");
  riempi(disco->path());

  // Longer than a page, so part of it fits in the log's last page and the
  // rest does not.
  const std::string lungo = "/s/" + std::string(9000, 'n') + ".jpg";
  try {
    r.annota(Azione::copiato, lungo, "/d/b.jpg");
    FAIL() << "the row was written on a full disk";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
  }
  EXPECT_EQ(leggi(*disco / "_kivora_log.csv"), prima);
}

TEST(SiPuoAnnullare, AnswersPlainlyForAnyContent) {
  struct Caso {
    const char* nome;
    std::optional<std::string> log;
    bool atteso;
  };
  const Caso casi[] = {
      {"no log", std::nullopt, false},
      {"empty", "", false},
      {"header only", INTESTAZIONE, false},
      {"COPIED only", INTESTAZIONE + "t,COPIED,/a,/b,\r\nt,COPIED,/c,/d,\r\n", false},
      {"MOVED after COPIED", INTESTAZIONE + "t,COPIED,/a,/b,\r\nt,MOVED,/c,/d,\r\n", true},
      {"DUPLICATE", INTESTAZIONE + "t,DUPLICATE,/a,/b,/c\r\n", true},
      {"malformed MOVED with two fields", "h\nt,MOVED\n", true},
      {"quoted action", "h\r\nt,\"MOVED\",/a,/b,\r\n", true},
      {"last row without line end", "h\r\nt,MOVED,/a,/b,", true},
      {"one field", "h\r\nMOVED\r\n", false},
      {"action in the third field", "h\r\nt,COPIED,MOVED,/b,\r\n", false},
      {"lower case", "h\r\nt,moved,/a,/b,\r\n", false},
      {"longer word", "h\r\nt,MOVEDX,/a,/b,\r\nt,DUPLICATES,/a,/b,\r\n", false},
      {"inside a quoted field", "h\r\nt,\"x\r\nt,MOVED\",/b,\r\n", false},
      {"not UTF-8", std::string("\xff\xfe\0,\x80\xc3", 6) + "\r\n\xe2\x82,MOVED\xff\r\n", false},
      {"quote never closed", "h\r\nt,\"MOVED\r\nt,x\r\n", false},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp tmp;
    if (c.log) scrivi(tmp / "_kivora_log.csv", *c.log);
    EXPECT_EQ(si_puo_annullare(tmp.path()), c.atteso);
  }
}

TEST(SiPuoAnnullare, FalseWhenTheLogIsNoFile) {
  CartellaTemp tmp;
  fs::create_directories(tmp / "cartella" / "_kivora_log.csv");
  EXPECT_FALSE(si_puo_annullare(tmp / "cartella"));
  ASSERT_EQ(mkfifo((tmp / "_kivora_log.csv").c_str(), 0644), 0);
  EXPECT_FALSE(si_puo_annullare(tmp.path())) << "must not wait on a FIFO";
  EXPECT_FALSE(si_puo_annullare(tmp / "missing folder"));
  scrivi(tmp / "elsewhere.csv", INTESTAZIONE + riga("MOVED", "/s/a.jpg", "/d/a.jpg"));
  fs::create_directories(tmp / "linked");
  fs::create_symlink(tmp / "elsewhere.csv", tmp / "linked" / "_kivora_log.csv");
  EXPECT_FALSE(si_puo_annullare(tmp / "linked")) << "a link is no log of this destination";
}

// Logs written here by hand are logs from before the user's record of moves:
// undone only when trusted (the third argument), which the record's own tests
// below leave out.
class Annulla : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dest); }

  void log(const std::string& righe) { scrivi(dest / "_kivora_log.csv", INTESTAZIONE + righe); }
  std::string log() { return leggi(dest / "_kivora_log.csv"); }

  CartellaTemp tmp;
  const fs::path src = tmp / "Takeout";
  const fs::path dest = tmp / "KIVORA Organized";
};

TEST_F(Annulla, RefusesWithoutALogOrRows) {
  try {
    annulla(dest);
    FAIL();
  } catch (const KivoraError& e) {
    EXPECT_EQ(std::string(e.what()), "No KIVORA log found in " + dest.string());
  }
  scrivi(dest / "_kivora_log.csv", "");
  try {
    annulla(dest);
    FAIL();
  } catch (const KivoraError& e) {
    EXPECT_EQ(std::string(e.what()), "The log is empty.");
  }
}

// A last row torn by a crash never spoils the rows before it: a fragment
// inside an open quote is cut, anything else is ended, on disk too, and the
// undo goes on.
TEST_F(Annulla, MendsATornLastRowAndGoesOn) {
  struct Caso {
    const char* nome;
    std::string coda;
    std::string resta;  // after the header, once a.jpg is back
  };
  const std::string b = (src / "b.jpg").string();
  const Caso casi[] = {
      {"fragment inside a quote is cut", "t,MOVED,\"" + b, ""},
      {"open quote with lines behind it is closed", "t,MOVED,\"" + b + ",/x,\r\n",
       "t,MOVED,\"" + b + ",/x,\r\n\"\r\n"},
      {"unquoted fragment is ended", "t,MOV", "t,MOV\r\n"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(dest / "2024" / "a.jpg", "A");
    log(riga("MOVED", src / "a.jpg", dest / "2024" / "a.jpg") + c.coda);
    EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{0}));
    EXPECT_EQ(leggi(src / "a.jpg"), "A");
    EXPECT_EQ(log(), INTESTAZIONE + c.resta);
    fs::remove(src / "a.jpg");
  }
}

TEST_F(Annulla, ALogThatIsAFolderEndsTheUndoBeforeAnyMove) {
  scrivi(dest / "2024" / "a.jpg", "A");
  fs::create_directory(dest / "_kivora_log.csv");
  EXPECT_THROW(annulla(dest, nullptr, true), std::system_error);
  EXPECT_TRUE(fs::exists(dest / "2024" / "a.jpg"));
}

// Rows are written before their actions, so a crash can leave a row whose
// move never happened, or a move across disks that stopped half way. The
// file at either place counts only when it is the one the row recorded.
TEST_F(Annulla, ReadsRowsAsIntents) {
  struct Caso {
    const char* nome;
    bool spostato;            // the move happened (renamed into the destination)
    bool copiato;             // a copy with the source's time stands in the destination
    const char* in_sorgente;  // then written at the old place; nullptr: nothing new
    std::pair<std::size_t, std::size_t> esito;
    bool copia_resta;
  };
  const Caso casi[] = {
      {"never left", false, false, nullptr, {1, 0}, false},
      {"copied across disks, source not yet removed", false, true, nullptr, {1, 0}, false},
      {"a different file at the old place", true, false, "other", {0, 1}, true},
      {"nowhere at all, a new file at the old place", false, false, "new", {0, 1}, false},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path a = dest / "2024" / "a.jpg";
    scrivi(src / "a.jpg", "A");
    prova::imposta_data(src / "a.jpg", 2023, 4, 1);
    fs::remove(dest / "_kivora_log.csv");
    Registro r;
    r.apri(dest);
    r.annota(Azione::spostato, src / "a.jpg", a);
    r.chiudi();
    const std::string log_prima = log();
    fs::create_directories(a.parent_path());
    if (c.spostato) fs::rename(src / "a.jpg", a);
    if (c.copiato) fs::copy_file(src / "a.jpg", a, fs::copy_options::copy_symlinks);
    if (c.copiato) fs::last_write_time(a, fs::last_write_time(src / "a.jpg"));
    if (c.in_sorgente) {
      fs::remove(src / "a.jpg");
      scrivi(src / "a.jpg", c.in_sorgente);
    }
    EXPECT_EQ(annulla(dest), c.esito);
    EXPECT_EQ(fs::exists(a), c.copia_resta);
    EXPECT_EQ(leggi(src / "a.jpg"), c.in_sorgente ? c.in_sorgente : "A");
    EXPECT_EQ(log(), c.esito.second == 1 ? log_prima : INTESTAZIONE);
    fs::remove_all(src);
    fs::remove_all(dest / "2024");
  }
}

// The old place reached through a link to the file's own folder is the same
// file, not a second copy: it is never removed.
TEST_F(Annulla, NeverRemovesTheOnlyCopyThroughALink) {
  scrivi(dest / "2024" / "a.jpg", "A");
  fs::create_directory_symlink(dest / "2024", tmp / "via");
  log(riga("MOVED", tmp / "via" / "a.jpg", dest / "2024" / "a.jpg"));
  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(leggi(dest / "2024" / "a.jpg"), "A");
}

TEST_F(Annulla, PutsMovedFilesBackAndKeepsEveryOtherRowUntouched) {
  scrivi(dest / "2024" / "07 - July" / "a.jpg", "A");
  scrivi(dest / "2024" / "07 - July" / "c.jpg", "copy");
  scrivi(dest / "2023" / "01 - January" / "Bali" / "b.jpg", "B");
  fs::create_directories(dest / "empty before" / "deeper");
  const std::string copiato =
      riga("COPIED", tmp / "Other" / "c.jpg", dest / "2024/07 - July/c.jpg");
  // Rows a run does not write, with LF line ends as an editor may leave them.
  log(copiato + "\n" + "t,MOVED,/x,/y\n" + "t,MOVED,/x,/y,,extra\n" +
      riga("MOVED", src / "a.jpg", dest / "2024/07 - July/a.jpg") +
      riga("MOVED", src / "gone/folder/b.jpg", dest / "2023/01 - January/Bali/b.jpg"));

  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{2}, std::size_t{0}));

  EXPECT_EQ(leggi(src / "a.jpg"), "A");
  EXPECT_EQ(leggi(src / "gone" / "folder" / "b.jpg"), "B") << "missing folders are made again";
  EXPECT_EQ(log(),
            INTESTAZIONE + copiato + "\r\n" + "t,MOVED,/x,/y\r\n" + "t,MOVED,/x,/y,,extra\r\n");
  EXPECT_EQ(prova::elenco(dest),
            (std::vector<std::string>{"2024/07 - July/c.jpg", "_kivora_log.csv"}));
  EXPECT_FALSE(fs::exists(dest / "2023"));
  EXPECT_FALSE(fs::exists(dest / "empty before"));
  EXPECT_TRUE(si_puo_annullare(dest)) << "the malformed MOVED row is still there";
  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST_F(Annulla, CopiedOnlyLogMovesNothingButRemovesEmptyFolders) {
  scrivi(dest / "2024" / "a.jpg", "A");
  fs::create_directories(dest / "x" / "y" / "z");
  fs::create_directories(tmp / "outside" / "empty");
  fs::create_directory_symlink(tmp / "outside", dest / "link");
  const std::string righe = "t,COPIED," + (src / "a.jpg").string() + "," +
                            (dest / "2024" / "a.jpg").string() + ",\n";  // LF
  log(righe);
  const std::string prima = log();

  EXPECT_FALSE(si_puo_annullare(dest));
  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(log(), prima);
  EXPECT_TRUE(fs::exists(dest / "2024" / "a.jpg"));
  EXPECT_FALSE(fs::exists(dest / "x"));
  EXPECT_TRUE(fs::is_symlink(dest / "link"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "empty")) << "removal went through a link";

  // Header only: the destination stays even when nothing is left in it but
  // the log.
  fs::remove_all(dest / "2024");
  fs::remove(dest / "link");
  log("");
  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_TRUE(fs::is_directory(dest));
}

TEST_F(Annulla, NewestRunGoesBackFirst) {
  // Two runs each moved a file that stood at Takeout/a.jpg.
  scrivi(dest / "2023" / "a.jpg", "first");
  scrivi(dest / "2024" / "a.jpg", "second");
  const std::string prima = riga("MOVED", src / "a.jpg", dest / "2023" / "a.jpg");
  log(prima + riga("MOVED", src / "a.jpg", dest / "2024" / "a.jpg"));

  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(leggi(src / "a.jpg"), "second");
  EXPECT_EQ(leggi(dest / "2023" / "a.jpg"), "first");
  EXPECT_EQ(log(), INTESTAZIONE + prima);
}

TEST_F(Annulla, FailedEntriesStayAndASecondUndoRetriesThem) {
  scrivi(dest / "2024" / "taken.jpg", "moved");
  scrivi(src / "taken.jpg", "new file at the old place");
  scrivi(dest / "2024" / "ok.jpg", "ok");
  const std::string cancellato = riga("MOVED", src / "gone.jpg", dest / "2024" / "gone.jpg");
  const std::string occupato = riga("MOVED", src / "taken.jpg", dest / "2024" / "taken.jpg");
  log(cancellato + occupato + riga("MOVED", src / "ok.jpg", dest / "2024" / "ok.jpg"));

  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{2}));
  EXPECT_EQ(leggi(src / "ok.jpg"), "ok");
  EXPECT_EQ(leggi(src / "taken.jpg"), "new file at the old place");
  EXPECT_EQ(leggi(dest / "2024" / "taken.jpg"), "moved");
  EXPECT_EQ(log(), INTESTAZIONE + cancellato + occupato);

  fs::remove(src / "taken.jpg");
  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(leggi(src / "taken.jpg"), "moved");
  EXPECT_EQ(log(), INTESTAZIONE + cancellato);
}

TEST(AnnullaRicollocato, FollowsADestinationMovedWithItsSources) {
  struct Caso {
    const char* nome;
    std::string dest;    // given to the undo
    std::string da, a;   // as logged
    std::string ora;     // where the file stands
    std::string atteso;  // where it ends up; "" when the entry fails
  };
  const Caso casi[] = {
      {"moved together with the sources", "Volumes/Disk/Photos/KIVORA Organized",
       "Users/me/Photos/Takeout/a.jpg", "Users/me/Photos/KIVORA Organized/2024/07 - July/a.jpg",
       "Volumes/Disk/Photos/KIVORA Organized/2024/07 - July/a.jpg",
       "Volumes/Disk/Photos/Takeout/a.jpg"},
      {"a source outside the old parent stays as logged", "Volumes/Disk/Photos/KIVORA Organized",
       "Volumes/Card/DCIM/a.jpg", "Users/me/Photos/KIVORA Organized/2024/a.jpg",
       "Volumes/Disk/Photos/KIVORA Organized/2024/a.jpg", "Volumes/Card/DCIM/a.jpg"},
      {"not moved", "Photos/KIVORA Organized", "Photos/Takeout/a.jpg",
       "Photos/KIVORA Organized/2024/a.jpg", "Photos/KIVORA Organized/2024/a.jpg",
       "Photos/Takeout/a.jpg"},
      {"not moved, an outer folder bears the same name", "Photos/x/Photos", "Photos/src/a.jpg",
       "Photos/x/Photos/2024/a.jpg", "Photos/x/Photos/2024/a.jpg", "Photos/src/a.jpg"},
      {"a renamed destination is not recognized", "Photos/Sorted", "Photos/Takeout/a.jpg",
       "Photos/KIVORA Organized/2024/a.jpg", "Photos/Sorted/2024/a.jpg", ""},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp tmp;
    const fs::path dest = tmp / c.dest;
    scrivi(tmp / c.ora, "A");
    scrivi(dest / "_kivora_log.csv", INTESTAZIONE + riga("MOVED", tmp / c.da, tmp / c.a));

    const auto conti = annulla(dest, nullptr, true);
    if (c.atteso.empty()) {
      EXPECT_EQ(conti, std::make_pair(std::size_t{0}, std::size_t{1}));
      EXPECT_TRUE(fs::exists(tmp / c.ora));
    } else {
      EXPECT_EQ(conti, std::make_pair(std::size_t{1}, std::size_t{0}));
      EXPECT_EQ(leggi(tmp / c.atteso), "A");
      EXPECT_FALSE(fs::exists(tmp / c.ora));
    }
  }
}

TEST_F(Annulla, DuplicateGoesBackAndItsFoldersGo) {
  scrivi(dest / "2024" / "a.jpg", "same");
  scrivi(dest / "_Duplicates" / "Takeout" / "trip" / "a.jpg", "same");
  log(riga("DUPLICATE", src / "trip" / "a.jpg", dest / "_Duplicates/Takeout/trip/a.jpg",
           dest / "2024" / "a.jpg"));

  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{0}));
  EXPECT_EQ(leggi(src / "trip" / "a.jpg"), "same");
  EXPECT_FALSE(fs::exists(dest / "_Duplicates"));
  EXPECT_EQ(leggi(dest / "2024" / "a.jpg"), "same");
  EXPECT_EQ(log(), INTESTAZIONE);
}

TEST_F(Annulla, TakesNothingFromOutsideTheDestination) {
  const fs::path fuori = tmp / "elsewhere";
  scrivi(fuori / "a.jpg", "not ours");
  fs::create_directories(fuori / "empty");
  fs::create_directory_symlink(fuori, dest / "link");
  fs::create_directories(dest / "2024");
  scrivi(dest / "2024" / "ok.jpg", "ok");

  const std::string rifiutate =
      riga("MOVED", src / "1.jpg", fuori / "a.jpg") +
      riga("MOVED", src / "2.jpg", dest.string() + "/2024/../../elsewhere/a.jpg") +
      riga("MOVED", src / "3.jpg", dest / "link" / "a.jpg") +
      riga("MOVED", src / "4.jpg", dest / "_kivora_log.csv") + riga("DUPLICATE", src / "5", dest) +
      riga("MOVED", src / "6", dest / "2024");
  log(rifiutate + riga("MOVED", src / "ok.jpg", dest / "2024" / "ok.jpg"));

  EXPECT_EQ(annulla(dest, nullptr, true), std::make_pair(std::size_t{1}, std::size_t{6}));
  EXPECT_EQ(leggi(src / "ok.jpg"), "ok");
  EXPECT_EQ(prova::elenco(src), std::vector<std::string>{"ok.jpg"});
  EXPECT_EQ(leggi(fuori / "a.jpg"), "not ours");
  EXPECT_TRUE(fs::exists(fuori / "empty"));
  EXPECT_EQ(log(), INTESTAZIONE + rifiutate);
}

TEST_F(Annulla, AwkwardNamesLoggedByARunComeBack) {
  const std::vector<std::string> nomi = {"a, b.jpg", "say \"hi\".jpg", "line\nbreak\r.jpg",
                                         "\xff\xfe\x80 not utf-8.jpg"};
  const fs::path cartella = dest / "2024" / "x, \"y\"";
  Registro r;
  r.apri(dest);
  scrivi(cartella / "c.jpg", "copy");
  r.annota(Azione::copiato, src / "q, \"r\"\n" / "c.jpg", cartella / "c.jpg");
  const std::string dopo_copia = log();
  for (const std::string& nome : nomi) {
    scrivi(src / "x, \"y\"" / nome, nome);
    r.annota(Azione::spostato, src / "x, \"y\"" / nome, cartella / nome);
    fs::rename(src / "x, \"y\"" / nome, cartella / nome);
  }
  r.chiudi();

  EXPECT_TRUE(si_puo_annullare(dest));
  EXPECT_EQ(annulla(dest), std::make_pair(nomi.size(), std::size_t{0}));
  for (const std::string& nome : nomi) EXPECT_EQ(leggi(src / "x, \"y\"" / nome), nome);
  EXPECT_EQ(log(), dopo_copia);
  EXPECT_FALSE(si_puo_annullare(dest));
}

TEST(AnnullaDiscoPieno, FailedRewriteSaysWhatWasPutBack) {
  auto disco = prova::DiscoTemp::monta(256 * 1024);
  if (!disco) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const fs::path s = *disco / "src";
  const fs::path d = *disco / "dest";
  fs::create_directories(s);
  scrivi(d / "2024" / "a.jpg", "A");
  scrivi(d / "2024" / "b.jpg", "B");
  scrivi(d / "_kivora_log.csv", INTESTAZIONE + riga("MOVED", s / "a.jpg", d / "2024/a.jpg") +
                                    riga("MOVED", s / "b.jpg", d / "2024/b.jpg"));
  const std::string prima = leggi(d / "_kivora_log.csv");
  riempi(disco->path());

  try {
    annulla(d, nullptr, true);
    FAIL() << "the rewrite cannot have succeeded on a full disk";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find("2 files were put back"), std::string::npos) << e.what();
  }
  EXPECT_EQ(leggi(s / "a.jpg"), "A");
  EXPECT_EQ(leggi(s / "b.jpg"), "B");
  EXPECT_EQ(leggi(d / "_kivora_log.csv"), prima);
  EXPECT_EQ(prova::elenco(d), std::vector<std::string>{"_kivora_log.csv"});
}

}  // namespace
}  // namespace kivora
