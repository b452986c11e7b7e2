// A disk whose writes fail only when they reach the device: an ext4 image,
// loop-mounted, whose backing file lies on a tmpfs smaller than the image.
// Writes succeed into the page cache and fail at writeback, so only the flush
// before the rename can notice. The real binary copies or moves into it; after
// remounting (which drops the cache) no final name may hold anything but a
// complete original, and no original may be lost.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using prova::CartellaTemp;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::scrivi;

std::optional<fs::path> programma(const std::string& nome) {
  for (const char* cartella : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(cartella) / nome)) return fs::path(cartella) / nome;
  }
  return std::nullopt;
}

class DiscoRitardato {
 public:
  // An ext4 image of `immagine` bytes over a tmpfs of `reali` bytes, or
  // nothing with the reason in `perche`.
  static std::optional<DiscoRitardato> monta(std::uint64_t reali, std::uint64_t immagine,
                                             std::string& perche) {
    auto sotto = prova::DiscoTemp::monta(reali);
    if (!sotto) {
      perche = "mounting a tmpfs is refused here (needs root)";
      return std::nullopt;
    }
    const auto mkfs = programma("mkfs.ext4");
    const auto losetup = programma("losetup");
    if (!mkfs || !losetup) {
      perche = "mkfs.ext4 (e2fsprogs) or losetup (mount) is not installed";
      return std::nullopt;
    }
    const fs::path file = *sotto / "ext4.img";
    scrivi(file, "");
    fs::resize_file(file, immagine);
    // No journal: its writes would fail too and turn the disk read-only.
    const auto f = esegui(*mkfs, {"-q", "-F", "-O", "^has_journal", "-m", "0", file.string()});
    if (f.stato != 0) {
      perche = "mkfs.ext4 failed: " + f.err;
      return std::nullopt;
    }
    const auto l = esegui(*losetup, {"--find", "--show", file.string()});
    if (l.stato != 0 || l.out.empty()) {
      perche = "no loop device can be set up here: " + l.err;
      return std::nullopt;
    }
    DiscoRitardato d(std::move(*sotto), l.out.substr(0, l.out.find('\n')), *losetup);
    if (!d.rimonta(perche)) return std::nullopt;
    return d;
  }

  DiscoRitardato(DiscoRitardato&& a) noexcept
      : sotto_(std::move(a.sotto_)),
        loop_(std::move(a.loop_)),
        losetup_(std::move(a.losetup_)),
        punto_(std::move(a.punto_)),
        montato_(a.montato_) {
    a.loop_.clear();
    a.montato_ = false;
  }
  DiscoRitardato& operator=(DiscoRitardato&&) = delete;

  ~DiscoRitardato() {
    if (montato_) std::ignore = umount2(punto_.c_str(), MNT_DETACH);
    if (!loop_.empty()) esegui(losetup_, {"-d", loop_});
  }

  // Unmounts and mounts again, so that what is read next comes from the device.
  bool rimonta(std::string& perche) {
    if (montato_ && umount(punto_.c_str()) != 0) {
      perche = "cannot unmount the ext4 image: "s + std::strerror(errno);
      return false;
    }
    montato_ = false;
    if (mount(loop_.c_str(), punto_.c_str(), "ext4", 0, "errors=continue") != 0) {
      perche = "cannot mount the ext4 image: "s + std::strerror(errno);
      return false;
    }
    montato_ = true;
    return true;
  }

  fs::path operator/(const fs::path& p) const { return punto_ / p; }

 private:
  DiscoRitardato(prova::DiscoTemp sotto, std::string loop, fs::path losetup)
      : sotto_(std::move(sotto)), loop_(std::move(loop)), losetup_(std::move(losetup)) {
    punto_ = *sotto_ / "ext4";
    fs::create_directory(punto_);
  }

  std::optional<prova::DiscoTemp> sotto_;
  std::string loop_;
  fs::path losetup_;
  fs::path punto_;
  bool montato_ = false;
};

std::string casuali(std::size_t n, unsigned seme) {
  std::mt19937 gen(seme);
  std::string r(n, '\0');
  for (auto& c : r) c = static_cast<char>(gen());
  return r;
}

TEST(DiscoRitardato, LaCopiaCheNonRaggiungeIlDiscoFallisce) {
  // 24 MB of data for 8 MB of real space under a 64 MB file system. Files are
  // taken in name order: the small one reaches the disk, the large one cannot.
  const std::map<std::string, std::string> originali = {
      {"1-piccola.jpg", casuali(64u << 10, 2)},
      {"2-grande.jpg", casuali(24u << 20, 1)},
  };
  for (const bool sposta : {false, true}) {
    SCOPED_TRACE(sposta ? "move" : "copy");
    std::string perche;
    auto disco = DiscoRitardato::monta(8u << 20, 64u << 20, perche);
    if (!disco) GTEST_SKIP() << perche;

    CartellaTemp t;
    for (const auto& [nome, dati] : originali) scrivi(t / "s" / nome, dati);
    const fs::path dest = *disco / "Organizzate";
    std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest", dest.string(),
                                          "--no-place"};
    if (sposta) argomenti.push_back("--move");
    const auto r = esegui(motore(), argomenti);
    ASSERT_EQ(r.stato, 0) << r.err;
    const auto riepilogo = prova::riepilogo(r.out);
    const auto& conta = riepilogo["conta"];
    // The file that could not reach the disk was reported, as a full disk or
    // as a failed file, and never counted as organized.
    EXPECT_TRUE(conta.value("disco_pieno", 0) == 1 || conta.value("errori", 0) >= 1) << r.out;
    EXPECT_EQ(conta.value("ok", 0), 1) << r.out;

    ASSERT_TRUE(disco->rimonta(perche)) << perche;
    std::map<std::string, int> copie;
    for (const std::string& rel : prova::elenco(dest)) {
      const fs::path p = dest / rel;
      EXPECT_FALSE(rel.ends_with(".kivora-part")) << rel;
      if (p.filename() == "_kivora_log.csv" || p.filename() == "_kivora_report.csv") continue;
      const auto o = originali.find(p.filename().string());
      ASSERT_NE(o, originali.end()) << rel;
      EXPECT_TRUE(leggi(p) == o->second) << rel << " under its final name is not the original";
      ++copie[o->first];
    }
    EXPECT_EQ(copie["1-piccola.jpg"], 1);
    EXPECT_EQ(copie["2-grande.jpg"], 0);
    for (const auto& [nome, dati] : originali) {
      SCOPED_TRACE(nome);
      const fs::path origine = t / "s" / nome;
      if (!sposta) {
        EXPECT_TRUE(leggi(origine) == dati);
      } else {
        // Exactly once: at the source, or (once its copy reached the disk) moved.
        EXPECT_EQ(fs::exists(origine) + copie[nome], 1);
        if (fs::exists(origine)) {
          EXPECT_TRUE(leggi(origine) == dati);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivora
