#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <system_error>

#include "kivora/contenuti.hpp"
#include "support.hpp"

namespace kivora {
namespace {

using prova::CartellaTemp;
using prova::scrivi;

// Deterministic bytes: byte i is i * 7 mod 251.
std::string campione(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

std::string esadecimale(const Impronta& i) {
  std::string s;
  for (std::size_t k = 0; k < i.lunghezza; ++k) {
    char c[3];
    std::snprintf(c, sizeof c, "%02x", i.byte[k]);
    s += c;
  }
  return s;
}

// The expected digests were computed once, independently, with Python's
// hashlib.blake2b(digest_size=16 or 20) over the same bytes.
TEST(Impronte, RapidaControRisposteNote) {
  struct Caso {
    const char* nome;
    std::size_t byte_nel_file;
    std::uint64_t dim;
    const char* attesa;
  } casi[] = {
      {"empty", 0, 0, "cae66941d9efbd404e4d88758ea67670"},
      {"small, whole", 1000, 1000, "a00baeab3f4fcf20f48d759d1a18c283"},
      {"exactly one window", 262'144, 262'144, "8abd17dd847a5b61645226859dc99724"},
      {"one byte past a window", 262'145, 262'145, "7f8ac122319a4bf50d0e44948c647c15"},
      {"largest read whole", 524'288, 524'288, "8d592b137cfe09da7460b27ae6d8d453"},
      // first 262,144 bytes, then bytes 262,145 to the end
      {"smallest read by windows", 524'289, 524'289, "083e060b47ef2e00e0aa1fd69c47dd74"},
      {"600,000 bytes", 600'000, 600'000, "f4a497a9502a191ce1b9e8cfa1f56901"},
      // the second window ends at the size given, not at the end of the file
      {"windows follow the size given", 1'000'000, 800'000, "5a6cc92e5dfa625cfaf07a1dca9e5952"},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path f = t / "f.bin";
    scrivi(f, campione(c.byte_nel_file));
    const Impronta i = impronta_rapida(f, c.dim);
    EXPECT_EQ(i.lunghezza, 16);
    EXPECT_EQ(esadecimale(i), c.attesa);
  }
}

TEST(Impronte, InteraControRisposteNote) {
  struct Caso {
    const char* nome;
    std::size_t byte_nel_file;
    const char* attesa;
  } casi[] = {
      {"just past the quick digest's reach", 524'289, "b57b105c2107dad24a9d146a04cc237ec2ff6cd6"},
      {"two 4 MiB pieces and a bit", 8'388'613, "f485802618aa6605038b590ebab336c61ad6b6ff"},
  };
  CartellaTemp t;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path f = t / "f.bin";
    scrivi(f, campione(c.byte_nel_file));
    EXPECT_EQ(esadecimale(impronta_intera(f)), c.attesa);
  }
}

// A stream gives its bytes in pieces of any size, which may cut a window's
// edge anywhere: its digests must be the file's all the same.
TEST(Impronte, InFlussoComeDaFile) {
  CartellaTemp t;
  for (const std::size_t dim : {std::size_t{0}, std::size_t{1000}, std::size_t{262'145},
                                std::size_t{524'288}, std::size_t{524'289}, std::size_t{600'000}}) {
    const std::string s = campione(dim);
    const fs::path f = t / "f.bin";
    scrivi(f, s);
    const Impronta intera = dim <= 2 * BLOCCO_VELOCE ? impronta_rapida(f, dim) : impronta_intera(f);
    for (const std::size_t pezzo : {std::size_t{7}, std::size_t{65'536}, std::size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", dim, pezzo));
      for (const bool con_intera : {true, false}) {
        ImpronteInFlusso flusso(dim, con_intera);
        for (std::size_t da = 0; da < s.size(); da += pezzo) {
          const std::size_t n = std::min(pezzo, s.size() - da);
          flusso.aggiungi(reinterpret_cast<const unsigned char*>(s.data() + da), n);
        }
        const auto [rapida, completa] = flusso.fine();
        EXPECT_EQ(rapida, impronta_rapida(f, dim));
        EXPECT_EQ(completa, con_intera || dim <= 2 * BLOCCO_VELOCE ? intera : Impronta{});
      }
    }
  }
}

TEST(Impronte, FileIlleggibileLasciaPassareLErrore) {
  CartellaTemp t;
  try {
    impronta_rapida(t / "missing.jpg", 10);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(impronta_intera(t.path()), std::system_error);
}

class ContenutiTest : public ::testing::Test {
 protected:
  fs::path metti(const fs::path& dove, const std::string& contenuto) {
    const fs::path p = t / dove;
    scrivi(p, contenuto);
    return p;
  }

  // Enough files of size `dim` in the index, each unlike any other file of
  // the tests, for look-ups to go by digests: a small file with only a few
  // candidates is compared byte for byte, and nothing of it is cached.
  void altri_della_dimensione(Contenuti& indice, std::uint64_t dim) {
    for (int c = 1; c <= 5; ++c) {
      indice.aggiungi(metti(fmt::format("dest/altro_{}.jpg", c), std::string(dim, char(c))), dim);
    }
  }

  CartellaTemp t;
};

TEST_F(ContenutiTest, DifferenzaTraLeFinestreContaSoloFuoriDalModoVeloce) {
  const std::string a = campione(600'000);
  std::string in_mezzo = a;  // differs only where neither window looks
  for (std::size_t i = 262'144; i <= 337'855; ++i) in_mezzo[i] = 'x';
  std::string alla_fine = a;
  alla_fine.back() = 'x';

  struct Caso {
    const char* nome;
    bool veloce;
    const std::string& altro;
    bool doppione;
  } casi[] = {
      {"middle, normal mode", false, in_mezzo, false},
      {"middle, fast mode", true, in_mezzo, true},
      {"last byte, normal mode", false, alla_fine, false},
      {"last byte, fast mode", true, alla_fine, false},
  };
  const fs::path primo = metti("dest/a.jpg", a);
  const fs::path secondo = metti("src/b.jpg", in_mezzo);
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    scrivi(secondo, c.altro);
    Contenuti indice(c.veloce);
    indice.aggiungi(primo, 600'000);
    const auto trovato = indice.identico_a(secondo, 600'000);
    if (c.doppione) {
      EXPECT_EQ(trovato, primo);
    } else {
      EXPECT_EQ(trovato, std::nullopt);
    }
  }
}

TEST_F(ContenutiTest, FileVuotiMaiDoppioni) {
  const fs::path a = metti("src/a.jpg", "");
  const fs::path b = metti("src/b.jpg", "");
  for (bool veloce : {false, true}) {
    Contenuti indice(veloce);
    EXPECT_EQ(indice.identico_a(a, 0), std::nullopt);
    indice.aggiungi(a, 0);
    EXPECT_EQ(indice.identico_a(b, 0), std::nullopt);
  }
}

// As in a preview: sources stand for their planned copies, and every later
// copy of a content is matched to the first one entered, past a file of the
// same size with other content.
TEST_F(ContenutiTest, TreFileUgualiTuttiAlPrimo) {
  for (std::size_t dim : {1000UL, 600'000UL}) {
    SCOPED_TRACE(dim);
    const std::string s = campione(dim);
    const fs::path diverso = metti("src/0.jpg", std::string(dim, 'z'));
    const fs::path a = metti("src/1.jpg", s);
    const fs::path b = metti("src/2.jpg", s);
    const fs::path c = metti("src/sub/3.jpg", s);
    Contenuti indice;
    indice.aggiungi(diverso, dim);
    EXPECT_EQ(indice.identico_a(a, dim), std::nullopt);
    indice.aggiungi(a, dim);
    EXPECT_EQ(indice.identico_a(b, dim), a);
    indice.dimentica(b);
    EXPECT_EQ(indice.identico_a(c, dim), a);
    indice.dimentica(c);
  }
}

TEST_F(ContenutiTest, LaDestinazioneGiaPiena) {
  // Each content has its own size, so a match can only be the file meant.
  auto contenuto = [](char c, std::size_t n) { return std::string(n, c); };
  const fs::path dest = t / "dest";
  const fs::path x = metti("dest/2024/07 - July/Bali/x.jpg", contenuto('x', 101));
  const fs::path y = metti("dest/Unknown date/y", contenuto('y', 102));
  metti("dest/_Duplicates/src/z.jpg", contenuto('z', 103));
  metti("dest/2024/_Duplicates/w.jpg", contenuto('w', 104));
  metti("dest/2024/._v.jpg", contenuto('v', 105));
  metti("dest/_kivora_log.csv", contenuto('l', 106));
  metti("dest/2024/p.jpg.kivora-part", contenuto('p', 107));
  metti("fuori/q.jpg", contenuto('q', 108));
  metti("fuori/cartella/r.jpg", contenuto('r', 109));
  fs::create_symlink(t / "fuori/q.jpg", dest / "link.jpg");
  fs::create_symlink(t / "fuori/cartella", dest / "2024/link");
  fs::create_symlink(t / "missing", dest / "broken.jpg");

  Contenuti indice;
  EXPECT_EQ(indice.carica_cartella(dest), 3u);

  struct Caso {
    char c;
    std::size_t n;
    std::optional<fs::path> atteso;
  } casi[] = {
      {'x', 101, x},
      {'y', 102, y},
      {'z', 103, std::nullopt},  // under _Duplicates
      {'w', 104, std::nullopt},  // under _Duplicates deeper down
      {'v', 105, std::nullopt},  // AppleDouble companion
      {'l', 106, std::nullopt},  // the move log
      {'p', 107, std::nullopt},  // half-written copy
      {'q', 108, dest / "link.jpg"},
      {'r', 109, std::nullopt},  // behind a link to a folder
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(1, c.c));
    const fs::path s = metti(std::string("src/") + c.c, contenuto(c.c, c.n));
    EXPECT_EQ(indice.identico_a(s, c.n), c.atteso);
  }
}

TEST_F(ContenutiTest, DestinazioneCheNonECartella) {
  Contenuti indice;
  EXPECT_EQ(indice.carica_cartella(t / "not yet"), 0u);
  EXPECT_EQ(indice.carica_cartella(metti("file.jpg", "abc")), 0u);
  EXPECT_EQ(indice.identico_a(metti("src/a.jpg", "abc"), 3), std::nullopt);
}

TEST_F(ContenutiTest, CandidatoIlleggibileSaltato) {
  struct Caso {
    const char* nome;
    std::size_t dim;
    bool rapida_gia_letta;
  } casi[] = {
      {"small", 1000, false},
      {"large", 600'000, false},
      // the quick digest still matches from memory, the full one cannot be read
      {"large, quick digest cached", 600'000, true},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::string s = campione(c.dim);
    const fs::path sparito = metti("dest/1.jpg", s);
    const fs::path buono = metti("dest/2.jpg", s);
    const fs::path sorgente = metti("src/a.jpg", s);
    Contenuti indice;
    indice.aggiungi(sparito, c.dim);
    indice.aggiungi(buono, c.dim);
    if (c.rapida_gia_letta) {
      EXPECT_EQ(indice.identico_a(metti("src/other.jpg", std::string(c.dim, 'o')), c.dim),
                std::nullopt);
    }
    fs::remove(sparito);
    EXPECT_EQ(indice.identico_a(sorgente, c.dim), buono);
  }
}

TEST_F(ContenutiTest, FileCheNonSiLeggeNonEDoppione) {
  const fs::path dest = metti("dest/1.jpg", "abc");
  const fs::path fifo = t / "fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Contenuti indice;
  indice.aggiungi(dest, 3);
  EXPECT_EQ(indice.identico_a(t / "src/missing.jpg", 3), std::nullopt);
  // Neither blocks on opening nor hangs reading.
  EXPECT_EQ(indice.identico_a(fifo, 3), std::nullopt);
}

// A real run moves the file and registers it under its new path: what was
// read at the source serves there, and nothing stays under the old path.
TEST_F(ContenutiTest, AggiungiPortaLeImpronteAlNuovoPosto) {
  for (std::size_t dim : {1000UL, 600'000UL}) {
    SCOPED_TRACE(dim);
    const std::string s = campione(dim);
    std::string altro = s;  // same quick digest as `s` for the large size only
    altro[dim / 2] = 'x';
    const fs::path quasi = metti("dest/quasi.jpg", altro);
    const fs::path origine = metti("src/a.jpg", s);
    Contenuti indice;
    indice.aggiungi(quasi, dim);
    altri_della_dimensione(indice, dim);
    ASSERT_EQ(indice.identico_a(origine, dim), std::nullopt);

    const fs::path posto = t / "dest/a.jpg";
    fs::rename(origine, posto);
    indice.aggiungi(posto, dim, origine);
    // Were the placed file read again, this content would not match.
    scrivi(posto, std::string(dim, 'c'));
    EXPECT_EQ(indice.identico_a(metti("src/b.jpg", s), dim), posto);
    indice.dimentica(t / "src/b.jpg");
    // A new file at the old path is read afresh.
    scrivi(origine, std::string(dim, 'n'));
    EXPECT_EQ(indice.identico_a(origine, dim), std::nullopt);
  }
}

TEST_F(ContenutiTest, DimenticaFaRileggere) {
  const fs::path dest = metti("dest/1.jpg", "abc");
  const fs::path f = metti("src/a.jpg", "xyz");
  Contenuti indice;
  indice.aggiungi(dest, 3);
  ASSERT_EQ(indice.identico_a(f, 3), std::nullopt);
  scrivi(f, "abc");
  indice.dimentica(f);
  EXPECT_EQ(indice.identico_a(f, 3), dest);
}

// Bytes this process has read through read-like calls.
std::uint64_t byte_letti() {
  std::ifstream f("/proc/self/io");
  std::string chiave;
  std::uint64_t valore = 0;
  while (f >> chiave >> valore) {
    if (chiave == "rchar:") return valore;
  }
  return 0;
}

// Many distinct files of one size, as one camera's RAW files give, with some
// contents repeated: each repeat is matched to the first file of its content,
// each file is read once (and the first five a few times more: they were
// compared byte for byte with each other before there were enough of them for
// digests to pay), and a look-up does not go through every file of the size
// (which made a large preview crawl).
TEST_F(ContenutiTest, MoltiFileDellaStessaDimensione) {
  constexpr std::size_t N = 5000;
  constexpr std::uint64_t DIM = 1000;
  auto contenuto = [](std::size_t i) {
    std::string s = std::to_string(i * 7919);
    s.resize(DIM, '.');
    return s;
  };
  // File i repeats file ripete[i] when that is set.
  std::vector<std::optional<std::size_t>> ripete(N);
  ripete[N - 1] = 1000;
  ripete[4000] = 1000;
  ripete[2500] = 0;
  ripete[3000] = 2999;
  std::vector<fs::path> file;
  for (std::size_t i = 0; i < N; ++i) {
    file.push_back(metti(fs::path("src") / std::to_string(i / 500) / (std::to_string(i) + ".ARW"),
                         contenuto(ripete[i].value_or(i))));
  }
  for (bool veloce : {false, true}) {
    SCOPED_TRACE(veloce ? "fast" : "normal");
    Contenuti indice(veloce);
    const std::uint64_t letti_prima = byte_letti();
    std::size_t doppioni = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const auto trovato = indice.identico_a(file[i], DIM);
      if (ripete[i]) {
        EXPECT_EQ(trovato, file[*ripete[i]]) << i;
        indice.dimentica(file[i]);
        ++doppioni;
      } else {
        ASSERT_EQ(trovato, std::nullopt) << i;
        indice.aggiungi(file[i], DIM);
      }
    }
    EXPECT_EQ(doppioni, 4u);
    // Reading /proc/self/io counts too, but less than one file.
    const std::uint64_t letti = byte_letti() - letti_prima;
    EXPECT_GE(letti, (N + 20) * DIM);
    EXPECT_LT(letti, (N + 21) * DIM);
  }
}

// Among files of one size and one quick digest, the earliest whose whole
// content is the same wins, again and again; in fast mode the earliest of the
// quick digest.
TEST_F(ContenutiTest, PrimoTraQuelliConLaStessaRapida) {
  constexpr std::size_t DIM = 600'000;
  const std::string s = campione(DIM);
  std::string in_mezzo = s;
  in_mezzo[DIM / 2] = 'x';
  const fs::path diverso = metti("dest/0.jpg", std::string(DIM, 'd'));
  const fs::path quasi = metti("dest/1.jpg", in_mezzo);
  const fs::path uguale = metti("dest/2.jpg", s);
  const fs::path ancora = metti("dest/3.jpg", s);
  for (bool veloce : {false, true}) {
    SCOPED_TRACE(veloce ? "fast" : "normal");
    Contenuti indice(veloce);
    for (const fs::path& p : {diverso, quasi, uguale, ancora}) indice.aggiungi(p, DIM);
    for (const char* nome : {"src/a.jpg", "src/b.jpg", "src/c.jpg"}) {
      SCOPED_TRACE(nome);
      const fs::path f = metti(nome, s);
      EXPECT_EQ(indice.identico_a(f, DIM), veloce ? quasi : uguale);
      indice.dimentica(f);
    }
  }
}

// A file of the index that could not be read is tried again by later look-ups,
// and wins over later files of the same content once it reads.
TEST_F(ContenutiTest, CandidatoTornatoLeggibileVinceSuiSuccessivi) {
  const fs::path assente = t / "dest/1.jpg";
  const fs::path dopo = metti("dest/2.jpg", "abc");
  Contenuti indice;
  indice.aggiungi(assente, 3);
  indice.aggiungi(dopo, 3);
  indice.aggiungi(metti("dest/3.jpg", "def"), 3);
  EXPECT_EQ(indice.identico_a(metti("src/a.jpg", "xyz"), 3), std::nullopt);
  EXPECT_EQ(indice.identico_a(metti("src/b.jpg", "abc"), 3), dopo);
  indice.dimentica(t / "src/b.jpg");
  scrivi(assente, "abc");
  EXPECT_EQ(indice.identico_a(t / "src/b.jpg", 3), assente);
}

// What is cached about a file of the index can change: `dimentica` makes it be
// read again, and `aggiungi` over its path, or from it, gives it other digests.
// Look-ups then answer from what the index now holds about each file, the
// earliest first.
TEST_F(ContenutiTest, ImpronteCambiateDiUnFileGiaRegistrato) {
  struct Caso {
    const char* nome;
    // Applied after a first look-up; `a` is the earliest file, holding "aaa",
    // and `altrove`, outside the index, holds "ccc".
    void (*cambia)(Contenuti&, const fs::path& a, const fs::path& altrove);
    // File names answered for "aaa", "bbb" and "ccc"; "" for nothing.
    std::array<const char*, 3> attesi;
  } casi[] = {
      {"rewritten, not forgotten: the old digest stands",
       [](Contenuti&, const fs::path& a, const fs::path&) { scrivi(a, "bbb"); },
       {"1.jpg", "2.jpg", ""}},
      {"rewritten and forgotten: read again",
       [](Contenuti& i, const fs::path& a, const fs::path&) {
         scrivi(a, "bbb");
         i.dimentica(a);
       },
       {"3.jpg", "1.jpg", ""}},
      {"another file placed at its path",
       [](Contenuti& i, const fs::path& a, const fs::path& altrove) {
         EXPECT_EQ(i.identico_a(altrove, 3), std::nullopt);
         fs::rename(altrove, a);
         i.aggiungi(a, 3, altrove);
       },
       {"3.jpg", "2.jpg", "1.jpg"}},
      {"its digests carried to another path, its own file gone",
       [](Contenuti& i, const fs::path& a, const fs::path& altrove) {
         fs::rename(a, altrove);
         i.aggiungi(altrove, 3, a);
       },
       {"3.jpg", "2.jpg", ""}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path a = metti("dest/1.jpg", "aaa");
    const fs::path b = metti("dest/2.jpg", "bbb");
    const fs::path d = metti("dest/3.jpg", "aaa");
    const fs::path altrove = metti("src/x.jpg", "ccc");
    Contenuti indice;
    for (const fs::path& p : {a, b, d}) indice.aggiungi(p, 3);
    altri_della_dimensione(indice, 3);
    ASSERT_EQ(indice.identico_a(metti("src/q.jpg", "aaa"), 3), a);
    indice.dimentica(t / "src/q.jpg");
    c.cambia(indice, a, altrove);

    for (std::size_t k = 0; k < 3; ++k) {
      const std::string cerca(3, static_cast<char>('a' + k));
      SCOPED_TRACE(cerca);
      const fs::path q = metti("src/q_" + cerca + ".jpg", cerca);
      const auto trovato = indice.identico_a(q, 3);
      EXPECT_EQ(trovato ? trovato->filename().string() : "", c.attesi[k]);
      indice.dimentica(q);
    }
    fs::remove_all(t / "dest");
    fs::remove_all(t / "src");
  }
}

// Random runs checked against the plain definition of a duplicate: the
// earliest entry of the same size whose bytes are the same (in fast mode:
// whose windows are the same). Sizes straddle the windows' bounds and
// contents differ at the start, in the middle, at the end or not at all, so
// that single candidates compared byte for byte, several candidates compared
// by digest, and digests carried to a new place by a real run all meet.
TEST_F(ContenutiTest, RisposteComeLaDefinizioneSuAlberiACaso) {
  const std::uint64_t dimensioni[] = {1, 3000, 262'144, 262'145, 524'288, 524'289, 700'000};
  std::mt19937 caso(20261215);
  auto variante = [](std::uint64_t dim, unsigned v) {
    std::string s = campione(dim);
    if (v == 1) s.front() ^= 1;
    if (v == 2) s[dim / 2] ^= 2;
    if (v == 3) s.back() ^= 4;
    if (v == 4) s[std::min<std::uint64_t>(4'096, dim - 1)] ^= 8;  // where a first read ends
    return s;
  };
  auto finestre = [](const std::string& s) {
    if (s.size() <= 2 * BLOCCO_VELOCE) return s;
    return s.substr(0, BLOCCO_VELOCE) + s.substr(s.size() - BLOCCO_VELOCE);
  };
  for (int albero = 0; albero < 12; ++albero) {
    const bool veloce = albero % 3 == 2;
    const bool sposta = albero % 2 == 1;  // a real run: files placed elsewhere
    // As a run passes them: the listing keeps the sources' texts, which the
    // index points to instead of copying.
    const bool tenuto = albero % 4 < 2;
    SCOPED_TRACE(testing::Message() << "tree " << albero);
    Contenuti indice(veloce);
    std::deque<std::string> elenco;                            // never moves what it holds
    std::vector<std::pair<fs::path, std::string>> registrati;  // in order of entry
    for (int i = 0; i < 60; ++i) {
      const std::uint64_t dim = dimensioni[caso() % std::size(dimensioni)];
      const std::string contenuto = variante(dim, static_cast<unsigned>(caso() % 5));
      const fs::path file = metti(fmt::format("t{}/src/{}.jpg", albero, i), contenuto);
      std::optional<fs::path> atteso;
      for (const auto& [p, c] : registrati) {
        if (c.size() == dim && (veloce ? finestre(c) == finestre(contenuto) : c == contenuto)) {
          atteso = p;
          break;
        }
      }
      SCOPED_TRACE(file.string());
      const TestoTenuto suo{elenco.emplace_back(file.native())};
      ASSERT_EQ(tenuto ? indice.identico_a(suo, dim) : indice.identico_a(file, dim), atteso);
      if (atteso) {
        indice.dimentica(file);
      } else if (sposta) {
        const fs::path dove = t / fmt::format("t{}/dest/{}.jpg", albero, i);
        fs::create_directories(dove.parent_path());
        fs::rename(file, dove);
        indice.aggiungi(dove, dim, file);
        registrati.emplace_back(dove, contenuto);
      } else {
        if (tenuto) {
          indice.aggiungi(suo, dim);
        } else {
          indice.aggiungi(file, dim);
        }
        registrati.emplace_back(file, contenuto);
      }
    }
  }
}

// Large files are read in pieces, and their ends before their middles: a
// difference just before or at a piece's edge, in the middle, or at either
// side of where the last window begins must show whether the only file of
// the size is compared byte for byte or digests decide among several; in
// fast mode only the windows count. One size is a whole number of pieces, so
// that the last read comes back empty; the other runs past the first stretch
// the disk is asked to read ahead.
TEST_F(ContenutiTest, GrandiFileDifferentiAiBordiDeiPezzi) {
  for (const std::uint64_t dim : {1'048'576UL, 8'388'608UL + 65'539UL}) {
    const std::string s = campione(dim);
    const fs::path originale = metti(fmt::format("dest/{}/orig.mov", dim), s);
    std::vector<fs::path> altri;
    for (int c = 1; c <= 5; ++c) {
      altri.push_back(
          metti(fmt::format("dest/{}/other_{}.mov", dim, c), std::string(dim, char(c))));
    }
    const std::uint64_t coda = dim - BLOCCO_VELOCE;
    const std::optional<std::uint64_t> dove[] = {std::nullopt, 65'535, 65'536, dim / 2,
                                                 coda - 1,     coda,   dim - 1};
    for (const auto& d : dove) {
      std::string v = s;
      if (d) v[*d] = static_cast<char>(v[*d] ^ 0x40);
      const fs::path f = metti(fmt::format("src/{}/{}.mov", dim, d ? *d : 0), v);
      const bool nelle_finestre = d && (*d < BLOCCO_VELOCE || *d >= coda);
      for (const bool molti : {false, true}) {
        for (const bool veloce : {false, true}) {
          SCOPED_TRACE(fmt::format("{} bytes, {} at {}, {}{}", dim, d ? "changed" : "same",
                                   d ? *d : 0, molti ? "several of the size" : "the only one",
                                   veloce ? ", fast" : ""));
          Contenuti indice(veloce);
          if (molti) {
            for (const fs::path& a : altri) indice.aggiungi(a, dim);
          }
          indice.aggiungi(originale, dim);
          const bool uguale = veloce ? !nelle_finestre : !d;
          EXPECT_EQ(indice.identico_a(f, dim), uguale ? std::optional(originale) : std::nullopt);
        }
      }
    }
  }
}

// One candidate is compared byte for byte; what cannot be read fails as a
// digest would: an unreadable source is never a duplicate, an unreadable
// candidate is passed over and tried again later.
TEST_F(ContenutiTest, UnSoloCandidatoIlleggibile) {
  for (const std::uint64_t dim : {1000UL, 600'000UL}) {
    SCOPED_TRACE(dim);
    const std::string s = campione(dim);
    const fs::path candidato = t / fmt::format("dest/{}.jpg", dim);
    Contenuti indice;
    indice.aggiungi(candidato, dim);
    const fs::path sorgente = metti(fmt::format("src/{}.jpg", dim), s);
    EXPECT_EQ(indice.identico_a(sorgente, dim), std::nullopt);  // not there yet
    scrivi(candidato, s);
    EXPECT_EQ(indice.identico_a(t / "src/missing.jpg", dim), std::nullopt);
    EXPECT_EQ(indice.identico_a(sorgente, dim), candidato);
  }
}

}  // namespace
}  // namespace kivora
