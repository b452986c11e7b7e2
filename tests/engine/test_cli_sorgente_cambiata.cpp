// The real kivora-engine with a source that changes while it is copied, or
// between its copy and its removal: the source stays whole and the file is
// reported. strace holds the engine at the right system call, so that the
// change lands at a known point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivora/comune.hpp"
#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::DiscoTemp;
using prova::elenco;
using prova::Esecuzione;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

const fs::path STRACE = "/usr/bin/strace";

// The engine run on `argomenti` in the background, each call of `chiamate`
// held for `attesa` by strace (`delay_enter` or `delay_exit`).
class Trattenuto {
 public:
  Trattenuto(const std::string& chiamate, const std::string& quando,
             std::chrono::milliseconds attesa, std::vector<std::string> argomenti)
      : corsa_([this, chiamate, quando, attesa, argomenti = std::move(argomenti)] {
          std::vector<std::string> a = {
              "-f", "-qq", "-o", "/dev/null",
              // The leak checker cannot run under a tracer; in a sanitizer
              // build it would end the engine with a failure of its own.
              "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + chiamate, "-e",
              "inject=" + chiamate + ":" + quando + "=" + std::to_string(attesa.count() * 1000),
              motore().string()};
          a.insert(a.end(), argomenti.begin(), argomenti.end());
          esito_ = esegui(STRACE, a);
        }) {}
  ~Trattenuto() {
    if (corsa_.joinable()) corsa_.join();
  }
  const Esecuzione& aspetta() {
    corsa_.join();
    return esito_;
  }

 private:
  Esecuzione esito_;
  std::thread corsa_;
};

// Waits until a file whose name ends with `fine` stands under `cartella`.
bool aspetta_file(const fs::path& cartella, const std::string& fine) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limite) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cartella, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().native().ends_with(fine)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void aggiungi(const fs::path& file, const std::string& dati) {
  std::ofstream f(file, std::ios::binary | std::ios::app);
  f << dati;
}

// Sources on one tmpfs, the destination on another: a move there is a copy
// and a removal.
struct DueDischi {
  std::optional<DiscoTemp> sorgenti = DiscoTemp::monta(std::uint64_t{64} << 20);
  std::optional<DiscoTemp> altro = DiscoTemp::monta(std::uint64_t{64} << 20);
  bool pronti() const { return sorgenti && altro; }
  fs::path s() const { return *sorgenti / "s"; }
  fs::path dest() const { return *altro / "out"; }
  std::vector<std::string> argomenti(bool sposta) const {
    std::vector<std::string> a = {"--source",      s().string(), "--dest",
                                  dest().string(), "--no-place", "--strict"};
    if (sposta) a.push_back("--move");
    return a;
  }
};

