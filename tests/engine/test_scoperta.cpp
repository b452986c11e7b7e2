#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <system_error>

#include "kivora/scoperta.hpp"
#include "kivora/sorgenti_archivio.hpp"
#include "support.hpp"
#include "support_archivio.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::scrivi;

// The length is needed because the text starts with zero bytes, at which a plain C string would
// end. The literal is split because the "f" would otherwise be read as another hex digit of \x18.
const std::string VIDEO = std::string(
    "\0\0\0\x18"
    "ftypqt  ",
    12);

// The listed paths relative to `base`.
std::vector<std::string> relativi(const std::vector<Media>& media, const fs::path& base) {
  std::vector<std::string> r;
  // Works on the text of the path alone, so links in it are not resolved and the source must be
  // given as it was to elenca_media.
  for (const Media& m : media) r.push_back(fs::path(m.file).lexically_relative(base).string());
  return r;
}

TEST(ElencaMedia, OrdinePerComponentiEByte) {
  CartellaTemp t;
  for (const char* f : {"a.jpg", "a b/c.jpg", "a/b.jpg", "Z.jpg", "a/B.jpg", "a-/x.jpg", "é.jpg"}) {
    scrivi(t / "s" / f, "x");
  }
  // Paths compare folder by folder, not as whole strings: "a/b.jpg" precedes "a b/c.jpg" because
  // "a" is a prefix of "a b", although a space sorts before a slash. Within a name bytes decide,
  // so capitals come first and "é" last.
  EXPECT_EQ(relativi(elenca_media({t / "s"}, t / "out"), t / "s"),
            (std::vector<std::string>{"Z.jpg", "a/B.jpg", "a/b.jpg", "a b/c.jpg", "a-/x.jpg",
                                      "a.jpg", "é.jpg"}));
}

TEST(ElencaMedia, CosaEUnMediaECosaSiSalta) {
  CartellaTemp t;
  const fs::path s = t / "s";
  const char* listati[] = {
      "IMG_1.JPG",  // extensions compare in lower case
      "clip",       // no extension, but an ISO media header
      "v.Mp4",          "deep/er/x.heic",
      "Archived/a.jpg",  // only whole names are excluded
      "link.jpg",        // a link to a file is a file
      "broken.jpg",      // listed, so that the run reports it
      "PXL_1.MP",        // a motion photo's clip, an MP4 by its bytes
  };
  const char* saltati[] = {
      ".thumbs/a.jpg",    "._IMG_1.jpg",    "x.jpg.kivora-part", "IMG_2.",
      "notes.txt",        "short",          "noheader",          "My Photos.PhotosLibrary/a.jpg",
      "Cat.LRDATA/a.jpg", "Tool.app/a.jpg", "archive/a.jpg",     "ARCHIVE/b.jpg",
      "Folder/a.jpg",     "linked/a.jpg",   "other.MP",
  };
  for (const char* f : saltati) scrivi(s / f, "data");
  for (const char* f : listati) scrivi(s / f, "data");
  scrivi(s / "clip", VIDEO);
  scrivi(s / "PXL_1.MP", VIDEO);
  scrivi(s / "short", std::string("\0\0\0\0fty", 7));
  fs::remove(s / "link.jpg");
  fs::create_symlink(t / "elsewhere.jpg", s / "link.jpg");
  scrivi(t / "elsewhere.jpg", "x");
  fs::remove(s / "broken.jpg");
  fs::create_symlink(t / "nothing.jpg", s / "broken.jpg");
  fs::remove_all(s / "linked");
  fs::create_directory_symlink(t / "target", s / "linked");
  scrivi(t / "target/a.jpg", "x");
  fs::create_symlink(t / "target", s / "linked2");  // a link to a folder, without extension

  EXPECT_EQ(
      relativi(elenca_media({s}, t / "out", {"archive", "Folder"}), s),
      (std::vector<std::string>{"Archived/a.jpg", "Folder/a.jpg", "IMG_1.JPG", "PXL_1.MP",
                                "broken.jpg", "clip", "deep/er/x.heic", "link.jpg", "v.Mp4"}));
}

// What a listing left, by path relative to `base`.
struct Raccolti final : Lasciati {
  explicit Raccolti(fs::path b) : base(std::move(b)) {}
  void lascia(std::string_view file, Motivo motivo) override {
    const bool nuovo =
        visti.emplace(fs::path(file).lexically_relative(base).string(), motivo).second;
    EXPECT_TRUE(nuovo) << "told twice: " << file;
  }
  fs::path base;
  std::map<std::string, Motivo> visti;
};

