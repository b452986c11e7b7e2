// A destination on a network share, served on loopback only and mounted twice
// to stand for two computers: an sshd started here on 127.0.0.1 with keys
// made for the test, mounted with sshfs, and an smbd with a private
// configuration and a user of its own, mounted with smbnetfs. Every case runs
// on both, and the lock file is the one thing every client must see.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivora/blocco.hpp"
#include "kivora/comune.hpp"
#include "kivora/nomi_disco.hpp"
#include "support.hpp"

extern char** environ;

namespace kivora {
namespace {

namespace fs = std::filesystem;
using prova::CartellaTemp;
using prova::elenco;
using prova::esegui;
using prova::leggi;
using prova::motore;
using prova::riepilogo;
using prova::scrivi;

bool contiene(const std::string& testo, const std::string& parte) {
  return testo.find(parte) != std::string::npos;
}

// A program run in the background, its output to `log`, with `ambiente`
// ("NAME=value") set over the test's own environment; stopped by its process
// id and reaped on destruction.
class Figlio {
 public:
  Figlio(const std::vector<std::string>& argomenti, const fs::path& log,
         const std::vector<std::string>& ambiente = {}) {
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    posix_spawn_file_actions_addopen(&azioni, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&azioni, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& a : ambiente) envp.push_back(const_cast<char*>(a.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      bool sovrascritta = false;
      for (const std::string& a : ambiente)
        sovrascritta |= v.starts_with(std::string_view(a).substr(0, a.find('=') + 1));
      if (!sovrascritta) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &azioni, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&azioni);
  }
  Figlio(const Figlio&) = delete;
  Figlio& operator=(const Figlio&) = delete;
  ~Figlio() { ferma(); }

  bool vivo() {
    if (pid_ <= 0) return false;
    int stato = 0;
    if (::waitpid(pid_, &stato, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void segnala(int segnale) {
    if (pid_ > 0) ::kill(pid_, segnale);
  }

  // Waits for the end; its exit status, or 128+signal.
  int attendi() {
    if (pid_ <= 0) return -1;
    int stato = 0;
    ::waitpid(pid_, &stato, 0);
    pid_ = -1;
    return WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
  }

  void ferma() {
    if (!vivo()) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped one, so that it sees the SIGTERM
    for (int i = 0; i < 100 && vivo(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (vivo()) ::kill(pid_, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

int porta_libera() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int porta = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    porta = ntohs(a.sin_port);
  }
  ::close(s);
  return porta;
}

bool risponde(int porta) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(porta));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool montata(const fs::path& cartella) {
  struct stat qui, sopra;
  return ::stat(cartella.c_str(), &qui) == 0 &&
         ::stat(cartella.parent_path().c_str(), &sopra) == 0 && qui.st_dev != sopra.st_dev;
}

template <typename F>
bool aspetta(F&& condizione) {
  for (int i = 0; i < 250; ++i) {
    if (condizione()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// How a share is served and mounted.
enum class Servizio { sshfs, smb };

std::string nome_servizio(Servizio s) { return s == Servizio::sshfs ? "sshfs" : "smb"; }

// A folder served on loopback by a private sshd or smbd, and its FUSE mounts.
// Every mount is undone and every process stopped on destruction, however the
// test ended.
class Condivisione {
 public:
  // The share, or nothing with why it cannot be made here in `perche`.
  static std::unique_ptr<Condivisione> avvia(Servizio servizio, std::string& perche) {
    const std::vector<const char*> programmi =
        servizio == Servizio::sshfs
            ? std::vector<const char*>{"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen"}
            : std::vector<const char*>{"/usr/sbin/smbd", "/usr/bin/smbpasswd", "/usr/bin/smbnetfs"};
    for (const char* p : programmi) {
      if (::access(p, X_OK) != 0) {
        perche = std::string(p) + " is missing (packages " +
                 (servizio == Servizio::sshfs ? "openssh-server, sshfs" : "samba, smbnetfs") + ")";
        return nullptr;
      }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      perche = "FUSE is not available here (/dev/fuse)";
      return nullptr;
    }
    auto c = std::unique_ptr<Condivisione>(new Condivisione(servizio));
    if (!(servizio == Servizio::sshfs ? c->parti_ssh(perche) : c->parti_smb(perche)))
      return nullptr;
    return c;
  }

  Condivisione(const Condivisione&) = delete;
  Condivisione& operator=(const Condivisione&) = delete;

  ~Condivisione() {
    for (auto& [cartella, cliente] : montaggi_) {
      if (montata(cartella)) {
        std::ignore = esegui("/usr/bin/fusermount3", {"-u", "-z", cartella.string()});
      }
      if (montata(cartella)) std::ignore = ::umount2(cartella.c_str(), MNT_DETACH);
      cliente->ferma();
    }
    montaggi_.clear();
    if (server_) server_->ferma();
  }

  // The served folder, as the server itself sees it.
  const fs::path& servita() const { return servita_; }

  // A new mount of the served folder: the folder that shows it; empty when it
  // could not be made.
  fs::path monta() {
    const std::string n = std::to_string(montaggi_.size());
    const fs::path cartella = t_ / ("m" + n);
    fs::create_directories(cartella);
    std::unique_ptr<Figlio> cliente;
    fs::path vista = cartella;
    if (servizio_ == Servizio::sshfs) {
      cliente = std::make_unique<Figlio>(
          std::vector<std::string>{
              "/usr/bin/sshfs", "-f", "-o",
              "IdentityFile=" + (t_ / "client").string() +
                  ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,"
                  "LogLevel=ERROR,port=" +
                  std::to_string(porta_),
              "root@127.0.0.1:" + servita_.string(), cartella.string()},
          t_ / "sshfs.log");
    } else {
      // smbnetfs shows every server as a folder and every share under it;
      // a port given with the server's name reaches our smbd.
      vista = cartella / ("127.0.0.1:" + std::to_string(porta_)) / "foto";
      cliente = std::make_unique<Figlio>(
          std::vector<std::string>{"/usr/bin/smbnetfs", cartella.string(), "-f", "-o",
                                   "config=" + (t_ / "casa/.smb/smbnetfs.conf").string() +
                                       ",log_file=" + (t_ / ("smbnetfs" + n + ".log")).string()},
          t_ / "smbnetfs.log", std::vector<std::string>{"HOME=" + (t_ / "casa").string()});
    }
    Figlio* f = cliente.get();
    montaggi_.emplace_back(cartella, std::move(cliente));
    if (!aspetta([&] { return montata(cartella) || !f->vivo(); }) || !montata(cartella)) return {};
    std::error_code ec;
    if (!aspetta([&] { return fs::is_directory(vista, ec) || !f->vivo(); }) ||
        !fs::is_directory(vista, ec)) {
      return {};
    }
    return vista;
  }

  // Whether a file read through a fresh mount gives its list of extended
  // attributes, as every copy that keeps them asks; a client may lose its
  // connection over it instead.
  bool attributi_leggibili() {
    const fs::path vista = monta();
    if (vista.empty()) return false;
    scrivi(servita_ / ".sonda", "x");
    const bool ok = ::listxattr((vista / ".sonda").c_str(), nullptr, 0) >= 0 || errno == ENOTSUP;
    fs::remove(servita_ / ".sonda");
    return ok;
  }

  std::string log() const {
    std::string testo;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(t_.path(), ec)) {
      if (e.path().extension() == ".log") testo += leggi(e.path());
    }
    return testo;
  }

 private:
  explicit Condivisione(Servizio servizio) : servizio_(servizio) {}

  bool parti_ssh(std::string& perche) {
    servita_ = t_ / "servita";
    fs::create_directories(servita_);
    for (const char* k : {"host", "client"}) {
      const auto r =
          esegui("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (t_ / k).string()});
      if (r.stato != 0) {
        perche = "ssh-keygen failed: " + r.err;
        return false;
      }
    }
    fs::copy_file(t_ / "client.pub", t_ / "authorized_keys");
    porta_ = porta_libera();
    scrivi(t_ / "sshd_config",
           "Port " + std::to_string(porta_) + "\nListenAddress 127.0.0.1\nHostKey " +
               (t_ / "host").string() + "\nAuthorizedKeysFile " +
               (t_ / "authorized_keys").string() +
               "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
               "Subsystem sftp internal-sftp\n");
    // The privilege separation folder sshd insists on.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    server_.emplace(
        std::vector<std::string>{"/usr/sbin/sshd", "-f", (t_ / "sshd_config").string(), "-D", "-e"},
        t_ / "sshd.log");
    return aspetta_server(perche);
  }

  // An smbd of our own: its configuration, databases and sockets all in the
  // temporary folder, listening on loopback only, serving one share to a
  // password kept in its own database (root of this machine, mapped to no
  // other account).
  bool parti_smb(std::string& perche) {
    servita_ = t_ / "servita";
    fs::create_directories(servita_);
    porta_ = porta_libera();
    std::string conf = "[global]\n  interfaces = lo\n  bind interfaces only = yes\n  smb ports = " +
                       std::to_string(porta_) + "\n";
    for (const char* d : {"private dir", "lock directory", "state directory", "cache directory",
                          "pid directory", "ncalrpc dir"}) {
      const fs::path dove =
          t_ / "smb" / std::string_view(d).substr(0, std::string_view(d).find(' '));
      fs::create_directories(dove);
      conf += std::string("  ") + d + " = " + dove.string() + "\n";
    }
    conf += "  log file = " + (t_ / "smbd.log").string() +
            "\n  server role = standalone server\n  disable netbios = yes\n"
            "  passdb backend = tdbsam\n  map to guest = never\n  load printers = no\n"
            "  printcap name = /dev/null\n  disable spoolss = yes\n"
            "  server min protocol = SMB2\n  rpc start on demand helpers = no\n[foto]\n  path = " +
            servita_.string() + "\n  read only = no\n  valid users = root\n  force user = root\n";
    const fs::path smb_conf = t_ / "smb/smb.conf";
    scrivi(smb_conf, conf);
    const auto r = esegui(
        "/bin/sh",
        {"-c", "printf 'prova\\nprova\\n' | smbpasswd -c \"$0\" -s -a root", smb_conf.string()});
    if (r.stato != 0) {
      perche = "smbpasswd failed: " + r.out + r.err;
      return false;
    }
    // smbnetfs reads its settings from a HOME of its own, and refuses a
    // password in a file others may read.
    const fs::path casa = t_ / "casa/.smb";
    fs::create_directories(casa);
    scrivi(casa / "smb.conf", "[global]\n  client min protocol = SMB2\n");
    scrivi(casa / "smbnetfs.conf",
           "smb_query_browsers \"false\"\nuse_libsecret \"false\"\nauth \"root\" \"prova\"\n");
    fs::permissions(casa / "smbnetfs.conf", fs::perms::owner_read | fs::perms::owner_write);
    server_.emplace(std::vector<std::string>{"/usr/sbin/smbd", "-s", smb_conf.string(), "-F",
                                             "--debug-stdout", "-d", "1"},
                    t_ / "smbd.out.log");
    return aspetta_server(perche);
  }

  bool aspetta_server(std::string& perche) {
    if (!aspetta([&] { return risponde(porta_) || !server_->vivo(); }) || !server_->vivo()) {
      perche = "the server did not start on loopback: " + log();
      return false;
    }
    return true;
  }

  Servizio servizio_;
  CartellaTemp t_;  // first made, last removed: after every mount is undone
  fs::path servita_;
  int porta_ = -1;
  std::optional<Figlio> server_;
  std::vector<std::pair<fs::path, std::unique_ptr<Figlio>>> montaggi_;
};

// Each case runs on every way of serving a share.
class SuCondivisione : public ::testing::TestWithParam<Servizio> {};

#define AVVIA_CONDIVISIONE(nome)                              \
  std::string perche_##nome;                                  \
  auto nome = Condivisione::avvia(GetParam(), perche_##nome); \
  if (!nome) GTEST_SKIP() << "no share on loopback here: " << perche_##nome;

#define MONTA(cartella, condivisione)                \
  const fs::path cartella = (condivisione)->monta(); \
  if (cartella.empty())                              \
    GTEST_SKIP() << "the share cannot be mounted here: " << (condivisione)->log();

// Three small photos with their dates in their names, in `cartella`.
std::vector<std::pair<std::string, std::string>> foto(const fs::path& cartella) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"IMG_20230415.jpg", std::string(70'000, 'a')},
      {"IMG_20230416.jpg", std::string(90'000, 'b')},
      {"IMG_20220101.jpg", "c"},
  };
  for (const auto& [nome, dati] : f) scrivi(cartella / nome, dati);
  return f;
}

const std::string RIFIUTO = "Error: another KIVORA run is using this destination\n";
const std::string BLOCCO(FILE_BLOCCO);

// Copy onto the share, move onto it and back out of it, and undo: every file
// lands whole, and the lock file is gone once each run ends.
TEST_P(SuCondivisione, CopiaSpostaEAnnullaSullaCondivisione) {
  AVVIA_CONDIVISIONE(c);
  MONTA(m, c);
  CartellaTemp t;

  const auto f = foto(t / "s");
  auto r = esegui(motore(),
                  {"--source", (t / "s").string(), "--dest", (m / "copia").string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.err;
  auto posati = elenco(c->servita() / "copia");
  EXPECT_EQ(posati.size(), f.size() + 2) << ::testing::PrintToString(posati);  // log, report
  EXPECT_TRUE(fs::exists(c->servita() / "copia" / FILE_REGISTRO));
  EXPECT_FALSE(fs::exists(c->servita() / "copia" / BLOCCO));
  for (const auto& [nome, dati] : f) EXPECT_EQ(leggi(t / "s" / nome), dati);

  // Moved onto the share and back with an undo.
  const auto g = foto(t / "s2");
  r = esegui(motore(), {"--source", (t / "s2").string(), "--dest", (m / "sposta").string(),
                        "--no-place", "--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(elenco(t / "s2"), std::vector<std::string>{});
  EXPECT_EQ(elenco(c->servita() / "sposta").size(), g.size() + 2)
      << ::testing::PrintToString(elenco(c->servita() / "sposta"));
  if (!c->attributi_leggibili()) {
    GTEST_SKIP() << "this share's client fails on listing a file's extended attributes, so no "
                    "file can be taken back from it";
  }
  r = esegui(motore(), {"--dest", (m / "sposta").string(), "--undo"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_TRUE(contiene(r.out, "put back / failed: (3, 0)")) << r.out << r.err;
  for (const auto& [nome, dati] : g) EXPECT_EQ(leggi(t / "s2" / nome), dati) << nome;
  EXPECT_EQ(elenco(c->servita() / "sposta"),
            (std::vector<std::string>{std::string(FILE_REGISTRO), std::string(FILE_RESOCONTO)}));

  // Moved from the share to a local folder, and back onto it.
  const auto h = foto(c->servita() / "album");
  r = esegui(motore(), {"--source", (m / "album").string(), "--dest", (t / "locale").string(),
                        "--no-place", "--move"});
  ASSERT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(elenco(c->servita() / "album"), std::vector<std::string>{});
  EXPECT_EQ(elenco(t / "locale").size(), h.size() + 2);
  r = esegui(motore(), {"--dest", (t / "locale").string(), "--undo"});
  ASSERT_EQ(r.stato, 0) << r.err;
  for (const auto& [nome, dati] : h) EXPECT_EQ(leggi(c->servita() / "album" / nome), dati) << nome;
}

// Two mounts of one share stand for two computers: the advisory lock of one
// is not seen by the other, the lock file is. While a run holds the
// destination through one mount, a run and an undo through the other are
// refused and touch nothing, its half-written file included; once it is let
// go, the other mount's run works and clears that leftover.
TEST_P(SuCondivisione, DueMontaggiUnaCorsa) {
  AVVIA_CONDIVISIONE(c);
  MONTA(m1, c);
  MONTA(m2, c);
  CartellaTemp t;
  foto(t / "s");
  const auto prima = esegui(motore(), {"--source", (t / "s").string(), "--dest",
                                       (m1 / "out").string(), "--no-place", "--move"});
  ASSERT_EQ(prima.stato, 0) << prima.err;
  foto(t / "altre");
  const fs::path parziale = c->servita() / "out/IMG_20230415_1.jpg.kivora-part";
  {
    BloccoDestinazione tenuto;
    tenuto.prendi(m1 / "out");
    ASSERT_TRUE(tenuto.preso());
    scrivi(parziale, "being written");
    const auto elencati = elenco(c->servita() / "out");
    const std::string log = leggi(c->servita() / "out" / FILE_REGISTRO);

    const auto seconda = esegui(motore(), {"--source", (t / "altre").string(), "--dest",
                                           (m2 / "out").string(), "--no-place"});
    EXPECT_EQ(seconda.stato, 1);
    EXPECT_EQ(seconda.err, RIFIUTO);
    const auto annulla = esegui(motore(), {"--dest", (m2 / "out").string(), "--undo"});
    EXPECT_EQ(annulla.stato, 1);
    EXPECT_EQ(annulla.err, RIFIUTO);
    EXPECT_EQ(elenco(c->servita() / "out"), elencati);
    EXPECT_EQ(leggi(c->servita() / "out" / FILE_REGISTRO), log);
    EXPECT_EQ(leggi(parziale), "being written");
  }
  EXPECT_FALSE(fs::exists(c->servita() / "out" / BLOCCO));
  const auto dopo = esegui(motore(), {"--source", (t / "altre").string(), "--dest",
                                      (m2 / "out").string(), "--no-place"});
  EXPECT_EQ(dopo.stato, 0) << dopo.err;
  EXPECT_FALSE(fs::exists(parziale)) << dopo.out << dopo.err;
  EXPECT_FALSE(fs::exists(c->servita() / "out" / BLOCCO));
}

// Some share clients answer that any name above the shares exists, as a
// folder: one named like the lock file is no lock, and the leftovers of a
// run below it are still cleared.
TEST(Condivisione, CartellaColNomeDelBloccoNonEUnBlocco) {
  CartellaTemp t;
  fs::create_directories(t / "nas" / BLOCCO);
  foto(t / "s");
  const fs::path parziale = t / "nas/out/IMG_20230415_1.jpg.kivora-part";
  scrivi(parziale, "left over");
  const auto r = esegui(
      motore(), {"--source", (t / "s").string(), "--dest", (t / "nas/out").string(), "--no-place"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_FALSE(fs::exists(parziale));
}

// A share that tells no size has room unknown, not none: a note, and --strict
// goes on.
TEST_P(SuCondivisione, SpazioIgnotoNonEMancante) {
  AVVIA_CONDIVISIONE(c);
  MONTA(m, c);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(m.c_str(), &sv), 0);
  if (sv.f_blocks != 0) GTEST_SKIP() << "this share reports its size";
  CartellaTemp t;
  foto(t / "s");
  const auto a = esegui(motore(), {"--source", (t / "s").string(), "--dest", (m / "out").string(),
                                   "--no-place", "--preview", "--strict"});
  EXPECT_EQ(a.stato, 0) << a.err;
  EXPECT_TRUE(contiene(a.err, "Note: Free space unknown: ")) << a.err;
  EXPECT_FALSE(contiene(a.err, "Warning")) << a.err;
  const auto r = esegui(motore(), {"--source", (t / "s").string(), "--dest", (m / "out").string(),
                                   "--no-place", "--strict"});
  EXPECT_EQ(r.stato, 0) << r.err;
  EXPECT_EQ(riepilogo(r.out)["conta"]["ok"], 3);
}

// True once a partial file of a copy (not the probe of how the disk
// compares names) stands under `cartella`.
bool con_parziale(const fs::path& cartella) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cartella, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    if (nome.ends_with(SUFFISSO_PARZIALE) && !nome.starts_with(PREFISSO_SONDA)) return true;
  }
  return false;
}

// Two real runs through two mounts: the second is refused while the first
// is copying, its partial files stay, and the first places every file.
TEST_P(SuCondivisione, DueCorseDaDueMontaggi) {
  AVVIA_CONDIVISIONE(c);
  MONTA(m1, c);
  MONTA(m2, c);
  CartellaTemp t;
  // A large first file keeps a copy under way long enough to be caught.
  scrivi(t / "s/IMG_20230101.jpg", std::string(std::size_t{96} << 20, 'x'));
  const auto f = foto(t / "s");
  foto(t / "altre");
  const fs::path out = c->servita() / "out";
  Figlio prima({motore().string(), "--source", (t / "s").string(), "--dest", (m1 / "out").string(),
                "--no-place"},
               t / "prima.log");
  ASSERT_TRUE(aspetta([&] { return con_parziale(out) || !prima.vivo(); }));
  prima.segnala(SIGSTOP);
  ASSERT_TRUE(con_parziale(out)) << "the first run ended before it could be caught";
  ASSERT_TRUE(fs::exists(out / BLOCCO));

  const auto seconda = esegui(motore(), {"--source", (t / "altre").string(), "--dest",
                                         (m2 / "out").string(), "--no-place"});
  EXPECT_EQ(seconda.stato, 1);
  EXPECT_EQ(seconda.err, RIFIUTO);
  // Whether the partial file still shows here is no test: the share's client
  // is not stopped with the run and may still carry out a rename the run
  // asked for. That the first run places every file below says that the
  // second removed none of its partial files.

  prima.segnala(SIGCONT);
  EXPECT_EQ(prima.attendi(), 0) << leggi(t / "prima.log");
  EXPECT_EQ(elenco(out).size(), f.size() + 3) << ::testing::PrintToString(elenco(out));
  EXPECT_FALSE(con_parziale(out));
  EXPECT_FALSE(fs::exists(out / BLOCCO));
}

// Writes a lock file in `cartella` (as the server sees it) naming `host` and
// `pid`, last touched `eta` seconds ago.
void lascia_blocco(const fs::path& cartella, const std::string& host, long pid, int eta) {
  const fs::path f = cartella / FILE_BLOCCO;
  // Without a host, the empty file of a run killed while it made it.
  scrivi(f, host.empty() ? std::string()
                         : "KIVORA destination lock\nhost=" + host +
                               "\npid=" + std::to_string(pid) + "\nstart=2026-01-02T03:04:05Z\n");
  const timespec t[2] = {{std::time(nullptr) - eta, 0}, {std::time(nullptr) - eta, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
}

std::string questo_host() {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

// The id of a process that has just ended.
long pid_finito() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// A lock file left behind: taken over, with a note, when its process on this
// host is gone or nobody touched it for long; refused while it may be live. A
// preview takes no lock and leaves the file as it is; the file is never counted
// as one the destination holds.
void blocchi_lasciati(const fs::path& vista, const fs::path& servita) {
  CartellaTemp t;
  foto(t / "s");
  struct Caso {
    const char* nome;
    std::string host;
    long pid;
    int eta;
    bool ripreso;
    std::string perche;
  } casi[] = {
      {"process gone on this host", questo_host(), pid_finito(), 0, true, "is gone"},
      {"untouched for an hour elsewhere", "nas-elsewhere", 1, 3600, true,
       "last refreshed 60 minutes ago"},
      {"live on another computer", "nas-elsewhere", 1, 5, false, ""},
      {"live on this host", questo_host(), ::getpid(), 5, false, ""},
      {"left empty by a run killed while making it", "", 0, 0, true, "names no run"},
  };
  int n = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::string dove = "d" + std::to_string(n++);
    fs::create_directories(servita / dove);
    lascia_blocco(servita / dove, c.host, c.pid, c.eta);
    const std::string testo = leggi(servita / dove / FILE_BLOCCO);
    const std::vector<std::string> argomenti = {"--source", (t / "s").string(), "--dest",
                                                (vista / dove).string(), "--no-place"};

    auto anteprima = argomenti;
    anteprima.push_back("--preview");
    const auto a = esegui(motore(), anteprima);
    EXPECT_EQ(a.stato, 0) << a.err;
    EXPECT_EQ(riepilogo(a.out)["conta"].value("gia_presenti", 0), 0);
    EXPECT_EQ(leggi(servita / dove / FILE_BLOCCO), testo);

    const auto r = esegui(motore(), argomenti);
    if (c.ripreso) {
      EXPECT_EQ(r.stato, 0) << r.err;
      EXPECT_TRUE(contiene(r.err, "Note: KIVORA took over the lock of ")) << r.err;
      EXPECT_TRUE(contiene(r.err, c.perche)) << r.err;
      EXPECT_EQ(elenco(servita / dove).size(), 5u)
          << ::testing::PrintToString(elenco(servita / dove));
      EXPECT_FALSE(fs::exists(servita / dove / FILE_BLOCCO));
    } else {
      EXPECT_EQ(r.stato, 1);
      EXPECT_EQ(r.err, RIFIUTO);
      EXPECT_EQ(elenco(servita / dove), std::vector<std::string>{BLOCCO});
      EXPECT_EQ(leggi(servita / dove / FILE_BLOCCO), testo);
    }
  }
}

TEST(Condivisione, BloccoLasciatoSuDiscoLocale) {
  CartellaTemp d;
  blocchi_lasciati(d.path(), d.path());
}

TEST_P(SuCondivisione, BloccoLasciatoSullaCondivisione) {
  AVVIA_CONDIVISIONE(c);
  MONTA(m, c);
  blocchi_lasciati(m, c->servita());
}

INSTANTIATE_TEST_SUITE_P(Servizi, SuCondivisione, ::testing::Values(Servizio::sshfs, Servizio::smb),
                         [](const auto& i) { return nome_servizio(i.param); });

}  // namespace
}  // namespace kivora
