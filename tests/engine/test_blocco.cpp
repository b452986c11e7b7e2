// The destination lock's file, touched by its own thread while a run holds it,
// so that other computers never take a live run's lock for a dead one's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "kivora/blocco.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::leggi;
using prova::scrivi;

constexpr std::time_t VECCHIO = 1'000'000'000;  // 2001: far beyond BLOCCO_SCADUTO

void invecchia(const fs::path& f) {
  const timespec tempi[2] = {{VECCHIO, 0}, {VECCHIO, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), tempi, 0), 0) << f;
}

std::time_t modificato(const fs::path& f) {
  struct stat st {};
  EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
  return st.st_mtime;
}

// True once `f`'s modification time is no longer VECCHIO, waiting up to 5 s.
bool toccato_entro(const fs::path& f) {
  const auto fino = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (modificato(f) == VECCHIO) {
    if (std::chrono::steady_clock::now() > fino) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Blocco, IlFileTenutoVieneToccato) {
  CartellaTemp t;
  const fs::path file = t / std::string(FILE_BLOCCO);
  {
    BloccoDestinazione b;
    b.rinfresco = std::chrono::milliseconds(20);
    b.prendi(t.path());
    ASSERT_TRUE(b.preso());
    invecchia(file);
    EXPECT_TRUE(toccato_entro(file)) << "a held lock must not age";
  }
  EXPECT_FALSE(fs::exists(file)) << "the lock file goes with its holder";
}

// Another run took the lock over (and wrote its own file): that one is not
// this run's to touch or to remove.
TEST(Blocco, UnFilePresoDaAltriNonSiTocca) {
  CartellaTemp t;
  const fs::path file = t / std::string(FILE_BLOCCO);
  {
    BloccoDestinazione b;
    b.rinfresco = std::chrono::milliseconds(20);
    b.prendi(t.path());
    ASSERT_TRUE(b.preso());
    fs::remove(file);
    scrivi(file, "KIVORA destination lock\nhost=elsewhere\npid=1\nstart=x\n");
    invecchia(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(modificato(file), VECCHIO);
  }
  EXPECT_EQ(leggi(file), "KIVORA destination lock\nhost=elsewhere\npid=1\nstart=x\n");
}

}  // namespace
}  // namespace kivora