// One tree, once as a folder and once as an archive: the same files listed,
// and every other file left for the same reason, the outermost one.
TEST(ElencaMedia, CartelleEArchiviConLeStesseRegole) {
  const std::map<std::string, std::optional<Motivo>> casi = {
      {"IMG_1.JPG", std::nullopt},
      {"clip", std::nullopt},  // an ISO media header
      {"deep/x.heic", std::nullopt},
      {"notes.txt", Motivo::non_media},
      {"IMG_1.xmp", Motivo::non_media},
      {"IMG_2.", Motivo::non_media},
      {"noheader", Motivo::non_media},
      {"meta.json", Motivo::non_media},
      {".DS_Store", Motivo::nascosto},
      {"._IMG_1.jpg", Motivo::nascosto},
      {".thumbs/a.jpg", Motivo::nascosto},
      {".thumbs/Lib.photoslibrary/a.jpg", Motivo::nascosto},
      {"x.jpg.kivora-part", Motivo::parziale},
      {"My Photos.PhotosLibrary/a.jpg", Motivo::pacchetto},
      {"Cat.lrdata/.hidden/b.jpg", Motivo::pacchetto},
      {"Tool.app/c.txt", Motivo::pacchetto},
      {"archive/d.jpg", Motivo::escluso},
  };
  CartellaTemp t;
  std::vector<prova::VoceArchivio> voci;
  for (const auto& [f, motivo] : casi) {
    const std::string dati = f == "clip" ? VIDEO : "data";
    scrivi(t / "s" / f, dati);
    voci.push_back({f, dati});
  }
  prova::scrivi_archivio(t / "z.zip", voci);
  std::vector<std::string> attesi;
  std::map<std::string, Motivo> lasciati;
  for (const auto& [f, motivo] : casi) {
    if (motivo)
      lasciati.emplace(f, *motivo);
    else
      attesi.push_back(f);
  }
  std::sort(attesi.begin(), attesi.end());
  {
    SCOPED_TRACE("folder");
    Raccolti r(t / "s");
    EXPECT_EQ(relativi(elenca_media({t / "s"}, t / "out", {"archive"}, &r), t / "s"), attesi);
    EXPECT_EQ(r.visti, lasciati);
  }
  {
    SCOPED_TRACE("archive");
    Raccolti r(t / "z");
    SorgentiArchivio a;
    EXPECT_EQ(relativi(a.elenca({t / "z.zip"}, t / "out", {"archive"}, true, nullptr, &r), t / "z"),
              attesi);
    EXPECT_EQ(r.visti, lasciati);
  }
}

