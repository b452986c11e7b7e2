// Open files by descriptor: their owner, and reading, writing and comparing
// them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kivora/comune.hpp"

namespace kivora {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& altro) noexcept : fd_(altro.rilascia()) {}
  Fd& operator=(Fd&& altro) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int rilascia() noexcept;
  // Closes now, reporting a failed close (a delayed write error on some file
  // systems) as std::system_error mentioning `nome`.
  void chiudi(const fs::path& nome);

 private:
  int fd_ = -1;
};

// A regular file its opener holds open for reading at its start, with the size
// its fstat gave: handed to a reader so that it reads the file without opening
// or examining it again. The descriptor stays the opener's.
struct FileAperto {
  int fd = -1;
  std::uint64_t dimensione = 0;
};

// Reads the whole of `fd` from its start (by offset, so the file's position
// is neither used nor moved) into `testo`. The errno on failure, EFBIG once
// more than `massimo` bytes were read, else 0.
int leggi_tutto(int fd, std::string& testo,
                std::size_t massimo = std::numeric_limits<std::size_t>::max());

// Writes all of `dati` at `fd`'s position; the errno of the failure (EIO for
// a write that makes no progress), or 0.
int scrivi_tutto(int fd, std::string_view dati);

// How two open files compare over the bytes looked at.
enum class Confronto {
  uguali,               // the same bytes, up to `fino` or to the end of both
  diversi,              // a byte differs
  corto,                // one ends where the other goes on, or both before `fino`
  primo_illeggibile,    // the first could not be read
  secondo_illeggibile,  // the second could not be read
};

// Compares the first `fino` bytes of the open files `a` and `b` (all of them,
// to their ends, without `fino`), reading both by offset, a piece of
// `pezzo` bytes of each at a time into `buf` (2 * `pezzo` bytes), and stops at
// the first piece that tells them apart. Neither file's position moves.
Confronto confronta_aperti(int a, int b, std::optional<std::uint64_t> fino, unsigned char* buf,
                           std::size_t pezzo);

// 0 when `file` opens for reading, else the errno. Reads nothing: the test
// the run's first read would fail, made without holding up on a FIFO.
int errore_apertura(const fs::path& file);

}  // namespace kivora
