#include "kivora/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "kivora/errori.hpp"

namespace kivora {

Fd& Fd::operator=(Fd&& altro) noexcept {
  if (this != &altro) {
    if (fd_ >= 0) std::ignore = ::close(fd_);
    fd_ = altro.rilascia();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) std::ignore = ::close(fd_);  // nothing to do if this fails
}

int Fd::rilascia() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::chiudi(const fs::path& nome) {
  const int fd = rilascia();
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fallisci(errno, "cannot write", nome);
}

int leggi_tutto(int fd, std::string& testo, std::size_t massimo) {
  testo.clear();
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(testo.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    testo.append(buffer.data(), static_cast<std::size_t>(n));
    if (testo.size() > massimo) return EFBIG;
  }
}

int scrivi_tutto(int fd, std::string_view dati) {
  while (!dati.empty()) {
    const ssize_t n = ::write(fd, dati.data(), dati.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    dati.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// Reads up to `n` bytes of `fd` at `da`, fewer only at its end; -1 on failure.
ssize_t leggi_pezzo(int fd, unsigned char* buf, std::size_t n, std::uint64_t da) {
  std::size_t letti = 0;
  while (letti < n) {
    const ssize_t r = ::pread(fd, buf + letti, n - letti, static_cast<off_t>(da + letti));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    letti += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(letti);
}

}  // namespace

Confronto confronta_aperti(int a, int b, std::optional<std::uint64_t> fino, unsigned char* buf,
                           std::size_t pezzo) {
  unsigned char* const altro = buf + pezzo;
  for (std::uint64_t da = 0; !fino || da < *fino;) {
    const auto n =
        fino ? static_cast<std::size_t>(std::min<std::uint64_t>(pezzo, *fino - da)) : pezzo;
    const ssize_t la = leggi_pezzo(a, buf, n, da);
    if (la < 0) return Confronto::primo_illeggibile;
    const ssize_t lb = leggi_pezzo(b, altro, n, da);
    if (lb < 0) return Confronto::secondo_illeggibile;
    const auto m = static_cast<std::size_t>(std::min(la, lb));
    if (std::memcmp(buf, altro, m) != 0) return Confronto::diversi;
    if (la != lb) return Confronto::corto;
    if (static_cast<std::size_t>(la) < n) return fino ? Confronto::corto : Confronto::uguali;
    da += n;
  }
  return Confronto::uguali;
}

int errore_apertura(const fs::path& file) {
  // O_NONBLOCK keeps a FIFO from hanging the preview.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd ? 0 : errno;
}

}  // namespace kivora
