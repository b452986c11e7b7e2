#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kivora::prova {

namespace {

fs::path nuova_cartella(const char* prefisso) {
  std::string modello = (fs::temp_directory_path() / (std::string(prefisso) + "XXXXXX")).string();
  if (mkdtemp(modello.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return modello;
}

}  // namespace

CartellaTemp::CartellaTemp() : path_(nuova_cartella("kivora-test-")) {}

CartellaTemp::~CartellaTemp() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back first.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void scrivi(const fs::path& file, std::string_view contenuto) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(contenuto.data(), static_cast<std::streamsize>(contenuto.size()));
  if (!f) throw std::runtime_error("cannot write " + file.string());
}

std::string leggi(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string jpeg_del_2008(const std::string& coda) {
  using namespace std::string_literals;
  auto u16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto u32 = [&](unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  std::string tiff = "II"s + u16(42) + u32(8);
  tiff += u16(1) + u16(34665) + u16(4) + u32(1) + u32(26) + u32(0);   // IFD0 -> Exif IFD
  tiff += u16(1) + u16(36867) + u16(2) + u32(20) + u32(44) + u32(0);  // DateTimeOriginal
  tiff += "2008:10:22 16:29:49"s + '\0';
  const std::string app1 = "Exif\0\0"s + tiff;
  const std::size_t n = app1.size() + 2;
  return "\xFF\xD8\xFF\xE1"s + char(n >> 8) + char(n & 0xFF) + app1 + "\xFF\xD9"s + coda;
}

void imposta_data(const fs::path& file, int anno, int mese, int giorno, int ora, int minuto,
                  int secondo) {
  std::tm tm{};
  tm.tm_year = anno - 1900;
  tm.tm_mon = mese - 1;
  tm.tm_mday = giorno;
  tm.tm_hour = ora;
  tm.tm_min = minuto;
  tm.tm_sec = secondo;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const timespec tempi[2] = {{t, 0}, {t, 0}};
  if (utimensat(AT_FDCWD, file.c_str(), tempi, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat");
  }
}

std::vector<std::string> elenco(const fs::path& cartella) {
  std::vector<std::string> r;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cartella, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) r.push_back(fs::relative(it->path(), cartella).string());
  }
  std::sort(r.begin(), r.end());
  return r;
}

Esecuzione esegui(const fs::path& programma, const std::vector<std::string>& argomenti) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    std::string nome = programma.string();
    argv.push_back(nome.data());
    std::vector<std::string> copia = argomenti;
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(nome.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Esecuzione e;
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  int aperti = 2;
  char buf[65536];
  while (aperti > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --aperti;
      } else {
        (i == 0 ? e.out : e.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int stato = 0;
  waitpid(pid, &stato, 0);
  e.stato = WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
  return e;
}

fs::path motore() { return fs::path(KIVORA_BIN_DIR) / "kivora-engine"; }

nlohmann::json riepilogo(const std::string& out) {
  const auto inizio = out.find("{\n");
  if (inizio == std::string::npos) return nullptr;
  return nlohmann::json::parse(out.substr(inizio));
}

std::optional<DiscoTemp> DiscoTemp::monta(std::uint64_t byte) {
  const fs::path p = nuova_cartella("kivora-disk-");
  const std::string opzioni = "size=" + std::to_string(byte);
  if (mount("tmpfs", p.c_str(), "tmpfs", 0, opzioni.c_str()) != 0) {
    std::error_code ec;
    fs::remove(p, ec);
    return std::nullopt;
  }
  return DiscoTemp(p);
}

DiscoTemp::DiscoTemp(DiscoTemp&& altro) noexcept : path_(std::move(altro.path_)) {
  altro.path_.clear();
}

DiscoTemp::~DiscoTemp() {
  if (path_.empty()) return;
  std::ignore = umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace kivora::prova
