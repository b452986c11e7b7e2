// The base layer's helpers, which every other layer trusts with its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"
#include "kivora/piattaforma.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::scrivi;

TEST(DentroCartella, ComparesWholeNamesAndIgnoresSeparators) {
  struct Caso {
    const char* p;
    const char* cartella;
    bool atteso;
  };
  const Caso casi[] = {
      {"/a/b", "/a", true},   {"/a/b/c", "/a", true},  {"/x", "/", true},
      {"/a//b", "/a/", true}, {"a/b", "a", true},      {"/a", "/a", false},
      {"/a/", "/a", false},   {"/", "/", false},       {"/a", "/a/b", false},
      {"/ab", "/a", false},   {"/a.b/c", "/a", false}, {"/b/a", "/a", false},
  };
  for (const Caso& c : casi) {
    EXPECT_EQ(dentro_cartella(c.p, c.cartella), c.atteso) << c.p << " in " << c.cartella;
  }
}

TEST(EsisteQualcosa, OnlyAnAnswerOfNothingThereIsNo) {
  CartellaTemp t;
  scrivi(t / "file", "x");
  fs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_TRUE(esiste_qualcosa(t / "file"));
  EXPECT_TRUE(esiste_qualcosa(t / "dangling")) << "a link is something, wherever it points";
  EXPECT_FALSE(esiste_qualcosa(t / "missing"));
  EXPECT_FALSE(esiste_qualcosa(t / std::string(300, 'n'))) << "nothing stands at a name too long";
  // Any other failure of the look means the name cannot be known to be free.
  EXPECT_TRUE(esiste_qualcosa(t / "file" / "below"));
}

TEST(LeggiTutto, ReadsFromTheStartAndStopsAtTheBound) {
  CartellaTemp t;
  const std::string testo(300'000, 'k');  // more than one read
  const Fd fd(::open((t / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(scrivi_tutto(fd.get(), testo), 0);  // leaves the position at the end
  std::string letto = "stale";
  ASSERT_EQ(leggi_tutto(fd.get(), letto), 0);
  EXPECT_EQ(letto, testo);
  EXPECT_EQ(leggi_tutto(fd.get(), letto, testo.size()), 0) << "a file of exactly the bound";
  EXPECT_EQ(leggi_tutto(fd.get(), letto, 1000), EFBIG);
  const Fd cartella(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(leggi_tutto(cartella.get(), letto), EISDIR);
}

TEST(ConfrontaAperti, TellsFilesApartAcrossPiecesAndEnds) {
  CartellaTemp t;
  struct Caso {
    const char* a;
    const char* b;
    std::optional<std::uint64_t> fino;
    Confronto atteso;
  };
  // Pieces of 4 bytes, so that every difference below lies past the first.
  const Caso casi[] = {
      {"abcdefghij", "abcdefghij", std::nullopt, Confronto::uguali},
      {"abcdefgh", "abcdefgh", std::nullopt, Confronto::uguali},  // ends on a piece's edge
      {"", "", std::nullopt, Confronto::uguali},
      {"abcdefghij", "abcdefghiX", std::nullopt, Confronto::diversi},
      {"abcdefghij", "abcdefgh", std::nullopt, Confronto::corto},
      {"abcdefgh", "abcdefghij", std::nullopt, Confronto::corto},
      {"abcdefghij", "abcdefghiX", 9, Confronto::uguali},  // the difference lies past `fino`
      {"abcdefghij", "abcdefghiX", 10, Confronto::diversi},
      {"abcdef", "abcdef", 10, Confronto::corto},  // both end before `fino`
      {"abcdeXghij", "abcdef", std::nullopt, Confronto::diversi},
  };
  std::vector<unsigned char> buf(8);
  for (const Caso& c : casi) {
    scrivi(t / "a", c.a);
    scrivi(t / "b", c.b);
    const Fd a(::open((t / "a").c_str(), O_RDONLY | O_CLOEXEC));
    const Fd b(::open((t / "b").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(confronta_aperti(a.get(), b.get(), c.fino, buf.data(), 4), c.atteso)
        << c.a << " / " << c.b;
  }
  const Fd a(::open((t / "a").c_str(), O_RDONLY | O_CLOEXEC));
  const Fd cartella(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(confronta_aperti(cartella.get(), a.get(), std::nullopt, buf.data(), 4),
            Confronto::primo_illeggibile);
  EXPECT_EQ(confronta_aperti(a.get(), cartella.get(), std::nullopt, buf.data(), 4),
            Confronto::secondo_illeggibile);
}

// A tmpfs mounted on `punto` for the guard's lifetime.
class Montato {
 public:
  explicit Montato(const fs::path& punto) : punto_(punto) {
    montato_ = ::mount("tmpfs", punto.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~Montato() {
    if (montato_) ::umount2(punto_.c_str(), MNT_DETACH);
  }
  Montato(const Montato&) = delete;
  Montato& operator=(const Montato&) = delete;
  explicit operator bool() const { return montato_; }

 private:
  fs::path punto_;
  bool montato_ = false;
};

// The table of mounts writes spaces, tabs and backslashes in its fields as
// octal escapes: a mount whose folder holds them is still found, as is where
// a folder lies on it.
TEST(Piattaforma, LaTabellaDeiMontaggiLeggeINomiScritti) {
  CartellaTemp t;
  const fs::path punto = t / "a b\tc\\d";
  fs::create_directories(punto);
  const Montato m(punto);
  if (!m) GTEST_SKIP() << "mounting a tmpfs is refused here";
  fs::create_directory(punto / "giu");
  struct stat st;
  ASSERT_EQ(::stat(punto.c_str(), &st), 0);
  const std::string dispositivo = piattaforma::id_dispositivo(st.st_dev);

  const auto tabella = piattaforma::tabella_montaggi();
  ASSERT_TRUE(tabella);
  const piattaforma::Montaggio* trovato = nullptr;
  for (const piattaforma::Montaggio& voce : *tabella) {
    if (voce.punto == percorso_risolto(punto)) trovato = &voce;
  }
  ASSERT_NE(trovato, nullptr);
  EXPECT_EQ(trovato->dispositivo, dispositivo);
  EXPECT_EQ(trovato->tipo, "tmpfs");
  EXPECT_EQ(trovato->radice, "/");

  const std::optional<PostoNelDisco> posto = posto_nel_disco(percorso_risolto(punto / "giu"));
  ASSERT_TRUE(posto);
  EXPECT_EQ(posto->disco, dispositivo);
  EXPECT_EQ(posto->percorso, "/giu");
}

TEST(Piattaforma, UnDiscoDiceLeSueMisure) {
  std::optional<prova::DiscoTemp> d = prova::DiscoTemp::monta(std::uint64_t{8} << 20);
  if (!d) GTEST_SKIP() << "mounting a tmpfs is refused here";
  const auto spazio = piattaforma::spazio_disco(d->path());
  ASSERT_TRUE(spazio);
  EXPECT_EQ(spazio->totale, std::uint64_t{8} << 20);
  EXPECT_GT(spazio->blocco, 0U);
  EXPECT_LE(spazio->libero, spazio->totale);
  EXPECT_EQ(piattaforma::nome_massimo(d->path()), std::optional<std::size_t>(255));
  EXPECT_FALSE(piattaforma::spazio_disco(d->path() / "missing"));
}

}  // namespace
}  // namespace kivora
