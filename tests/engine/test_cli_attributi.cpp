// The real binary moving photos between disks keeps what `cp -a` would keep:
// the desktop's tags and comments, the ACL, a video's holes; and the undo
// brings them back the same way. Onto a disk that holds none of it, the
// photos are placed all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "support_attributi.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;

using prova::acl_di_prova;
using prova::attributo;
using prova::CartellaTemp;
using prova::DiscoImmagine;
using prova::DiscoTemp;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

constexpr const char* ACL = "system.posix_acl_access";
constexpr const char* FOTO = "IMG_20200101_1.jpg";
constexpr const char* VIDEO = "VID_20200202_120000.mp4";
constexpr off_t DIMENSIONE_VIDEO = off_t{64} << 20;

void metti_attributo(const fs::path& file, const char* nome, const std::string& valore) {
  ASSERT_EQ(setxattr(file.c_str(), nome, valore.data(), valore.size(), 0), 0)
      << nome << ": " << strerror(errno);
}

// A photo with tags, a comment and an ACL, and a 64 MiB video that is almost
// all holes, in `cartella`.
void sorgenti(const fs::path& cartella) {
  scrivi(cartella / FOTO, "a photo of the family");
  metti_attributo(cartella / FOTO, "user.xdg.tags", "family,holiday");
  metti_attributo(cartella / FOTO, "user.xdg.comment", "Nonna's 90th");
  metti_attributo(cartella / FOTO, ACL, acl_di_prova());
  prova::file_rado(cartella / VIDEO, DIMENSIONE_VIDEO, {{10 << 20, 5000}});
}

// The photo and the video in `foto` and `video` are the ones `sorgenti` made,
// with everything it gave them.
void come_le_sorgenti(const fs::path& foto, const fs::path& video, const fs::path& testimoni) {
  EXPECT_EQ(leggi(foto), "a photo of the family");
  EXPECT_EQ(attributo(foto, "user.xdg.tags"), "family,holiday");
  EXPECT_EQ(attributo(foto, "user.xdg.comment"), "Nonna's 90th");
  EXPECT_EQ(attributo(foto, ACL), attributo(testimoni / FOTO, ACL));
  struct stat st {};
  ASSERT_EQ(stat(foto.c_str(), &st), 0) << foto;
  EXPECT_EQ(st.st_mode & 07777, 0660U);  // the ACL's mask gives the group bits
  ASSERT_EQ(stat(video.c_str(), &st), 0) << video;
  EXPECT_EQ(st.st_size, DIMENSIONE_VIDEO);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_TRUE(prova::stessi_byte(video, testimoni / VIDEO));
}

TEST(RigaDiComando, SpostamentoTraDischiEAnnullaTengonoAttributiEBuchi) {
  auto a = DiscoTemp::monta(std::uint64_t{96} << 20);
  auto b = DiscoTemp::monta(std::uint64_t{96} << 20);
  if (!a || !b) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  const fs::path src = *a / "src";
  sorgenti(src);
  CartellaTemp testimoni;  // the same files, which stay where they are
  sorgenti(testimoni.path());
  const std::string dest = (*b / "out").string();

  const auto r = esegui(
      motore(), {"--source", src.string(), "--dest", dest, "--no-place", "--move", "--quiet"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"], 2);
  EXPECT_EQ(j["errori"], nlohmann::json::array());
  EXPECT_TRUE(prova::elenco(src).empty());
  come_le_sorgenti(*b / "out/2020/01 - January" / FOTO, *b / "out/2020/02 - February" / VIDEO,
                   testimoni.path());

  const auto u = esegui(motore(), {"--dest", dest, "--undo"});
  ASSERT_EQ(u.stato, 0) << u.err;
  EXPECT_EQ(u.out, "put back / failed: (2, 0)\n");
  come_le_sorgenti(src / FOTO, src / VIDEO, testimoni.path());
}

// FAT through fusefat refuses permission bits and attributes: every photo is
// placed, none fails, as `cp -a` would place it, with its time.
TEST(RigaDiComando, SuFatIFileArrivanoSenzaPermessiNeAttributi) {
  std::string perche;
  auto fat = DiscoImmagine::monta(prova::TipoDisco::fat, std::uint64_t{32} << 20, &perche);
  if (!fat) GTEST_SKIP() << perche;
  scrivi(*fat / "probe", "p");
  ASSERT_NE(chmod((*fat / "probe").c_str(), 0640), 0) << "this fusefat stores permission bits";

  for (const bool sposta : {false, true}) {
    SCOPED_TRACE(sposta ? "move" : "copy");
    CartellaTemp t;
    scrivi(t / "s" / FOTO, "a photo of the family");
    metti_attributo(t / "s" / FOTO, "user.xdg.tags", "family,holiday");
    metti_attributo(t / "s" / FOTO, ACL, acl_di_prova());
    prova::imposta_data(t / "s" / FOTO, 2019, 8, 10, 14, 30, 0);
    struct stat prima {};
    ASSERT_EQ(stat((t / "s" / FOTO).c_str(), &prima), 0);
    const std::string dest = (*fat / (sposta ? "moved" : "copied")).string();
    std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                          dest,       "--no-place",       "--quiet"};
    if (sposta) argomenti.push_back("--move");

    const auto r = esegui(motore(), argomenti);
    ASSERT_EQ(r.stato, 0) << r.err;
    const auto j = riepilogo(r.out);
    EXPECT_EQ(j["conta"]["ok"], 1);
    EXPECT_EQ(j["errori"], nlohmann::json::array());
    const fs::path copia = fs::path(dest) / "2020/01 - January" / FOTO;
    EXPECT_EQ(leggi(copia), "a photo of the family");
    // Its time, to FAT's two seconds, and not the time of fusefat's rename.
    struct stat dopo {};
    ASSERT_EQ(stat(copia.c_str(), &dopo), 0);
    EXPECT_LE(std::abs(dopo.st_mtim.tv_sec - prima.st_mtim.tv_sec), 2);
    EXPECT_EQ(fs::exists(t / "s" / FOTO), !sposta);
    if (!sposta) continue;

    // The undo rewrites the log on the same disk, which refuses its bits too.
    // It replaces the log by a rename, which some fusefat releases refuse.
    scrivi(*fat / "a", "a");
    scrivi(*fat / "b", "b");
    if (std::rename((*fat / "a").c_str(), (*fat / "b").c_str()) != 0) {
      GTEST_SKIP() << "this fusefat cannot replace a file by a rename, as the undo's log needs";
    }
    const auto u = esegui(motore(), {"--dest", dest, "--undo"});
    EXPECT_EQ(u.stato, 0) << u.err;
    EXPECT_EQ(u.out, "put back / failed: (1, 0)\n");
    EXPECT_EQ(leggi(t / "s" / FOTO), "a photo of the family");
  }
}

}  // namespace
}  // namespace kivora
