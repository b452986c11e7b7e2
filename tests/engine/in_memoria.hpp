// What of a file the system holds in memory, for the tests and benchmarks
// that check a reader brings in only the bytes it needs. Header-only and free
// of test frameworks.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kivora::prova {

// How many bytes of `file` the system holds in memory.
inline std::uint64_t in_memoria(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  const auto n = static_cast<std::size_t>(st.st_size);
  void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return 0;
  const auto pagina = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((n + pagina - 1) / pagina);
  std::uint64_t r = 0;
  if (::mincore(m, n, v.data()) == 0) {
    for (unsigned char c : v) r += (c & 1) ? pagina : 0;
  }
  ::munmap(m, n);
  return r;
}

// Drops `file` from memory; its data is flushed to the disk first.
inline void togli_dalla_memoria(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace kivora::prova
