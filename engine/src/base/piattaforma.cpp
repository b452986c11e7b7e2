#include "kivora/piattaforma.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <tuple>

namespace kivora::piattaforma {

int rinomina_esclusiva(const fs::path& da, const fs::path& a) {
  if (renameat2(AT_FDCWD, da.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

Fd file_senza_nome(const fs::path& cartella, unsigned modo) {
  // Without O_EXCL, so that it can be linked later.
  return Fd(::open(cartella.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, modo));
}

int collega_senza_nome(int fd, const fs::path& nome) {
  const std::string proprio = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proprio.c_str(), AT_FDCWD, nome.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

void avvia_scrittura(int fd) noexcept {
  std::ignore = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::optional<std::uint64_t> spazio_libero(int fd) {
  struct statvfs sv;
  if (::fstatvfs(fd, &sv) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

Fd file_in_memoria(const char* nome) { return Fd(::memfd_create(nome, MFD_CLOEXEC)); }

std::optional<std::tm> ora_locale(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<fs::path> percorso_eseguibile() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace kivora::piattaforma
