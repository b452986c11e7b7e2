#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivora/trasferimento.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::DiscoTemp;
using prova::elenco;
using prova::leggi;
using prova::scrivi;

// Turns an action into its error number, with 0 for success, so a table can hold both outcomes in
// one column. An exception of another kind passes through and fails the test.
int codice_di(const std::function<void()>& azione) {
  try {
    azione();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// Uses lstat, so a symbolic link is described itself and not through its target. If the call
// fails, the test is marked as failed and the structure comes back zeroed.
struct stat stato(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A macro and not a function, because it declares the variable in the test and GTEST_SKIP has to
// return from the test itself.
#define RICHIEDI_DISCO(nome, byte)    \
  auto nome = DiscoTemp::monta(byte); \
  if (!nome) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)"

TEST(NomeLibero, Casi) {
  CartellaTemp t;
  scrivi(t / "IMG_1234.jpg", "x");
  scrivi(t / "a.b.jpg", "x");
  scrivi(t / "IMG_9", "x");
  scrivi(t / "IMG_7.JPG", "x");
  // The target does not exist, so a check that follows links would call this name free.
  fs::create_symlink(t / "nowhere", t / "broken.jpg");
  // Planned names are full paths in lower case, the form nome_libero is given them in. NEW.JPG is
  // therefore held as new.jpg and blocks that name.
  const std::string pianificato = minuscolo((t / "IMG_1234_1.jpg").string());
  const std::string pianificato_maiuscolo = minuscolo((t / "NEW.JPG").string());

  // In the second case IMG_1234.jpg is on disk and IMG_1234_1.jpg is planned, so the answer is
  // IMG_1234_2.jpg and not IMG_1234_1_1.jpg. The img_7.jpg case needs a file system that tells
  // letter case apart, since IMG_7.JPG is on disk.
  struct Caso {
    const char* nome;
    fs::path voluto;
    fs::path atteso;
  } casi[] = {
      {"free as wanted", t / "new.png", t / "new.png"},
      {"on disk and planned: counts on from the wanted name", t / "IMG_1234.jpg",
       t / "IMG_1234_2.jpg"},
      {"several dots: the number goes before the last", t / "a.b.jpg", t / "a.b_1.jpg"},
      {"no extension", t / "IMG_9", t / "IMG_9_1"},
      {"planned names ignore letter case", t / "new.jpg", t / "new_1.jpg"},
      {"the disk's own test keeps case here", t / "img_7.jpg", t / "img_7.jpg"},
      {"a broken link is something standing there", t / "broken.jpg", t / "broken_1.jpg"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(nome_libero(c.voluto, {pianificato, pianificato_maiuscolo}), c.atteso);
  }
}

TEST(CopiaFile, CopiaContenutoPermessiETempi) {
  CartellaTemp t;
  const std::string contenuto(3'000'000, 'k');
  scrivi(t / "a.jpg", contenuto);
  fs::permissions(t / "a.jpg", fs::perms::owner_read | fs::perms::group_read);
  const timespec tempi[2] = {{1'000'000'000, 123'000'000}, {1'100'000'000, 456'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "a.jpg").c_str(), tempi, 0), 0);
  fs::create_directory(t / "d");
  // Perhaps another copy's partial file in flight: only the clean-up at the
  // start of a run, which knows, takes leftovers away.
  scrivi(t / "d/b.jpg.kivora-part", "left by a killed run");

  copia_file(t / "a.jpg", t / "d/b.jpg");

  const struct stat st = stato(t / "d/b.jpg");  // before reading it moves the access time
  EXPECT_EQ(leggi(t / "d/b.jpg"), contenuto);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'100'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
  EXPECT_EQ(elenco(t / "d"), (std::vector<std::string>{"b.jpg", "b.jpg.kivora-part"}));
  EXPECT_EQ(leggi(t / "d/b.jpg.kivora-part"), "left by a killed run");
}

// A copy into a file without a name is made with the source's bits, which
// are checked afterwards: a strict umask must not change them.
TEST(CopiaInCorso, SenzaNomeTieneIPermessi) {
  // This mask would strip the group and other bits from a newly created file, turning 0644 into
  // 0600. It belongs to the whole process, which is why the old value is put back at the end.
  const mode_t prima = umask(077);
  for (const unsigned modo : {0440U, 0644U, 0755U, 0600U, 04755U, 0000U}) {
    SCOPED_TRACE(modo);
    CartellaTemp t;
    scrivi(t / "a.jpg", "photo");
    ASSERT_EQ(chmod((t / "a.jpg").c_str(), modo), 0);
    CopiaInCorso c(FileTemporaneo::SenzaNome{}, t / "a.jpg", t / "b.jpg");
    c.conferma();
    // The mask 07777 keeps the set-user-ID bit in the comparison, which the mode 04755 needs.
    EXPECT_EQ(stato(t / "b.jpg").st_mode & 07777, modo);
    EXPECT_EQ(elenco(t.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  }
  umask(prima);
}

TEST(CopiaFile, SegueUnLinkAlFile) {
  CartellaTemp t;
  scrivi(t / "vero.jpg", "content");
  fs::create_symlink(t / "vero.jpg", t / "link.jpg");
  copia_file(t / "link.jpg", t / "copia.jpg");
  // Looks at the copy without following links, since a copied link would also read back as
  // "content".
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "copia.jpg")));
  EXPECT_EQ(leggi(t / "copia.jpg"), "content");
}

// Every failure leaves the destination folder as it was: no final name, no
// partial file, and whatever stood there untouched.
TEST(CopiaFile, UnFallimentoNonLasciaNulla) {
  CartellaTemp t;
  scrivi(t / "a.jpg", "new data");
  scrivi(t / "d/taken.jpg", "someone else's photo");
  const std::string lungo(252, 'n');  // with ".jpg", one byte more than a name holds

  struct Caso {
    const char* nome;
    fs::path origine;
    fs::path dove;
    int codice;
  } casi[] = {
      {"something stands at the final name", t / "a.jpg", t / "d/taken.jpg", EEXIST},
      {"the source vanished", t / "missing.jpg", t / "d/m.jpg", ENOENT},
      {"a folder as the source", t / "d", t / "d/f.jpg", EISDIR},
      {"the name is too long for the disk", t / "a.jpg", t / "d" / (lungo + ".jpg"), ENAMETOOLONG},
      {"the destination folder is missing", t / "a.jpg", t / "nofolder/x.jpg", ENOENT},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(codice_di([&] { copia_file(c.origine, c.dove); }), c.codice);
    EXPECT_EQ(elenco(t / "d"), std::vector<std::string>{"taken.jpg"});
    EXPECT_EQ(leggi(t / "d/taken.jpg"), "someone else's photo");
  }
}

// A kernel file reports size 0 yet yields bytes: what was written does not
// match the size the source claims, the very check that guards a source that
// changed during the copy.
TEST(CopiaFile, DimensioneDiversaEIncompleta) {
  CartellaTemp t;
  try {
    copia_file("/proc/self/status", t / "s.jpg");
    FAIL() << "the copy should have failed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
    // std::system_error usually adds the text of its code to the message, so this asks for the
    // bare sentence.
    EXPECT_STREQ(e.what(), "the copy is incomplete");
  }
  EXPECT_TRUE(elenco(t.path()).empty());
}

TEST(CopiaFile, DiscoPienoNonLasciaParziali) {
  // The disk holds 1 MiB and the file 3 MiB, so space runs out in the middle of the copy. The list
  // afterwards shows that the partial file was removed.
  RICHIEDI_DISCO(d, 1 << 20);
  CartellaTemp t;
  scrivi(t / "big.jpg", std::string(3 << 20, 'b'));
  scrivi(*d / "keep.jpg", "k");
  EXPECT_EQ(codice_di([&] { copia_file(t / "big.jpg", *d / "big.jpg"); }), ENOSPC);
  EXPECT_EQ(elenco(d->path()), std::vector<std::string>{"keep.jpg"});
}

// A source is still the file that was copied only while nothing has written
// to it or taken its name: an edit whose modification time is put back (as
// some taggers do) still shows in the change time; a source given as a link
// is the file it leads to.
TEST(StatoOrigine, AncoraLaStessa) {
  CartellaTemp t;
  const fs::path f = t / "a.jpg";
  struct Caso {
    const char* nome;
    void (*cambia)(const fs::path&);
    bool stessa;
  } casi[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "+"; }, false},
      {"edited in place, its time put back",
       [](const fs::path& p) {
         const struct stat prima = stato(p);
         std::fstream(p, std::ios::in | std::ios::out) << "X";
         const timespec tempi[2] = {prima.st_atim, prima.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), tempi, 0), 0);
       },
       false},
      {"replaced by a copy of itself",
       [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       },
       false},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    fs::remove(f);
    scrivi(f, "photo");
    const StatoOrigine prima = StatoOrigine::di(stato(f));
    // Past the clock's step, so that a change of time can show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.cambia(f);
    EXPECT_EQ(ancora_la_stessa(f, prima), c.stessa);
  }
  // A source given as a link: the copy read the file it leads to.
  fs::remove(f);
  scrivi(t / "real.jpg", "photo");
  fs::create_symlink("real.jpg", f);
  EXPECT_TRUE(ancora_la_stessa(f, StatoOrigine::di(stato(t / "real.jpg"))));

  const StatoOrigine vecchia = StatoOrigine::di(stato(t / "real.jpg"));
  fs::remove(t / "real.jpg");
  EXPECT_EQ(codice_di([&] { ancora_la_stessa(f, vecchia); }), ENOENT);
}

