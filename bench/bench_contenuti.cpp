// The duplicate pass of a second copy run, beside jdupes and rmlint.
//
//   bench_contenuti [--rounds R] [--photos N | --mixed N] [--kivora PATH]... [--more]
//                   [--dir FOLDER]
//   bench_contenuti --pass SOURCE DEST
//   bench_contenuti --make-mixed FOLDER N
//
// The main figure: N copies of the small sample photos (default 4,000) against
// a destination holding a copy of each, as a run over an export already
// organized once meets them. The content index's pass (`carica_cartella` on
// the destination, then each source file's size and `identico_a`) runs in a
// child process, as --pass, like jdupes -r and rmlint (each skipped when it is
// not installed) and any older build given with --kivora; the tools take turns
// in alternating rounds, warm and cold (the page cache dropped before each
// cold run). --more adds the earlier scenarios: pairs of 0.1-0.9 MB and 4-6 MB
// differing in their last byte half of the time, a million index entries, and
// many distinct files of one size. --mixed N times instead a first run over
// one mixed library of N camera JPEGs and more (see `crea_misto`) beside
// jdupes -r; --make-mixed only builds that library, and keeps it.

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "kivora/contenuti.hpp"

namespace fs = std::filesystem;
using kivora::Contenuti;

namespace {

using Orologio = std::chrono::steady_clock;

double secondi_da(Orologio::time_point t0) {
  return std::chrono::duration<double>(Orologio::now() - t0).count();
}

// Bytes read through read-like calls by this process and its reaped children.
std::uint64_t byte_letti() {
  std::ifstream f("/proc/self/io");
  std::string chiave;
  std::uint64_t valore = 0;
  while (f >> chiave >> valore) {
    if (chiave == "rchar:") return valore;
  }
  return 0;
}

std::uint64_t memoria_residente() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t totale = 0, residente = 0;
  f >> totale >> residente;
  return residente * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Albero {
  fs::path sorgenti, destinazione;
  std::size_t coppie = 0;
  std::uint64_t byte = 0;
};

void scrivi_file(const fs::path& p, const std::string& contenuto) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(contenuto.data(), static_cast<std::streamsize>(contenuto.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// `coppie` pairs with distinct sizes spread evenly over [minimo, massimo].
Albero crea(const fs::path& radice, std::size_t coppie, std::uint64_t minimo,
            std::uint64_t massimo) {
  Albero a{radice / "src", radice / "dest", coppie, 0};
  std::mt19937_64 caso(42);
  std::string contenuto;
  for (std::size_t i = 0; i < coppie; ++i) {
    const std::uint64_t dim =
        minimo + (massimo - minimo) * i / std::max<std::size_t>(1, coppie - 1) + i;
    contenuto.resize(dim);
    for (std::uint64_t k = 0; k + 8 <= dim; k += 8) {
      const std::uint64_t v = caso();
      std::memcpy(&contenuto[k], &v, 8);
    }
    const std::string nome = fmt::format("IMG_{:05}.jpg", i);
    scrivi_file(a.sorgenti / fmt::format("album{:02}", i / 100) / nome, contenuto);
    if (i % 2 == 1) contenuto.back() = static_cast<char>(contenuto.back() ^ 0x5a);
    scrivi_file(a.destinazione / fmt::format("{}", 2000 + i % 20) / "07 - July" / nome, contenuto);
    a.byte += 2 * dim;
  }
  ::sync();
  return a;
}

// Drops the tree's pages from the page cache, so the next pass reads the disk.
void raffredda(const Albero& a) {
  ::sync();
  for (const fs::path& cartella : {a.sorgenti, a.destinazione}) {
    for (const auto& voce : fs::recursive_directory_iterator(cartella)) {
      if (!voce.is_regular_file()) continue;
      int fd = ::open(voce.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::ignore = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
}

void scalda(const Albero& a) {
  std::vector<char> buf(1 << 20);
  for (const fs::path& cartella : {a.sorgenti, a.destinazione}) {
    for (const auto& voce : fs::recursive_directory_iterator(cartella)) {
      if (!voce.is_regular_file()) continue;
      std::ifstream f(voce.path(), std::ios::binary);
      while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
      }
    }
  }
}

struct Misura {
  double secondi = 0;
  std::uint64_t letti = 0;
  std::size_t doppioni = 0;
};

Misura kivora_passata(const Albero& a) {
  Misura m;
  const auto l0 = byte_letti();
  const auto t0 = Orologio::now();
  Contenuti indice;
  indice.carica_cartella(a.destinazione);
  for (const auto& voce : fs::recursive_directory_iterator(a.sorgenti)) {
    if (!voce.is_regular_file()) continue;
    if (indice.identico_a(voce.path(), voce.file_size())) ++m.doppioni;
  }
  m.secondi = secondi_da(t0);
  m.letti = byte_letti() - l0;
  return m;
}

// Groups in an fdupes-style listing: lists of paths separated by blank lines.
std::size_t gruppi(const fs::path& elenco) {
  std::ifstream f(elenco);
  std::string riga;
  std::size_t n = 0;
  bool dentro = false;
  while (std::getline(f, riga)) {
    if (riga.empty() || riga.starts_with('#')) {
      dentro = false;
    } else if (!dentro) {
      dentro = true;
      ++n;
    }
  }
  return n;
}

Misura esterno(const std::string& comando, const fs::path& uscita) {
  Misura m;
  const auto l0 = byte_letti();
  const auto t0 = Orologio::now();
  const int stato = std::system(comando.c_str());
  m.secondi = secondi_da(t0);
  m.letti = byte_letti() - l0;
  if (stato == -1) throw std::runtime_error("cannot run " + comando);
  m.doppioni = gruppi(uscita);
  return m;
}

bool installato(const char* programma) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", programma).c_str()) == 0;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the processor alone allows: BLAKE2b over bytes already in memory.
double velocita_blake2b() {
  std::vector<unsigned char> dati(64 << 20, 0x5a);
  unsigned char uscita[20];
  const auto t0 = Orologio::now();
  crypto_generichash(uscita, sizeof uscita, dati.data(), dati.size(), nullptr, 0);
  return double(dati.size()) / 1e6 / secondi_da(t0);
}

void confronta(const fs::path& radice, const char* nome, std::size_t coppie, std::uint64_t minimo,
               std::uint64_t massimo) {
  const fs::path cartella = radice / nome;
  fs::remove_all(cartella);
  const Albero a = crea(cartella, coppie, minimo, massimo);
  const fs::path uscita = cartella / "elenco.txt";
  const std::string src = a.sorgenti.string(), dest = a.destinazione.string();

  struct Strumento {
    const char* nome;
    std::string comando;  // empty: the content index, in process
  };
  std::vector<Strumento> strumenti{
      {"kivora", ""},
      // Not a duplicate finder: every byte of the tree read once, the disk's pace.
      {"cat (every byte once)",
       fmt::format("find '{}' '{}' -type f -exec cat {{}} + > /dev/null", src, dest)}};
  if (installato("jdupes")) {
    strumenti.push_back(
        {"jdupes -r", fmt::format("jdupes -r -q '{}' '{}' > '{}'", src, dest, uscita.string())});
  }
  if (installato("rmlint")) {
    strumenti.push_back({"rmlint", fmt::format("rmlint -T df -o fdupes:'{}' '{}' '{}' 2>/dev/null",
                                               uscita.string(), src, dest)});
  }

  fmt::print("\n## {}: {} files, {:.0f} MB, {} pairs of {}..{} bytes, {} identical\n\n", nome,
             2 * coppie, double(a.byte) / 1e6, coppie, minimo, massimo + coppie, coppie / 2);
  fmt::print(
      "| tool | warm s | cold s | MB read (warm) | duplicate groups |\n|---|---|---|---|---|\n");
  constexpr int PROVE = 3;
  double kivora_caldo = 0, kivora_freddo = 0, migliore_caldo = 0, migliore_freddo = 0;
  for (const auto& s : strumenti) {
    std::vector<double> caldo, freddo;
    Misura ultima;
    for (int k = 0; k < PROVE; ++k) {
      raffredda(a);
      ultima = s.comando.empty() ? kivora_passata(a) : esterno(s.comando, uscita);
      freddo.push_back(ultima.secondi);
      scalda(a);
      ultima = s.comando.empty() ? kivora_passata(a) : esterno(s.comando, uscita);
      caldo.push_back(ultima.secondi);
    }
    const double c = mediana(caldo), f = mediana(freddo);
    const bool finder = s.nome[0] != 'c';
    fmt::print("| {} | {:.3f} | {:.3f} | {:.0f} | {} |\n", s.nome, c, f, double(ultima.letti) / 1e6,
               finder ? fmt::format("{}", ultima.doppioni) : "-");
    if (s.comando.empty()) {
      kivora_caldo = c;
      kivora_freddo = f;
    } else if (finder) {
      migliore_caldo = migliore_caldo == 0 ? c : std::min(migliore_caldo, c);
      migliore_freddo = migliore_freddo == 0 ? f : std::min(migliore_freddo, f);
    }
  }
  if (migliore_caldo > 0) {
    fmt::print("\nkivora / faster of the others: warm {:.2f}x, cold {:.2f}x\n",
               kivora_caldo / migliore_caldo, kivora_freddo / migliore_freddo);
  }
  fmt::print("kivora warm throughput: {:.0f} MB/s of tree; BLAKE2b alone: {:.0f} MB/s\n",
             double(a.byte) / 1e6 / kivora_caldo, velocita_blake2b());
  fs::remove_all(cartella);
}

void milione(const fs::path& radice) {
  constexpr std::size_t N = 1'000'000;
  std::mt19937_64 caso(7);
  const std::uint64_t m0 = memoria_residente();
  auto t0 = Orologio::now();
  {
    Contenuti indice;
    for (std::size_t i = 0; i < N; ++i) {
      const fs::path p =
          radice / fmt::format("KIVORA Organized/{}/{} - Month/Indonesia - Ubud/IMG_{:07}.jpg",
                               2000 + i % 25, 1 + i % 12, i);
      indice.aggiungi(p, 100'000 + caso() % 20'000'000);
    }
    const double inserimento = secondi_da(t0);
    const std::uint64_t m1 = memoria_residente();
    t0 = Orologio::now();
    std::size_t trovati = 0;
    // Sizes that no entry has: the lookup must read nothing.
    for (std::size_t i = 0; i < N; ++i) {
      if (indice.identico_a(radice / "none.jpg", 30'000'000 + i)) ++trovati;
    }
    const double ricerche = secondi_da(t0);
    fmt::print("\n## 1,000,000 entries\n\n");
    fmt::print(
        "- add: {:.2f} s; resident memory +{:.0f} MB ({:.0f} bytes per entry, paths of ~{} "
        "characters)\n",
        inserimento, double(m1 - m0) / 1e6, double(m1 - m0) / N,
        (radice / "KIVORA Organized/2024/07 - Month/Indonesia - Ubud/IMG_0000001.jpg")
            .native()
            .size());
    fmt::print("- 1,000,000 lookups of unmatched sizes: {:.2f} s ({} found)\n", ricerche, trovati);
  }
}

// Many distinct files of one size, as a camera's RAW files or a synthetic
// export give: a preview over them (each file looked up, then entered), and a
// later run whose destination already holds them all. One source repeats an
// early file, which must come back as the answer.
void stessa_dimensione(const fs::path& radice, std::size_t n) {
  constexpr std::uint64_t DIM = 16;
  const fs::path cartella = radice / "same size";
  fs::remove_all(cartella);
  auto nome = [&](const char* dove, std::size_t i) {
    return cartella / dove / fmt::format("{:03}", i / 1000) / fmt::format("IMG_{:06}.ARW", i);
  };
  auto contenuto = [](std::size_t i) { return fmt::format("{:016}", i * 7919); };
  std::vector<fs::path> sorgenti;
  for (std::size_t i = 0; i < n; ++i) {
    sorgenti.push_back(nome("src", i));
    scrivi_file(sorgenti.back(), contenuto(i));
  }
  const std::size_t ripetuto = n / 3;
  sorgenti.push_back(cartella / "src/late/repeat.ARW");
  scrivi_file(sorgenti.back(), contenuto(ripetuto));
  // Later sources: new contents, and the repeat again.
  const std::size_t nuove = n / 10;
  std::vector<fs::path> dopo;
  for (std::size_t i = 0; i < nuove; ++i) {
    dopo.push_back(nome("new", i));
    scrivi_file(dopo.back(), contenuto(n + i));
  }
  dopo.push_back(cartella / "new/late/repeat.ARW");
  scrivi_file(dopo.back(), contenuto(ripetuto));
  ::sync();

  fmt::print("\n## {} distinct files of {} bytes, one repeated\n\n", n, DIM);
  fmt::print("| pass | files | s | files/s | duplicates | answer |\n|---|---|---|---|---|---|\n");

  // The preview: sources stand for their planned copies.
  {
    const auto t0 = Orologio::now();
    Contenuti indice;
    std::size_t doppioni = 0;
    std::optional<fs::path> risposta;
    for (const fs::path& f : sorgenti) {
      if (auto uguale = indice.identico_a(f, DIM)) {
        ++doppioni;
        risposta = uguale;
        indice.dimentica(f);
      } else {
        indice.aggiungi(f, DIM);
      }
    }
    const double s = secondi_da(t0);
    fmt::print("| preview | {} | {:.2f} | {:.0f} | {} | {} |\n", sorgenti.size(), s,
               double(sorgenti.size()) / s, doppioni,
               risposta == nome("src", ripetuto) ? "the repeated file" : "WRONG");
  }
  // The next run: the destination holds the first files, the sources are new.
  {
    const auto t0 = Orologio::now();
    Contenuti indice;
    const std::size_t caricati = indice.carica_cartella(cartella / "src");
    std::size_t doppioni = 0;
    std::optional<fs::path> risposta;
    for (const fs::path& f : dopo) {
      if (auto uguale = indice.identico_a(f, DIM)) {
        ++doppioni;
        risposta = uguale;
        indice.dimentica(f);
      } else {
        indice.aggiungi(f, DIM);
      }
    }
    const double s = secondi_da(t0);
    // The destination is listed in the file system's order, so the earliest
    // entry of the repeated content is either of its two files there.
    const bool giusta = risposta == nome("src", ripetuto) || risposta == sorgenti.back();
    fmt::print("| next run ({} in the destination) | {} | {:.2f} | {:.0f} | {} | {} |\n", caricati,
               dopo.size(), s, double(dopo.size()) / s, doppioni,
               giusta ? "a repeated file" : "WRONG");
  }
  fs::remove_all(cartella);
}

// The pass of a run over `sorgenti` into `destinazione`; prints the number of
// source files found to be duplicates.
int passata(const fs::path& sorgenti, const fs::path& destinazione) {
  Contenuti indice;
  indice.carica_cartella(destinazione);
  std::vector<fs::path> file;
  for (const auto& voce : fs::recursive_directory_iterator(sorgenti)) {
    if (voce.is_regular_file()) file.push_back(voce.path());
  }
  std::sort(file.begin(), file.end());  // the run's order
  std::size_t doppioni = 0;
  for (const fs::path& f : file) {
    const auto uguale = indice.identico_a(f, fs::file_size(f));
    if (uguale) {
      ++doppioni;
      indice.dimentica(f);
    } else {
      indice.aggiungi(f, fs::file_size(f));
    }
  }
  fmt::print("{}\n", doppioni);
  return 0;
}

struct Concorrente {
  Concorrente(std::string n, std::vector<std::string> a)
      : nome(std::move(n)), argomenti(std::move(a)) {}
  std::string nome;
  std::vector<std::string> argomenti;  // run through the shell, output to `uscita`
  std::vector<double> caldo, freddo, cpu_caldo, cpu_freddo;
  std::size_t gruppi = 0;
};

// Duplicate groups or duplicates reported: a kivora pass prints a number, the
// others an fdupes-style listing.
std::size_t conta_uscita(const fs::path& uscita) {
  std::ifstream f(uscita);
  std::string prima;
  std::getline(f, prima);
  if (!prima.empty() && std::all_of(prima.begin(), prima.end(), ::isdigit))
    return std::stoul(prima);
  return gruppi(uscita);
}

// Runs every tool `giri` times over the same tree, in an order reversed
// every other round, warm (after `scalda`, a shell command that reads the
// tree) and, where the page cache can be dropped, cold; `conta` reads what a
// tool reported from `uscita`.
void gareggia(std::vector<Concorrente>& strumenti, int giri, bool cache, const std::string& scalda,
              const fs::path& uscita, std::size_t (*conta)(const fs::path&)) {
  for (int g = 0; g < giri; ++g) {
    for (const bool freddo : {false, true}) {
      if (freddo && !cache) continue;
      for (std::size_t k = 0; k < strumenti.size(); ++k) {
        Concorrente& c = strumenti[g % 2 == 0 ? k : strumenti.size() - 1 - k];
        if (freddo) {
          corpus::svuota_cache();
        } else {
          corpus::esegui({"sh", "-c", scalda});
        }
        std::string comando;
        for (const std::string& a : c.argomenti) comando += "'" + a + "' ";
        // rmlint writes its own listing; the others print theirs.
        if (c.nome != "rmlint") comando += "> '" + uscita.string() + "'";
        const corpus::Tempi t = corpus::esegui({"sh", "-c", comando});
        (freddo ? c.freddo : c.caldo).push_back(t.secondi);
        (freddo ? c.cpu_freddo : c.cpu_caldo).push_back(t.cpu);
        c.gruppi = conta(uscita);
        fs::remove(uscita);
      }
    }
  }
}

// The medians of each tool, then this build's time against each other one.
void tabella(const std::vector<Concorrente>& strumenti, bool cache, std::string_view trovati) {
  if (!cache) fmt::print("(the page cache cannot be dropped here: warm figures only)\n\n");
  fmt::print(
      "| tool | warm s | warm CPU s | cold s | cold CPU s | {} |\n"
      "|---|---|---|---|---|---|\n",
      trovati);
  for (const Concorrente& c : strumenti) {
    fmt::print("| {} | {:.3f} | {:.3f} | {} | {} | {} |\n", c.nome, corpus::mediana(c.caldo),
               corpus::mediana(c.cpu_caldo),
               cache ? fmt::format("{:.3f}", corpus::mediana(c.freddo)) : "-",
               cache ? fmt::format("{:.3f}", corpus::mediana(c.cpu_freddo)) : "-", c.gruppi);
  }
  for (const Concorrente& c : strumenti) {
    if (c.nome == strumenti[0].nome) continue;
    fmt::print("\nkivora (this build) / {}: warm {:.2f}x the time ({:.2f}x CPU)", c.nome,
               corpus::mediana(strumenti[0].caldo) / corpus::mediana(c.caldo),
               corpus::mediana(strumenti[0].cpu_caldo) / corpus::mediana(c.cpu_caldo));
    if (cache) {
      fmt::print(", cold {:.2f}x ({:.2f}x CPU)",
                 corpus::mediana(strumenti[0].freddo) / corpus::mediana(c.freddo),
                 corpus::mediana(strumenti[0].cpu_freddo) / corpus::mediana(c.cpu_freddo));
    }
  }
  fmt::print("\n");
}

void foto(const fs::path& radice, std::size_t n, int giri, const std::vector<std::string>& altri) {
  const fs::path cartella = radice / "photos";
  fs::remove_all(cartella);
  const fs::path src = cartella / "src", dest = cartella / "dest";
  corpus::Copie copie(corpus::foto_campione());
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path a = src / fmt::format("Album {:02}", i / 500) / fmt::format("IMG_{:05}.jpg", i);
    const fs::path b =
        dest / fmt::format("{}", 2005 + i % 19) / "07 - July" / fmt::format("IMG_{:05}.jpg", i);
    if (i % 500 == 0) fs::create_directories(a.parent_path());
    if (i < 19) fs::create_directories(b.parent_path());
    copie.scrivi(a, i);
    fs::copy_file(a, b);
    byte += 2 * fs::file_size(a);
  }
  ::sync();
  const fs::path uscita = cartella / "output.txt";
  const std::string io = fs::read_symlink("/proc/self/exe").string();
  std::vector<Concorrente> strumenti{{"kivora (this build)", {io, "--pass", src, dest}}};
  for (const std::string& k : altri) strumenti.push_back({"kivora " + k, {k, "--pass", src, dest}});
  if (installato("jdupes")) strumenti.push_back({"jdupes -r", {"jdupes", "-r", "-q", src, dest}});
  if (installato("rmlint")) {
    strumenti.push_back(
        {"rmlint", {"rmlint", "-T", "df", "-o", "fdupes:" + uscita.string(), src, dest}});
  }
  const bool cache = corpus::svuota_cache();
  gareggia(strumenti, giri, cache,
           fmt::format("cat '{}'/*/* '{}'/*/*/* > /dev/null", src.string(), dest.string()), uscita,
           conta_uscita);
  fmt::print("\n## {} photos against their copies: {} files, {:.0f} MB, {} rounds\n\n", n, 2 * n,
             double(byte) / 1e6, giri);
  tabella(strumenti, cache, "duplicates found");
  fs::remove_all(cartella);
}

// Files reported as repeating an earlier one: a kivora pass prints their
// number, jdupes lists groups, every file of a group but its first a repeat.
std::size_t ripetuti_elencati(const fs::path& uscita) {
  std::ifstream f(uscita);
  std::string riga;
  std::getline(f, riga);
  if (!riga.empty() && std::all_of(riga.begin(), riga.end(), ::isdigit)) return std::stoul(riga);
  f.clear();
  f.seekg(0);
  std::size_t righe = 0;
  while (std::getline(f, riga)) {
    if (!riga.empty() && !riga.starts_with('#')) ++righe;
  }
  return righe - gruppi(uscita);
}

// Bytes that no other file has, of `n` bytes.
std::string casuali(std::mt19937_64& caso, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    const std::uint64_t v = caso();
    std::memcpy(&s[k], &v, 8);
  }
  return s;
}

// One library as a new user brings it: camera JPEGs of sizes of their own,
// one in ten copied once more into another folder; clips of 4-40 MB, one in
// ten copied; photos padded to a size they share with others of different
// content; and pairs, small and multi-MB, that differ only in their last
// bytes. The pass is a first run's: every file looked up, then entered.
struct Misto {
  std::uint64_t byte = 0;
  std::size_t file = 0, attesi = 0;
};

Misto crea_misto(const fs::path& lib, std::size_t n) {
  std::vector<std::string> campioni = corpus::foto_campione(20'000'000);
  corpus::Copie copie(campioni);
  std::mt19937_64 caso(37);
  std::uint64_t byte = 0;
  std::size_t file = 0, attesi = 0;
  auto scrivi = [&](const fs::path& p, std::string_view a, std::string_view b = {}) {
    fs::create_directories(p.parent_path());
    corpus::scrivi(p, a, b);
    byte += a.size() + b.size();
    ++file;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path p =
        lib / "DCIM" / fmt::format("{}CANON", 100 + i / 1000) / fmt::format("IMG_{:05}.JPG", i);
    fs::create_directories(p.parent_path());
    copie.scrivi(p, i);
    byte += fs::file_size(p);
    ++file;
    if (i % 10 == 5) {
      const fs::path q = lib / "Phone backup" / fmt::format("{:04}", 2010 + i % 12) /
                         fmt::format("IMG_{:05}.JPG", i);
      fs::create_directories(q.parent_path());
      fs::copy_file(p, q);
      byte += fs::file_size(q);
      ++file;
      ++attesi;
    }
  }
  // Clips: sizes spread over 4-40 MB, each its own.
  constexpr std::size_t CLIP = 30;
  for (std::size_t i = 0; i < CLIP; ++i) {
    const std::string c = casuali(caso, 4'000'000 + i * 1'230'000 + i);
    scrivi(lib / "Videos" / fmt::format("MVI_{:04}.MOV", i), c);
    if (i % 10 == 3) {
      scrivi(lib / "Videos" / "copied" / fmt::format("MVI_{:04}.MOV", i), c);
      ++attesi;
    }
  }
  // Groups of three photos padded to one size: equal sizes, different content.
  for (std::size_t g = 0; g < 100; ++g) {
    const std::size_t dim = 400'000 + g * 997;
    for (std::size_t k = 0; k < 3; ++k) {
      std::string c = campioni[(g * 3 + k) % campioni.size()];
      c.resize(std::max(dim, c.size()), '\0');
      c.resize(dim);
      c[k] = static_cast<char>(c[k] ^ static_cast<char>(1 + g % 100));
      scrivi(lib / "Edited" / fmt::format("group{:03}_{}.jpg", g, k), c);
    }
  }
  // Pairs that differ only in their last two bytes: 150 photos, 6 clips.
  for (std::size_t i = 0; i < 156; ++i) {
    std::string c = i < 150 ? campioni[i % campioni.size()] + fmt::format("#pair{}#", i)
                            : casuali(caso, 8'000'000 + i * 77);
    scrivi(lib / "Exports" / fmt::format("pair{:03}_a.jpg", i), c);
    c[c.size() - 1] ^= 0x11;
    c[c.size() - 2] ^= 0x22;
    scrivi(lib / "Exports" / fmt::format("pair{:03}_b.jpg", i), c);
  }
  ::sync();
  return {byte, file, attesi};
}

void misto(const fs::path& radice, std::size_t n, int giri, const std::vector<std::string>& altri) {
  const fs::path cartella = radice / "mixed";
  fs::remove_all(cartella);
  const fs::path lib = cartella / "library", vuota = cartella / "empty";
  fs::create_directories(vuota);
  const auto [byte, file, attesi] = crea_misto(lib, n);
  const fs::path uscita = cartella / "output.txt";
  const std::string io = fs::read_symlink("/proc/self/exe").string();
  std::vector<Concorrente> strumenti{{"kivora (this build)", {io, "--pass", lib, vuota}}};
  for (const std::string& k : altri)
    strumenti.push_back({"kivora " + k, {k, "--pass", lib, vuota}});
  if (installato("jdupes")) strumenti.push_back({"jdupes -r", {"jdupes", "-r", "-q", lib}});
  const bool cache = corpus::svuota_cache();
  gareggia(strumenti, giri, cache,
           fmt::format("find '{}' -type f -exec cat {{}} + > /dev/null", lib.string()), uscita,
           ripetuti_elencati);
  fmt::print("\n## Mixed library: {} files, {:.0f} MB, {} repeats, {} rounds\n\n", file,
             double(byte) / 1e6, attesi, giri);
  tabella(strumenti, cache, "repeats found");
  fs::remove_all(cartella);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 4 && std::string_view(argv[1]) == "--pass") return passata(argv[2], argv[3]);
  // The mixed library alone, kept, for a profiler.
  if (argc == 4 && std::string_view(argv[1]) == "--make-mixed") {
    const Misto m = crea_misto(argv[2], std::strtoul(argv[3], nullptr, 10));
    fmt::print("{} files, {} bytes, {} repeats\n", m.file, m.byte, m.attesi);
    return 0;
  }
  int giri = 5;
  std::size_t n = 4000;
  bool altro = false;
  std::optional<std::size_t> mista;
  fs::path cartella = fs::temp_directory_path();
  std::vector<std::string> altri;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool valore = i + 1 < argc;
    if (a == "--rounds" && valore) {
      giri = std::atoi(argv[++i]);
    } else if (a == "--photos" && valore) {
      n = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--kivora" && valore) {
      altri.emplace_back(argv[++i]);
    } else if (a == "--dir" && valore) {
      cartella = argv[++i];
    } else if (a == "--mixed" && valore) {
      mista = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--more") {
      altro = true;
    } else {
      fmt::print(stderr,
                 "usage: bench_contenuti [--rounds R] [--photos N | --mixed N] [--kivora PATH]... "
                 "[--more] [--dir FOLDER]\n       bench_contenuti --pass SOURCE DEST\n");
      return 2;
    }
  }
  const fs::path radice = cartella / "kivora-bench-contenuti";
  fs::create_directories(radice);
  if (mista) {
    misto(radice, *mista, giri, altri);
  } else {
    foto(radice, n, giri, altri);
  }
  if (altro) {
    stessa_dimensione(radice, 50'000);
    milione(radice);
    // Photos of 0.1 to 0.9 MB: about half are read whole by the quick digest.
    confronta(radice, "small photos", 1000, 100'000, 900'000);
    // Larger files, where only two windows of each are read unless they match.
    confronta(radice, "large files", 100, 4'000'000, 6'000'000);
  }
  fs::remove_all(radice);
}
