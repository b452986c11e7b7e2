// The real kivora-engine placing many files in one batch under a low limit
// on open files: each waiting copy holds its partial file open.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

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

TEST(Lotti, PiuCopieCheDescrittori) {
  CartellaTemp t;
  // Small files, each of its own size: all of them fit in one batch.
  const int n = 300;
  auto contenuto = [](int i) { return std::string(100 + i, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < n; ++i) scrivi(t / "s" / (std::to_string(1000 + i) + ".jpg"), contenuto(i));
  const fs::path out = t / "out";
  // `ulimit -n` sets the hard limit too, so the engine cannot raise it.
  const auto r =
      esegui("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", motore().string(), "--source",
                         (t / "s").string(), "--dest", out.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.err;
  const auto j = prova::riepilogo(r.out);
  EXPECT_EQ(j["conta"]["ok"].get<int>(), n) << j["errori"].dump();
  EXPECT_TRUE(j["errori"].empty()) << j["errori"].dump();
  ASSERT_EQ(elenco(out).size(), static_cast<std::size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(leggi(out / "Unknown date" / (std::to_string(1000 + i) + ".jpg")), contenuto(i)) << i;
  }
}

}  // namespace
}  // namespace kivora
