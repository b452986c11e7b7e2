// What a copy keeps besides the bytes, on real file systems: the user's
// extended attributes and the access ACL, the holes of a sparse file, and a
// destination that cannot hold some of it still getting the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivora/trasferimento.hpp"
#include "support.hpp"
#include "support_attributi.hpp"

namespace kivora {
namespace {

using prova::acl_di_prova;
using prova::attributo;
using prova::CartellaTemp;
using prova::DiscoImmagine;
using prova::DiscoTemp;
using prova::elenco;
using prova::file_rado;
using prova::leggi;
using prova::scrivi;
using prova::stessi_byte;

#define RICHIEDI_DISCO(nome, byte)    \
  auto nome = DiscoTemp::monta(byte); \
  if (!nome) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)"

#define RICHIEDI_IMMAGINE(nome, tipo, byte)                                       \
  std::string perche_##nome;                                                      \
  auto nome = DiscoImmagine::monta(prova::TipoDisco::tipo, byte, &perche_##nome); \
  if (!nome) GTEST_SKIP() << perche_##nome

constexpr const char* ACL = "system.posix_acl_access";

struct stat stato(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

void metti_attributo(const fs::path& file, const char* nome, const std::string& valore) {
  ASSERT_EQ(setxattr(file.c_str(), nome, valore.data(), valore.size(), 0), 0)
      << nome << ": " << strerror(errno);
}

// A photo with a desktop's tags and comment, an attribute with an empty value,
// an ACL and one attribute of the system's own (trusted.*, where the test may
// set it), on the disk `file` lies on.
void foto_con_attributi(const fs::path& file) {
  scrivi(file, std::string(40'000, 'f'));
  metti_attributo(file, "user.xdg.tags", "family,holiday");
  metti_attributo(file, "user.xdg.comment", "Nonna's 90th");
  metti_attributo(file, "user.kivora.empty", "");
  metti_attributo(file, ACL, acl_di_prova());
  std::ignore = setxattr(file.c_str(), "trusted.kivora", "x", 1, 0);
  prova::imposta_data(file, 2019, 8, 10, 14, 30, 0);
}

// `copia` carries `origine`'s attributes and ACL, bits and times; and none of
// the system's own.
void ha_gli_attributi_di(const fs::path& copia, const fs::path& origine) {
  for (const char* nome : {"user.xdg.tags", "user.xdg.comment", "user.kivora.empty", ACL}) {
    SCOPED_TRACE(nome);
    const auto atteso = attributo(origine, nome);
    ASSERT_TRUE(atteso);
    EXPECT_EQ(attributo(copia, nome), atteso);
  }
  EXPECT_FALSE(attributo(copia, "trusted.kivora"));
  EXPECT_EQ(stato(copia).st_mode, stato(origine).st_mode);
  EXPECT_EQ(stato(copia).st_mtim.tv_sec, stato(origine).st_mtim.tv_sec);
}

TEST(AttributiEAcl, ViaggianoConOgniCopiaEConLoSpostamento) {
  RICHIEDI_DISCO(a, 8 << 20);
  RICHIEDI_DISCO(b, 8 << 20);
  const auto senza_nome = [](const fs::path& da, const fs::path& dove) {
    CopiaInCorso(FileTemporaneo::SenzaNome{}, da, dove).conferma();
  };
  struct Caso {
    const char* nome;
    std::function<void(const fs::path&, const fs::path&)> azione;
    fs::path dove;
    bool sposta;
  } casi[] = {
      {"copy on one disk", copia_file, *a / "copy.jpg", false},
      {"copy to another disk", copia_file, *b / "copy.jpg", false},
      {"copy without a name first", senza_nome, *b / "unnamed.jpg", false},
      {"move to another disk, which removes the source", sposta_file, *b / "moved.jpg", true},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path origine = *a / "src" / c.dove.filename();
    foto_con_attributi(origine);
    // What the source held, read before a move takes it away.
    CartellaTemp t;
    const fs::path testimone = t / "witness.jpg";
    scrivi(testimone, leggi(origine));
    for (const char* nome : {"user.xdg.tags", "user.xdg.comment", "user.kivora.empty", ACL}) {
      metti_attributo(testimone, nome, *attributo(origine, nome));
    }
    ASSERT_EQ(chmod(testimone.c_str(), stato(origine).st_mode & 07777), 0);
    const timespec tempi[2] = {stato(origine).st_atim, stato(origine).st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, testimone.c_str(), tempi, 0), 0);

    c.azione(origine, c.dove);

    EXPECT_EQ(leggi(c.dove), leggi(testimone));
    ha_gli_attributi_di(c.dove, testimone);
    EXPECT_EQ(fs::exists(origine), !c.sposta);
  }
}

// ext4 with 1 KiB blocks holds an inode's attributes in one block: a larger
// one is refused with ENOSPC although the disk has room. The copy then stands
// without it; but on a disk that really is full, ENOSPC stays a full disk.
TEST(AttributiEAcl, TroppoGrandePerLaDestinazioneOppureDiscoPieno) {
  RICHIEDI_DISCO(a, 4 << 20);
  RICHIEDI_IMMAGINE(e, ext4, 32 << 20);
  const fs::path origine = *a / "big-note.jpg";
  foto_con_attributi(origine);
  metti_attributo(origine, "user.note", std::string(3000, 'n'));

  ASSERT_NO_THROW(copia_file(origine, *e / "room.jpg"));
  ha_gli_attributi_di(*e / "room.jpg", origine);
  EXPECT_FALSE(attributo(*e / "room.jpg", "user.note"));

  // Fill the disk but for less room than the margin that tells the two apart.
  struct statvfs sv {};
  ASSERT_EQ(statvfs(e->path().c_str(), &sv), 0);
  const auto liberi = static_cast<off_t>(sv.f_bavail * sv.f_frsize);
  const int riempi = open((*e / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(riempi, 0);
  ASSERT_EQ(posix_fallocate(riempi, 0, liberi - (256 << 10)), 0);
  close(riempi);
  int codice = 0;
  try {
    copia_file(origine, *e / "full.jpg");
  } catch (const std::system_error& err) {
    codice = err.code().value();
  }
  EXPECT_EQ(codice, ENOSPC);
  EXPECT_EQ(elenco(e->path()), (std::vector<std::string>{"filler", "room.jpg"}));
}

// The disks are far smaller than the files: a copy that filled the holes
// would fail for want of room before it could be measured.
TEST(Buchi, UnFileRadoRestaRadoSuTmpfsEdExt4) {
  RICHIEDI_DISCO(a, 16 << 20);
  RICHIEDI_DISCO(b, 16 << 20);
  RICHIEDI_IMMAGINE(e, ext4, 32 << 20);
  constexpr off_t MIB = 1 << 20;
  struct Forma {
    const char* nome;
    std::vector<std::pair<off_t, std::size_t>> tratti;
  } forme[] = {
      {"holes at both ends, a stretch not aligned to any block",
       {{8 * MIB, 64 << 10}, {40 * MIB + 1, (1 << 20) + 3}}},
      {"data at the start and up to the end", {{0, 5000}, {64 * MIB - 7000, 7000}}},
  };
  struct Verso {
    const char* nome;
    fs::path da;
    fs::path a;
  } versi[] = {
      {"one tmpfs", *a / "s", *a / "d"},
      {"tmpfs to another tmpfs", *a / "s", *b / "d"},
      {"tmpfs to ext4", *a / "s", *e / "d"},
      {"within one ext4", *e / "s", *e / "d"},
  };
  for (const auto& f : forme) {
    for (const auto& v : versi) {
      SCOPED_TRACE(std::string(f.nome) + ", " + v.nome);
      fs::create_directories(v.da);
      fs::create_directories(v.a);
      file_rado(v.da / "sparse.img", 64 * MIB, f.tratti);
      ASSERT_NO_THROW(copia_file(v.da / "sparse.img", v.a / "sparse.img"));
      const struct stat st = stato(v.a / "sparse.img");
      EXPECT_EQ(st.st_size, 64 * MIB);
      EXPECT_LT(st.st_blocks * 512, 2 * MIB);
      EXPECT_TRUE(stessi_byte(v.da / "sparse.img", v.a / "sparse.img"));
      fs::remove(v.da / "sparse.img");
      fs::remove(v.a / "sparse.img");
    }
  }
}

// The stretches that hold data still need room: a disk too small for them
// ends the copy with ENOSPC, the run's sign of a full disk, and nothing stays.
TEST(Buchi, DiscoPienoPerIDatiResta) {
  RICHIEDI_DISCO(a, 8 << 20);
  RICHIEDI_DISCO(b, 1 << 20);
  file_rado(*a / "sparse.img", 64 << 20, {{4 << 20, 3 << 20}});
  int codice = 0;
  try {
    copia_file(*a / "sparse.img", *b / "sparse.img");
  } catch (const std::system_error& e) {
    codice = e.code().value();
  }
  EXPECT_EQ(codice, ENOSPC);
  EXPECT_TRUE(elenco(b->path()).empty());
}

// FAT through fusefat refuses permission bits (chmod answers ENOSYS),
// extended attributes, and, before fusefat 0.3, growing a file without writing
// it: the copy gets there whole all the same, with its time.
class SuFat : public testing::Test {
 protected:
  void SetUp() override {
    if (auto d = DiscoTemp::monta(16 << 20)) sorgente_.emplace(std::move(*d));
    if (!sorgente_) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    std::string perche;
    if (auto d = DiscoImmagine::monta(prova::TipoDisco::fat, 32 << 20, &perche))
      fat_.emplace(std::move(*d));
    if (!fat_) GTEST_SKIP() << perche;
    // The premise, checked: this disk refuses what the tests say it refuses.
    const fs::path prova = *fat_ / "probe";
    scrivi(prova, "p");
    ASSERT_NE(chmod(prova.c_str(), 0640), 0) << "this fusefat stores permission bits";
    ASSERT_NE(setxattr(prova.c_str(), "user.x", "1", 1, 0), 0) << "this fusefat stores attributes";
    cresce_con_truncate_ = truncate(prova.c_str(), 1 << 20) == 0;
    fs::remove(prova);
  }

  std::optional<DiscoTemp> sorgente_;
  std::optional<DiscoImmagine> fat_;
  bool cresce_con_truncate_ = false;
};

TEST_F(SuFat, IlFileArrivaSenzaPermessiNeAttributi) {
  const auto senza_nome = [](const fs::path& da, const fs::path& dove) {
    CopiaInCorso(FileTemporaneo::SenzaNome{}, da, dove).conferma();
  };
  struct Caso {
    const char* nome;
    std::function<void(const fs::path&, const fs::path&)> azione;
    const char* file;
    bool sposta;
  } casi[] = {
      {"copy", copia_file, "copy.jpg", false},
      {"copy without a name first", senza_nome, "unnamed.jpg", false},
      {"move to this disk", sposta_file, "moved.jpg", true},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path origine = *sorgente_ / c.file;
    foto_con_attributi(origine);
    ASSERT_EQ(chmod(origine.c_str(), 0640), 0);
    const std::string contenuto = leggi(origine);
    const auto tempo = stato(origine).st_mtim.tv_sec;
    fs::create_directories(*fat_ / "d");

    ASSERT_NO_THROW(c.azione(origine, *fat_ / "d" / c.file));

    EXPECT_EQ(leggi(*fat_ / "d" / c.file), contenuto);
    // FAT keeps times to two seconds; fusefat's rename gives the time of
    // the rename, which must not stay.
    EXPECT_LE(std::abs(stato(*fat_ / "d" / c.file).st_mtim.tv_sec - tempo), 2);
    EXPECT_EQ(fs::exists(origine), !c.sposta);
    fs::remove(*fat_ / "d" / c.file);
    EXPECT_TRUE(elenco(*fat_ / "d").empty());
  }
}

TEST_F(SuFat, UnFileRadoArrivaPerIntero) {
  // Only a disk that refuses the growth sends the copy to its whole-file way.
  if (cresce_con_truncate_) GTEST_SKIP() << "this fusefat grows files by truncate";
  const fs::path origine = *sorgente_ / "sparse.img";
  file_rado(origine, 4 << 20, {{(1 << 20) + 5, 3000}});
  ASSERT_NO_THROW(copia_file(origine, *fat_ / "sparse.img"));
  EXPECT_EQ(stato(*fat_ / "sparse.img").st_size, 4 << 20);
  EXPECT_TRUE(stessi_byte(origine, *fat_ / "sparse.img"));
}

}  // namespace
}  // namespace kivora
