#include "kivora/blocco.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kivora {

void BloccoDestinazione::prendi(const fs::path& destinazione) {
  if (fd_) return;
  // flock rather than fcntl: its lock belongs to the open folder, not to the
  // process, so a window that somehow started a second worker is refused too.
  Fd fd(::open(destinazione.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw DestinazioneOccupata();
    return;  // ENOLCK, EOPNOTSUPP...: this file system cannot lock; go on without
  }
  fd_ = std::move(fd);
}

}  // namespace kivora