TEST(ElencaMedia, LaDestinazioneDentroUnaSorgenteNonSiElenca) {
  CartellaTemp t;
  scrivi(t / "s/a.jpg", "x");
  scrivi(t / "s/out/2020/01 - January/a.jpg", "x");
  fs::create_directory_symlink(t / "s", t / "alias");
  const std::vector<std::string> solo = {"a.jpg"};
  struct Caso {
    const char* nome;
    // Both are spelled differently from case to case but lead to the same two folders. The folder
    // x in the dotted spelling does not exist, so that path has to be normalized before it can be
    // compared.
    fs::path sorgente, destinazione;
  } casi[] = {
      {"written alike", t / "s", t / "s/out"},
      {"written with dots", t / "s", t / "s/./x/../out/"},
      {"reached through a link", t / "alias", t / "s/out"},
      {"the destination through a link", t / "s", t / "alias/out"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(relativi(elenca_media({c.sorgente}, c.destinazione), c.sorgente), solo);
  }
}

TEST(ElencaMedia, SorgentiNellOrdineDatoEPercorsiComeScritti) {
  CartellaTemp t;
  scrivi(t / "B/z.jpg", "x");
  scrivi(t / "B/in/y.jpg", "x");
  scrivi(t / "A/a.jpg", "x");
  fs::create_directory(t / "empty");
  const fs::path b_scritto = (t / "B").string() + "/";
  // Sources that are empty or missing add nothing and raise no error, yet keep their index, so
  // B/in is number 3. Its file appears twice, under 0 and 3, as overlapping sources are not
  // merged. The slash at the end of B is kept without being doubled.
  const std::vector<Media> m =
      elenca_media({b_scritto, t / "A", t / "empty", t / "B/in", t / "missing"}, t / "out");
  std::vector<std::pair<std::string, std::size_t>> visti;
  for (const Media& x : m) visti.emplace_back(x.file, x.sorgente);
  const std::string b = b_scritto.string();
  EXPECT_EQ(visti, (std::vector<std::pair<std::string, std::size_t>>{
                       {b + "in/y.jpg", 0},
                       {b + "z.jpg", 0},
                       {(t / "A/a.jpg").string(), 1},
                       {(t / "B/in/y.jpg").string(), 3},
                   }));
}

// The process's limit of open descriptors set to those open now plus
// `margine`, and restored on destruction.
class PochiDescrittori {
 public:
  explicit PochiDescrittori(std::size_t margine) {
    getrlimit(RLIMIT_NOFILE, &prima_);
    std::size_t aperti = 0;
    for (const auto& v : fs::directory_iterator("/proc/self/fd")) {
      std::ignore = v;
      ++aperti;
    }
    rlimit r = prima_;
    r.rlim_cur = aperti + margine;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  ~PochiDescrittori() { setrlimit(RLIMIT_NOFILE, &prima_); }

 private:
  rlimit prima_{};
};

// A tree far deeper than the descriptors the process may open, with a side
// folder at every level (made before the way down at some levels and after
// it at others, so that the walk comes back up to folders it had to let go
// of): every photo is listed, with room for a few dozen descriptors and with
// room for hardly any.
TEST(ElencaMedia, UnAlberoProfondoConPochiDescrittori) {
  CartellaTemp t;
  constexpr int LIVELLI = 150;
  std::vector<std::string> attesi;
  fs::path qui = t / "s";
  std::string relativa;
  for (int k = 0; k < LIVELLI; ++k) {
    const std::string lato = "side" + std::to_string(k);
    if (k % 2 == 0) scrivi(qui / lato / "p.jpg", "x");
    fs::create_directories(qui / "down");
    if (k % 2 == 1) scrivi(qui / lato / "p.jpg", "x");
    scrivi(qui / "p.jpg", "x");
    attesi.push_back(relativa + "p.jpg");
    attesi.push_back(relativa + lato + "/p.jpg");
    qui /= "down";
    relativa += "down/";
  }
  std::sort(attesi.begin(), attesi.end());
  for (const std::size_t margine : {60u, 12u}) {
    SCOPED_TRACE(margine);
    std::vector<std::string> trovati;
    {
      PochiDescrittori limite(margine);
      trovati = relativi(elenca_media({t / "s"}, t / "out"), t / "s");
    }
    std::sort(trovati.begin(), trovati.end());
    EXPECT_EQ(trovati, attesi);
  }
}

TEST(VideoSenzaEstensione, Intestazione) {
  CartellaTemp t;
  struct Caso {
    const char* nome;
    std::string contenuto;
    bool atteso;
  } casi[] = {
      {"ftyp at bytes 4 to 7", VIDEO, true},
      {"exactly 8 bytes",
       std::string("\0\0\0\x08"
                   "ftyp",
                   8),
       true},
      {"7 bytes",
       std::string("\0\0\0\x08"
                   "fty",
                   7),
       false},
      {"ftyp elsewhere", "ftyp0000ftyp", false},
      {"empty", "", false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(t / "f", c.contenuto);
    EXPECT_EQ(e_video_senza_estensione(t / "f"), c.atteso);
  }
  // A missing file and a folder answer false and do not throw.
  EXPECT_FALSE(e_video_senza_estensione(t / "missing"));
  EXPECT_FALSE(e_video_senza_estensione(t.path()));
}

// Which media file of a folder a sidecar belongs to, by its name alone.
TEST(Scoperta, PadroneDelCompagno) {
  const std::vector<std::string> media = {"IMG_0100.cr2", "IMG_0100.jpg", "IMG_0101.HEIC",
                                          "IMG_0101.MOV", "clip",         "x.y.jpg"};
  const struct {
    const char* nome;
    const char* padrone;  // nullptr: none
    bool conteso;
  } casi[] = {
      {"IMG_0100.jpg.xmp", "IMG_0100.jpg", false},  // the whole name's: no contest
      {"IMG_0100.jpg.XMP", "IMG_0100.jpg", false},
      {"IMG_0100.xmp", "IMG_0100.cr2", true},  // the stem's: the RAW takes it
      {"IMG_0100.AAE", "IMG_0100.cr2", true},
      {"IMG_0101.aae", "IMG_0101.HEIC", true},  // a photo before its clip
      {"IMG_0101.THM", "IMG_0101.HEIC", true},
      {"clip.thm", "clip", false},  // a movie without an extension
      {"x.y.xmp", "x.y.jpg", false},
      {"x.xmp", nullptr, false},
      {"img_0100.xmp", nullptr, false},   // the stem as written
      {"IMG_0100.json", nullptr, false},  // a Takeout sidecar is read, not carried
      {"IMG_0100.jpg.txt", nullptr, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::optional<Padrone> p = padrone_di(c.nome, media);
    ASSERT_EQ(p.has_value(), c.padrone != nullptr);
    if (!p) continue;
    EXPECT_EQ(p->media, c.padrone);
    EXPECT_EQ(!p->nota.empty(), c.conteso) << p->nota;
  }
}

// On a disk that ignores case, the rest of the name is compared as it does.
TEST(Scoperta, PadroneDelCompagnoSuUnDiscoCheIgnoraLeMaiuscole) {
  const MediaCartella media({"IMG_0100.JPG", "IMG_0100.cr2", "Caf\xC3\xA9.jpg"},
                            Piegatura(true, true));
  const struct {
    const char* nome;
    const char* padrone;  // nullptr: none
  } casi[] = {
      {"img_0100.jpg.xmp", "IMG_0100.JPG"},
      {"img_0100.xmp", "IMG_0100.cr2"},
      {"cafe\xCC\x81.JPG.XMP", "Caf\xC3\xA9.jpg"},  // the other Unicode form
      {"img_0101.xmp", nullptr},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::optional<Padrone> p = padrone_di(c.nome, media);
    ASSERT_EQ(p.has_value(), c.padrone != nullptr);
    if (p) {
      EXPECT_EQ(p->media, c.padrone);
    }
  }
}

}  // namespace
}  // namespace kivora
