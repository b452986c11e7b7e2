#include "kivora/piattaforma.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

int scarica(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int attendi_scrittura(int fd) {
  // Waiting before and after the write, with the write in between, makes it
  // a write of every dirty page, and the waits report this file's errors.
  constexpr unsigned TUTTO =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, 0, 0, TUTTO) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// Linux 5.8 is the first whose syncfs reports write errors.
bool syncfs_riferisce_errori() {
  static const bool si = [] {
    utsname u{};
    if (uname(&u) != 0) return false;
    int maggiore = 0;
    int minore = 0;
    if (std::sscanf(u.release, "%d.%d", &maggiore, &minore) != 2) return false;
    return maggiore > 5 || (maggiore == 5 && minore >= 8);
  }();
  return si;
}

}  // namespace

bool basta_syncfs(int fd) {
  struct statfs sf;
  if (fd < 0 || fstatfs(fd, &sf) != 0 || !syncfs_riferisce_errori()) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

int blocca_senza_attesa(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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
