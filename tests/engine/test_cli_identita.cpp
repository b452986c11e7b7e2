// One folder reached by two paths, and folders deeper than the longest path
// the system takes, through the real binary.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support.hpp"

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::elenco;
using prova::esegui;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

// `da` mounted again on `su` (a bind mount), undone on destruction.
class Legame {
 public:
  static std::optional<Legame> monta(const fs::path& da, const fs::path& su) {
    fs::create_directories(su);
    if (::mount(da.c_str(), su.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    return Legame(su);
  }
  Legame(Legame&& altro) noexcept : su_(std::move(altro.su_)) { altro.su_.clear(); }
  Legame& operator=(Legame&&) = delete;
  ~Legame() {
    if (!su_.empty()) std::ignore = ::umount2(su_.c_str(), MNT_DETACH);
  }

 private:
  explicit Legame(fs::path su) : su_(std::move(su)) {}
  fs::path su_;
};

#define LEGA(nome, da, su)                                                                       \
  std::optional<Legame> nome = Legame::monta(da, su);                                            \
  if (!nome) {                                                                                   \
    GTEST_SKIP() << "bind mounts are refused here (" << std::strerror(errno) << "): needs root"; \
  }

std::vector<std::string> base(bool sposta, const fs::path& sorgente, const fs::path& dest) {
  std::vector<std::string> a = {"--source", sorgente.string(), "--dest", dest.string(),
                                "--no-place"};
  if (sposta) a.push_back("--move");
  return a;
}

// An organized destination: two photos in their month folder.
void destinazione_ordinata(const fs::path& d) {
  scrivi(d / "2023/04 - April/IMG_20230415_0001.jpg", "first photo");
  scrivi(d / "2023/04 - April/IMG_20230416_0002.jpg", "second photo");
}

// A destination reached by a second path is the same folder: the request is
// refused as it would be by its own path, and nothing in it moves.
TEST(Identita, LaDestinazioneSottoUnAltroNomeERifiutata) {
  CartellaTemp t;
  const fs::path d = t / "D";
  destinazione_ordinata(d);
  const std::vector<std::string> prima = elenco(d);
  LEGA(alias, d, t / "alias");
  LEGA(fuori, d / "2023", t / "else where/2023");
  const std::string uguale =
      "Error: The destination must be a different folder from the ones to organize.\n";
  const std::string contiene =
      "Error: The destination cannot contain a folder to organize (2023): choose a destination "
      "next to it instead.\n";
  struct Caso {
    const char* nome;
    fs::path sorgente, dest;
    const std::string& errore;
  } casi[] = {
      {"the destination as a source, through the alias", t / "alias", d, uguale},
      {"the source as the destination, through the alias", d, t / "alias", uguale},
      {"a folder of the destination as a source, through the alias", t / "alias/2023", d, contiene},
      {"the destination through the alias above a source", d / "2023", t / "alias", contiene},
      {"a folder of the destination shown elsewhere", t / "else where/2023", d, contiene},
  };
  for (const Caso& c : casi) {
    for (const bool sposta : {false, true}) {
      SCOPED_TRACE(std::string(c.nome) + (sposta ? ", move" : ", copy"));
      const auto r = esegui(motore(), base(sposta, c.sorgente, c.dest));
      EXPECT_EQ(r.stato, 1) << r.out;
      EXPECT_EQ(r.err, c.errore);
      EXPECT_EQ(elenco(d), prima);
    }
  }
}

// The destination inside a source by another path (a bind mount of it in
// the source, or the destination named through an alias of a folder inside
// the source) is left out of the listing: its photos stay where they are.
TEST(Identita, LaDestinazioneDentroUnaSorgenteSottoUnAltroNomeSiSalta) {
  for (const bool dest_per_alias : {false, true}) {
    for (const bool sposta : {false, true}) {
      SCOPED_TRACE(std::string(dest_per_alias ? "destination named through an alias"
                                              : "a bind mount of the destination in the source") +
                   (sposta ? ", move" : ", copy"));
      CartellaTemp t;
      const fs::path s = t / "S";
      scrivi(s / "new/IMG_20220101_0009.jpg", "a new photo");
      fs::path d, mostrata;
      if (dest_per_alias) {
        d = s / "out";  // inside the source by its own path, named from outside
        mostrata = t / "alias";
      } else {
        d = t / "D";  // outside, shown inside the source by a bind mount
        mostrata = s / "mirror";
      }
      destinazione_ordinata(d);
      LEGA(alias, d, mostrata);
      const fs::path nominata = dest_per_alias ? mostrata : d;

      const auto r = esegui(motore(), base(sposta, s, nominata));
      ASSERT_EQ(r.stato, 0) << r.err;
      auto j = riepilogo(r.out);
      EXPECT_EQ(j["totale"], 1) << r.out;
      EXPECT_EQ(j["conta"]["ok"], 1) << r.out;
      EXPECT_FALSE(j["conta"].contains("doppioni")) << r.out;
      std::vector<std::string> attesi = {
          "2022/01 - January/IMG_20220101_0009.jpg", "2023/04 - April/IMG_20230415_0001.jpg",
          "2023/04 - April/IMG_20230416_0002.jpg", "_kivora_log.csv", "_kivora_report.csv"};
      EXPECT_EQ(elenco(d), attesi);
      EXPECT_FALSE(fs::exists(d / "_Duplicates"));
      EXPECT_EQ(fs::exists(s / "new/IMG_20220101_0009.jpg"), !sposta);
    }
  }
}

// A hard link in a source of a file in the destination is that file: it is
// not a duplicate of itself, nor of a twin the destination holds, and it is
// neither set aside nor copied again. It stays, counted as already there.
TEST(Identita, UnFileNonEDoppioneDiSeStesso) {
  const struct {
    const char* modo;
    bool posa;
  } modi[] = {{"--preview", false}, {"", true}, {"--move", true}};
  for (const auto& [modo, posa] : modi) {
    SCOPED_TRACE(modo);
    CartellaTemp t;
    const fs::path d = t / "D";
    destinazione_ordinata(d);
    scrivi(d / "twin.jpg", "second photo");  // registered before the one linked
    fs::create_directories(t / "S");
    fs::create_hard_link(d / "2023/04 - April/IMG_20230416_0002.jpg", t / "S/linked.jpg");
    scrivi(t / "S/IMG_20220101_0009.jpg", "a new photo");
    std::vector<std::string> a = {"--source", (t / "S").string(), "--dest", d.string(),
                                  "--no-place"};
    if (*modo) a.emplace_back(modo);

    const auto r = esegui(motore(), a);
    ASSERT_EQ(r.stato, 0) << r.err;
    auto j = riepilogo(r.out);
    EXPECT_EQ(j["totale"], 2) << r.out;
    EXPECT_EQ(j["conta"]["gia_nella_destinazione"], 1) << r.out;
    EXPECT_EQ(j["conta"]["ok"], 1) << r.out;
    EXPECT_FALSE(j["conta"].contains("doppioni")) << r.out;
    EXPECT_FALSE(j["conta"].contains("errori")) << r.out;
    EXPECT_FALSE(fs::exists(d / "_Duplicates"));
    EXPECT_TRUE(fs::exists(t / "S/linked.jpg"));
    EXPECT_EQ(fs::hard_link_count(t / "S/linked.jpg"), 2u);
    EXPECT_EQ(fs::exists(d / "2022/01 - January/IMG_20220101_0009.jpg"), posa);
  }
}

// Two names of one file in a source (a backup made with hard links): moved
// on one disk or across disks, then undone, neither name's photo is lost and
// each comes home.
TEST(Identita, DueNomiDiUnFileInUnaSorgente) {
  auto disco = prova::DiscoTemp::monta(8 << 20);
  if (!disco) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  CartellaTemp t;
  for (const bool altro_disco : {false, true}) {
    SCOPED_TRACE(altro_disco ? "across disks" : "on one disk");
    const fs::path s = t / (altro_disco ? "S2" : "S1");
    const fs::path d = altro_disco ? *disco / "D" : t / "D1";
    scrivi(s / "2023/IMG_20230415_0001.jpg", "the photo");
    fs::create_directories(s / "copy");
    fs::create_hard_link(s / "2023/IMG_20230415_0001.jpg", s / "copy/IMG_20230415_0001.jpg");

    const auto r = esegui(motore(), base(true, s, d));
    ASSERT_EQ(r.stato, 0) << r.err;
    // Each name is in the destination, or still in its source.
    std::size_t in_destinazione = 0;
    for (const std::string& f : elenco(d)) {
      if (f == "_kivora_log.csv" || f == "_kivora_report.csv") continue;
      EXPECT_EQ(prova::leggi(d / f), "the photo") << f;
      ++in_destinazione;
    }
    std::size_t rimasti = 0;
    for (const std::string& f : elenco(s)) {
      EXPECT_EQ(prova::leggi(s / f), "the photo") << f;
      ++rimasti;
    }
    EXPECT_EQ(in_destinazione + rimasti, 2u) << r.out;

    const auto u = esegui(motore(), {"--dest", d.string(), "--undo"});
    EXPECT_EQ(u.stato, 0) << u.err;
    EXPECT_EQ(elenco(s), (std::vector<std::string>{"2023/IMG_20230415_0001.jpg",
                                                   "copy/IMG_20230415_0001.jpg"}))
        << u.out;
    for (const std::string& f : elenco(s)) EXPECT_EQ(prova::leggi(s / f), "the photo") << f;
  }
}

// A chain of folders whose path is longer than the system takes whole, built
// and removed name by name from `radice`; the last one holds `file`.
class CatenaProfonda {
 public:
  CatenaProfonda(const fs::path& radice, std::size_t byte, const std::string& file,
                 std::string_view contenuto)
      : radice_(radice) {
    int fd = ::open(radice.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string percorso = radice.string();
    for (int i = 0; percorso.size() < byte; ++i) {
      std::string nome = "level" + std::to_string(i) + "_";
      nome.resize(200, 'x');
      if (::mkdirat(fd, nome.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category());
      const int sotto = ::openat(fd, nome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::ignore = ::close(fd);
      fd = sotto;
      nomi_.push_back(nome);
      percorso += "/" + nome;
    }
    const int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::ignore = ::write(f, contenuto.data(), contenuto.size());
    std::ignore = ::close(f);
    std::ignore = ::close(fd);
    file_ = percorso + "/" + file;
  }
  ~CatenaProfonda() {
    if (!nomi_.empty())
      togli(::open(radice_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), nomi_[0]);
  }

  // The file's whole path, as the listing writes it.
  const std::string& file() const { return file_; }

  // True when the file is still at the end of the chain.
  bool c_e() const {
    int fd = ::open(radice_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& n : nomi_) {
      const int sotto = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::ignore = ::close(fd);
      fd = sotto;
    }
    struct stat st;
    const bool c = fd >= 0 && ::fstatat(fd, fs::path(file_).filename().c_str(), &st, 0) == 0;
    std::ignore = ::close(fd);
    return c;
  }

 private:
  // Removes `nome` inside the open folder `fd` with all it holds; closes `fd`.
  static void togli(int fd, const std::string& nome) {
    const int sotto = ::openat(fd, nome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sotto >= 0) {
      std::vector<std::pair<std::string, bool>> voci;
      if (DIR* d = ::fdopendir(::dup(sotto))) {
        while (const dirent* v = ::readdir(d)) {
          const std::string n = v->d_name;
          if (n != "." && n != "..") voci.emplace_back(n, v->d_type == DT_DIR);
        }
        ::closedir(d);
      }
      for (const auto& [n, cartella] : voci) {
        if (cartella) {
          togli(::dup(sotto), n);
        } else {
          std::ignore = ::unlinkat(sotto, n.c_str(), 0);
        }
      }
      std::ignore = ::close(sotto);
    }
    std::ignore = ::unlinkat(fd, nome.c_str(), AT_REMOVEDIR);
    std::ignore = ::close(fd);
  }

  fs::path radice_;
  std::vector<std::string> nomi_;
  std::string file_;
};

// A photo 4,900 bytes deep is listed and counted; the run cannot open it by
// its path, so it is reported with the system's reason and left in place,
// and the totals add up. The preview foresees the same.
TEST(Identita, UnaFotoPiuProfondaDelPercorsoMassimoNonSiPerde) {
  for (const char* modo : {"--preview", "", "--move"}) {
    SCOPED_TRACE(modo);
    CartellaTemp t;
    scrivi(t / "S/IMG_20230416_0002.jpg", "shallow");
    CatenaProfonda catena(t / "S", 4'900, "IMG_20230415_0001.jpg", "deep");
    ASSERT_GT(catena.file().size(), std::size_t{PATH_MAX});
    std::vector<std::string> a = {"--source", (t / "S").string(), "--dest", (t / "D").string(),
                                  "--no-place"};
    if (*modo) a.emplace_back(modo);

    const auto r = esegui(motore(), a);
    ASSERT_EQ(r.stato, 0) << r.err;
    auto j = riepilogo(r.out);
    EXPECT_EQ(j["totale"], 2);
    EXPECT_EQ(j["esaminati"], 2);
    EXPECT_EQ(j["conta"]["ok"], 1);
    EXPECT_EQ(j["conta"]["errori"], 1);
    ASSERT_EQ(j["errori"].size(), 1u);
    EXPECT_EQ(j["errori"][0][0], catena.file());
    EXPECT_EQ(j["errori"][0][1], "File name too long: '" + catena.file() + "'");
    EXPECT_TRUE(catena.c_e());
  }
}

}  // namespace
}  // namespace kivora