TEST(SpostaFile, StessoDiscoERinominaSenzaCopiare) {
  CartellaTemp t;
  scrivi(t / "a.jpg", "photo");
  prova::imposta_data(t / "a.jpg", 2015, 3, 4);
  const struct stat prima = stato(t / "a.jpg");
  fs::create_directory(t / "d");
  sposta_file(t / "a.jpg", t / "d/a.jpg");
  const struct stat dopo = stato(t / "d/a.jpg");
  EXPECT_FALSE(fs::exists(t / "a.jpg"));
  // The same inode number shows that the file was renamed and not copied.
  EXPECT_EQ(dopo.st_ino, prima.st_ino);
  EXPECT_EQ(dopo.st_mtim.tv_sec, prima.st_mtim.tv_sec);
}

// A plain rename replaces its target silently, so a move needs a way to refuse. Both files must
// survive the refusal.
TEST(SpostaFile, NonSostituisceMai) {
  CartellaTemp t;
  scrivi(t / "a.jpg", "mine");
  scrivi(t / "b.jpg", "theirs");
  EXPECT_EQ(codice_di([&] { sposta_file(t / "a.jpg", t / "b.jpg"); }), EEXIST);
  EXPECT_EQ(leggi(t / "a.jpg"), "mine");
  EXPECT_EQ(leggi(t / "b.jpg"), "theirs");
}

// A rename cannot cross file systems, so here a move has to copy and then remove the source. The
// second disk is 2 MiB: it has room for the 100,000 bytes of photo.jpg but not for the 3 MiB of
// huge.jpg.
TEST(SpostaFile, TraDueDischi) {
  RICHIEDI_DISCO(a, 8 << 20);
  RICHIEDI_DISCO(b, 2 << 20);
  scrivi(*a / "src/photo.jpg", std::string(100'000, 'p'));
  prova::imposta_data(*a / "src/photo.jpg", 2011, 5, 6);
  scrivi(*a / "src/huge.jpg", std::string(3 << 20, 'h'));
  fs::create_directory(*b / "dst");
  scrivi(*b / "dst/taken.jpg", "t");

  // Taken before the move, because the source no longer exists afterwards.
  const auto quando = fs::last_write_time(*a / "src/photo.jpg");

  sposta_file(*a / "src/photo.jpg", *b / "dst/photo.jpg");
  EXPECT_FALSE(fs::exists(*a / "src/photo.jpg"));
  EXPECT_EQ(leggi(*b / "dst/photo.jpg"), std::string(100'000, 'p'));
  EXPECT_EQ(fs::last_write_time(*b / "dst/photo.jpg"), quando);

  // The copy does not fit, or its name is taken: the source stays whole.
  EXPECT_EQ(codice_di([&] { sposta_file(*a / "src/huge.jpg", *b / "dst/huge.jpg"); }), ENOSPC);
  scrivi(*a / "src/t.jpg", "source");
  EXPECT_EQ(codice_di([&] { sposta_file(*a / "src/t.jpg", *b / "dst/taken.jpg"); }), EEXIST);
  // A failed copy must not cost the original: the source is removed only when the copy has its
  // final name.
  EXPECT_EQ(leggi(*a / "src/huge.jpg").size(), std::size_t{3} << 20);
  EXPECT_EQ(leggi(*a / "src/t.jpg"), "source");
  EXPECT_EQ(elenco(*b / "dst"), (std::vector<std::string>{"photo.jpg", "taken.jpg"}));
}

// The end of a move to another disk, shared by the run's batch and the undo:
// the original goes only while it is still the file copied, and a copy is
// removed only while the original stands beside it.
TEST(TogliOriginale, LaCopiaRestaSeEUnica) {
  CartellaTemp t;
  const fs::path origine = t / "photo.jpg";
  const fs::path copia = t / "copy.jpg";
  struct Caso {
    const char* nome;
    std::function<void()> cambia;  // between the copy and the removal
    int codice;                    // what `togli_originale` throws, 0: nothing
    bool resta_origine;
    bool resta_copia;
  };
  const std::vector<Caso> casi{
      {"unchanged: it goes", [] {}, 0, false, true},
      {"appended to: it stays, the copy goes",
       [&] { std::ofstream(origine, std::ios::app) << "+"; }, EIO, true, false},
      {"gone meanwhile: the copy is all there is", [&] { fs::remove(origine); }, 0, false, true},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    fs::remove(origine);
    scrivi(origine, "photo");
    scrivi(copia, "photo");
    const StatoOrigine identita = StatoOrigine::di(stato(origine));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's step
    c.cambia();
    EXPECT_EQ(codice_di([&] { togli_originale(origine, identita, copia); }), c.codice);
    EXPECT_EQ(fs::exists(origine), c.resta_origine);
    EXPECT_EQ(fs::exists(copia), c.resta_copia);
  }
}

// A removal that reports an error may still have taken the file (an NFS
// remove sent again answers ENOENT): the copy then is the only one and must
// stay. Only beside a standing original is it one too many.
TEST(TogliOriginale, RimozioneFallitaTieneLUnicaCopia) {
  CartellaTemp t;
  const fs::path origine = t / "src" / "photo.jpg";
  const fs::path copia = t / "copy.jpg";
  struct Caso {
    const char* nome;
    bool origine_c_e;
    int codice;
    bool resta_copia;
  };
  const std::vector<Caso> casi{
      {"the original stands", true, EPERM, false},
      {"the original went all the same", false, ENOENT, true},
      {"the original went, another error", false, EIO, true},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    fs::remove(origine);
    if (c.origine_c_e) scrivi(origine, "photo");
    scrivi(copia, "photo");
    EXPECT_EQ(codice_di([&] { rimozione_fallita(origine, copia, c.codice); }), c.codice);
    EXPECT_EQ(fs::exists(copia), c.resta_copia);
    if (c.resta_copia) {
      EXPECT_EQ(leggi(copia), "photo");
    }
    EXPECT_EQ(fs::exists(origine), c.origine_c_e);
  }
}

// A path that does not exist yet is judged by its nearest existing parent: new/deeper/still falls
// back to the temporary folder. A source that cannot be examined gives false, not an error.
TEST(StessoDisco, Casi) {
  RICHIEDI_DISCO(d, 1 << 20);
  CartellaTemp t;
  fs::create_directory(t / "a");
  struct Caso {
    const char* nome;
    fs::path a, b;
    bool atteso;
  } casi[] = {
      {"two folders of one disk", t / "a", t.path(), true},
      {"a destination not made yet: its nearest existing ancestor", t / "a", t / "new/deeper/still",
       true},
      {"a destination not made yet on another disk", t / "a", *d / "new/deeper", false},
      {"a source that cannot be examined", t / "missing", t.path(), false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(stesso_disco(c.a, c.b), c.atteso);
  }
}

TEST(FileTemporaneo, RimossoSeNonConfermatoESostituisceSoloSeChiesto) {
  CartellaTemp t;
  {
    FileTemporaneo f(t / "log.csv");
    ASSERT_EQ(write(f.fd(), "x", 1), 1);
    EXPECT_TRUE(fs::exists(t / "log.csv.kivora-part"));
  }
  EXPECT_TRUE(elenco(t.path()).empty());

  scrivi(t / "log.csv", "old");
  {
    FileTemporaneo f(t / "log.csv");
    ASSERT_EQ(write(f.fd(), "new", 3), 3);
    // Without an argument, conferma refuses a name that is taken. The partial file then goes when
    // f leaves its scope, and the old log stays.
    EXPECT_EQ(codice_di([&] { f.conferma(); }), EEXIST);
  }
  EXPECT_EQ(elenco(t.path()), std::vector<std::string>{"log.csv"});
  FileTemporaneo f(t / "log.csv");
  ASSERT_EQ(write(f.fd(), "new", 3), 3);
  // Passing true is the explicit request to replace what stands at the final name.
  f.conferma(true);
  EXPECT_EQ(leggi(t / "log.csv"), "new");
  EXPECT_EQ(elenco(t.path()), std::vector<std::string>{"log.csv"});
}

// Without a name, nothing stands in the folder until the final name, which
// never replaces a file; closed early (too many open files), it takes the
// partial name (another of its own where a file stands there: that may be
// another file's partial file in flight, never removed), and still gets its
// final name. Each case ends with the folder holding exactly what it lists.
TEST(FileTemporaneo, SenzaNomeFinoAlNomeFinale) {
  struct Caso {
    const char* nome;
    bool chiudi_prima;
    bool gia_presente;  // something stands at the final name
    bool avanzo;        // a partial file of an earlier run stands there
    std::vector<std::string> dopo;
  } casi[] = {
      {"given its name", false, false, false, {"a.jpg"}},
      {"the name is taken", false, true, false, {"a.jpg"}},
      {"closed early", true, false, false, {"a.jpg"}},
      {"closed early beside a partial file", true, false, true, {"a.jpg", "a.jpg.kivora-part"}},
      {"closed early, the name is taken", true, true, false, {"a.jpg"}},
  };
  {
    // The process's first file without a name tries the link at its partial
    // name and keeps that name; it is spent here, whatever ran before.
    CartellaTemp t;
    FileTemporaneo primo(FileTemporaneo::SenzaNome{}, t / "primo.jpg");
    ASSERT_EQ(write(primo.fd(), "1", 1), 1);
    primo.conferma();
    EXPECT_EQ(elenco(t.path()), std::vector<std::string>{"primo.jpg"});
  }
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    CartellaTemp t;
    if (c.gia_presente) scrivi(t / "a.jpg", "someone else's");
    if (c.avanzo) scrivi(t / "a.jpg.kivora-part", "left by a killed run");
    {
      FileTemporaneo f(FileTemporaneo::SenzaNome{}, t / "a.jpg");
      ASSERT_EQ(write(f.fd(), "new", 3), 3);
      if (!c.avanzo) {
        EXPECT_EQ(elenco(t.path()).size(), c.gia_presente ? 1U : 0U);
      }
      if (c.chiudi_prima) {
        f.chiudi();
        EXPECT_EQ(leggi(f.percorso()), "new");
        EXPECT_TRUE(f.percorso().native().ends_with(".kivora-part"));
      }
      EXPECT_EQ(codice_di([&] { f.conferma(); }), c.gia_presente ? EEXIST : 0);
    }
    EXPECT_EQ(elenco(t.path()), c.dopo);
    EXPECT_EQ(leggi(t / "a.jpg"), c.gia_presente ? "someone else's" : "new");
    if (c.avanzo) {
      EXPECT_EQ(leggi(t / "a.jpg.kivora-part"), "left by a killed run");
    }
  }
  // Dropped without its name: nothing is left.
  CartellaTemp t;
  {
    FileTemporaneo f(FileTemporaneo::SenzaNome{}, t / "b.jpg");
    ASSERT_EQ(write(f.fd(), "x", 1), 1);
  }
  EXPECT_TRUE(elenco(t.path()).empty());
}

// Whatever stands at a file's partial name (another copy's partial file, in
// flight on a disk that ignores case) is left as it is, and a name that
// fits the disk but not with ".kivora-part" still gets its file: each way of
// making a partial file takes another name of its own, ending ".kivora-part".
TEST(FileTemporaneo, UnParzialeEsistenteNonSiTocca) {
  const std::string lungo = std::string(250, 'l') + ".jpg";
  enum class Modo { con_nome, senza_nome, chiuso_presto, adottato, copia_grande, copia_piccola };
  struct Caso {
    const char* nome;
    Modo modo;
  } casi[] = {
      {"named", Modo::con_nome},
      {"without a name", Modo::senza_nome},
      {"without a name, closed early", Modo::chiuso_presto},
      {"taken over from a file written elsewhere", Modo::adottato},
      {"a large copy", Modo::copia_grande},
      {"a small copy", Modo::copia_piccola},
  };
  for (const Caso& c : casi) {
    for (const bool nome_lungo : {false, true}) {
      SCOPED_TRACE(std::string(c.nome) + (nome_lungo ? ", a 254-byte name" : ", beside another's"));
      CartellaTemp t;
      const fs::path finale = t / "d" / (nome_lungo ? lungo : "a.jpg");
      fs::create_directory(t / "d");
      if (!nome_lungo) scrivi(t / "d/a.jpg.kivora-part", "another copy in flight");
      scrivi(t / "sorgente", "new");
      switch (c.modo) {
        case Modo::con_nome:
        case Modo::senza_nome:
        case Modo::chiuso_presto: {
          std::optional<FileTemporaneo> f;
          if (c.modo == Modo::con_nome) {
            f.emplace(finale);
          } else {
            f.emplace(FileTemporaneo::SenzaNome{}, finale);
          }
          ASSERT_EQ(write(f->fd(), "new", 3), 3);
          if (c.modo == Modo::chiuso_presto) f->chiudi();
          f->conferma();
          break;
        }
        case Modo::adottato: {
          FileTemporaneo scritto(t / "membro");
          ASSERT_EQ(write(scritto.fd(), "new", 3), 3);
          scritto.chiudi();
          CopiaInCorso(CopiaInCorso::Adotta{}, std::move(scritto), finale).conferma();
          EXPECT_FALSE(fs::exists(t / "membro.kivora-part"));
          break;
        }
        case Modo::copia_grande:
          CopiaInCorso(t / "sorgente", finale).conferma();
          break;
        case Modo::copia_piccola:
          CopiaInCorso(FileTemporaneo::SenzaNome{}, t / "sorgente", finale).conferma();
          break;
      }
      EXPECT_EQ(leggi(finale), "new");
      if (nome_lungo) {
        EXPECT_EQ(elenco(t / "d"), std::vector<std::string>{lungo});
      } else {
        EXPECT_EQ(elenco(t / "d"), (std::vector<std::string>{"a.jpg", "a.jpg.kivora-part"}));
        EXPECT_EQ(leggi(t / "d/a.jpg.kivora-part"), "another copy in flight");
      }
    }
  }
}

// Data written elsewhere that cannot reach its destination (another disk, or
// a name taken there) leaves nothing behind, neither where it was written
// nor beside the destination, and never touches what stands there.
TEST(FileTemporaneo, UnAdottatoCheNonArrivaNonLasciaNulla) {
  CartellaTemp t;
  std::optional<DiscoTemp> altro = DiscoTemp::monta(std::uint64_t{1} << 20);
  if (!altro) GTEST_SKIP() << "mounting a tmpfs is refused here";
  fs::create_directory(t / "d");
  scrivi(t / "d/a.jpg", "old");
  for (const fs::path& dove : {*altro / "a.jpg", t / "d/a.jpg"}) {
    SCOPED_TRACE(dove.string());
    FileTemporaneo scritto(t / "membro");
    ASSERT_EQ(write(scritto.fd(), "new", 3), 3);
    scritto.chiudi();
    try {
      CopiaInCorso copia(CopiaInCorso::Adotta{}, std::move(scritto), dove);
      copia.conferma();
      FAIL() << "placed";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(e.code().value() == EXDEV || e.code().value() == EEXIST) << e.what();
    }
    EXPECT_EQ(elenco(t.path()), std::vector<std::string>{"d/a.jpg"});
    EXPECT_EQ(leggi(t / "d/a.jpg"), "old");
    EXPECT_TRUE(elenco(altro->path()).empty());
  }
}

}  // namespace
}  // namespace kivora