#define RICHIEDI_DUE_DISCHI(d)                                                    \
  DueDischi d;                                                                    \
  if (!(d).pronti()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";    \
  if (!fs::exists(STRACE)) GTEST_SKIP() << "strace is needed to hold the engine"; \
  fs::create_directories((d).s())

// A video's content, large enough for a named partial file and a copy in
// several blocks.
std::string video() {
  std::string v = std::string("\0\0\0\x18", 4) + "ftypisom";
  v.resize(std::size_t{8} << 20);
  for (std::size_t i = 12; i < v.size(); i += 4096) v[i] = static_cast<char>(i >> 12);
  return v;
}

// A recorder appends to a video while the engine reads it (each block written
// to the copy is held a moment): the copy is not placed, in copy mode and in
// move mode, the source stays whole with what was appended, the photo beside
// it goes through, and a rerun takes the video as it is now.
TEST(SorgenteCambiata, AppesaDuranteLaCopiaNonEPosata) {
  struct Caso {
    const char* nome;
    bool sposta;
    const char* motivo;
  } casi[] = {
      {"copy", false, "it changed while it was being copied"},
      {"move to another disk", true, "it changed while it was being moved"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    RICHIEDI_DUE_DISCHI(d);
    const fs::path clip = d.s() / "VID_20230101_120000.mp4";
    const std::string prima = video();
    scrivi(clip, prima);
    scrivi(d.s() / "IMG_20230102_080000.jpg", "photo");

    Trattenuto corsa("write,copy_file_range", "delay_exit", std::chrono::milliseconds(100),
                     d.argomenti(c.sposta));
    ASSERT_TRUE(aspetta_file(d.dest(), "VID_20230101_120000.mp4" + std::string(SUFFISSO_PARZIALE)));
    aggiungi(clip, "appended while recording");
    const Esecuzione r = corsa.aspetta();

    EXPECT_EQ(r.stato, 3) << r.err;
    const auto j = riepilogo(r.out);
    ASSERT_FALSE(j.is_null()) << r.out;
    EXPECT_EQ(j["errori"], nlohmann::json::parse("[[\"" + clip.string() + "\", \"" +
                                                 std::string(c.motivo) + "\"]]"));
    EXPECT_EQ(j["conta"].value("ok", 0), 1);
    EXPECT_EQ(leggi(clip), prima + "appended while recording");
    const std::string foto = "2023/01 - January/IMG_20230102_080000.jpg";
    EXPECT_EQ(elenco(d.dest()), (std::vector<std::string>{foto, std::string(FILE_REGISTRO),
                                                          std::string(FILE_RESOCONTO)}));
    EXPECT_EQ(fs::exists(d.s() / "IMG_20230102_080000.jpg"), !c.sposta);
    // Caught as the copy ended, before its batch wrote any row for it.
    EXPECT_EQ(leggi(d.dest() / FILE_REGISTRO).find(clip.string()), std::string::npos);

    const auto ancora = esegui(motore(), d.argomenti(c.sposta));
    EXPECT_EQ(ancora.stato, 0) << ancora.err;
    EXPECT_EQ(leggi(d.dest() / "2023/01 - January/VID_20230101_120000.mp4"),
              prima + "appended while recording");
    EXPECT_EQ(fs::exists(clip), !c.sposta);
  }
}

// A photo written to after its copy was made, before its source is removed
// (the flush of the destination before the removal is held a second): it
// stays where it is, with its new content, its copy goes, and the file is
// reported. Its row says it moved; a rerun moves it, and an undo then puts it
// back, the stale row included.
TEST(SorgenteCambiata, CambiataPrimaDiEssereTolta) {
  struct Caso {
    const char* nome;
    void (*cambia)(const fs::path&);
    const char* dopo;
  } casi[] = {
      {"appended to", [](const fs::path& f) { aggiungi(f, "+more"); }, "old photo+more"},
      {"edited in place, same size",
       [](const fs::path& f) {
         std::fstream s(f, std::ios::binary | std::ios::in | std::ios::out);
         s << "new";
       },
       "new photo"},
      {"replaced by another file",
       [](const fs::path& f) {
         scrivi(f.string() + ".new", "another photo");
         fs::rename(f.string() + ".new", f);
       },
       "another photo"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    RICHIEDI_DUE_DISCHI(d);
    const fs::path foto = d.s() / "IMG_20230102_080000.jpg";
    scrivi(foto, "old photo");
    const fs::path finale = d.dest() / "2023/01 - January/IMG_20230102_080000.jpg";

    Trattenuto corsa("syncfs", "delay_enter", std::chrono::milliseconds(1000), d.argomenti(true));
    ASSERT_TRUE(aspetta_file(d.dest(), "/IMG_20230102_080000.jpg"));
    c.cambia(foto);
    const Esecuzione r = corsa.aspetta();

    EXPECT_EQ(r.stato, 3) << r.err;
    const auto j = riepilogo(r.out);
    ASSERT_FALSE(j.is_null()) << r.out;
    EXPECT_EQ(j["errori"], nlohmann::json::parse("[[\"" + foto.string() +
                                                 "\", \"it changed while it was being moved\"]]"));
    EXPECT_EQ(j["conta"].value("ok", 0), 0);
    EXPECT_EQ(leggi(foto), c.dopo);
    EXPECT_EQ(elenco(d.dest()),
              (std::vector<std::string>{std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
    EXPECT_NE(leggi(d.dest() / FILE_REGISTRO).find(",MOVED," + foto.string() + ","),
              std::string::npos);

    const auto ancora = esegui(motore(), d.argomenti(true));
    EXPECT_EQ(ancora.stato, 0) << ancora.err;
    EXPECT_FALSE(fs::exists(foto));
    EXPECT_EQ(leggi(finale), c.dopo);

    const auto indietro = esegui(motore(), {"--dest", d.dest().string(), "--undo"});
    EXPECT_EQ(indietro.stato, 0) << indietro.err;
    EXPECT_EQ(leggi(foto), c.dopo);
    EXPECT_EQ(elenco(d.dest()),
              (std::vector<std::string>{std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));
  }
}

// The undo puts a photo back across disks the same way: written to while it
// is put back (the flushes of the copy and its folder are held a second), it
// stays in the destination with its new content and its entry stays. It is no
// longer the file the run placed, so the next undo leaves it there too and
// says why: nothing is lost, and nothing unknown is carried out.
TEST(SorgenteCambiata, AnnullaNonTogliUnaFotoCambiata) {
  RICHIEDI_DUE_DISCHI(d);
  const fs::path foto = d.s() / "IMG_20230102_080000.jpg";
  scrivi(foto, "old photo");
  const fs::path finale = d.dest() / "2023/01 - January/IMG_20230102_080000.jpg";
  const auto mossa = esegui(motore(), d.argomenti(true));
  ASSERT_EQ(mossa.stato, 0) << mossa.err;
  ASSERT_FALSE(fs::exists(foto));

  Trattenuto corsa("fsync", "delay_enter", std::chrono::milliseconds(1000),
                   {"--dest", d.dest().string(), "--undo", "--strict"});
  ASSERT_TRUE(aspetta_file(d.s(), "/IMG_20230102_080000.jpg"));
  aggiungi(finale, "+more");
  const Esecuzione r = corsa.aspetta();

  EXPECT_EQ(r.stato, 3) << r.err;
  EXPECT_NE(r.out.find("put back / failed: (0, 1)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(finale.string() + ": it changed while it was being moved"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(foto));
  EXPECT_EQ(leggi(finale), "old photo+more");

  const auto ancora = esegui(motore(), {"--dest", d.dest().string(), "--undo"});
  EXPECT_EQ(ancora.stato, 0) << ancora.err;
  EXPECT_NE(ancora.err.find("is not the one the run put there"), std::string::npos) << ancora.err;
  EXPECT_FALSE(fs::exists(foto));
  EXPECT_EQ(leggi(finale), "old photo+more");
}

}  // namespace
}  // namespace kivora
