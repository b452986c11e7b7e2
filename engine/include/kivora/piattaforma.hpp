// The calls to the operating system that neither ISO C++ nor std::filesystem
// offer, in one place, so that a port to another system changes this unit
// and not the engine. Paths cross it as std::filesystem::path.
//
// For each function: what it does today on Linux (POSIX and Linux calls),
// then the calls a port would use on Windows and on macOS. Where a system has
// no such call, the function answers as documented and the caller takes its
// slower way, as it already does on Linux file systems that lack the call.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "kivora/comune.hpp"
#include "kivora/fd.hpp"

namespace kivora::piattaforma {

// Renames `da` to `a` in one step, never replacing what stands at `a`: 0, or
// the errno (EEXIST when something stands there; EINVAL, ENOSYS or
// EOPNOTSUPP when the file system cannot do it, and the caller falls back).
//   Linux:   renameat2(AT_FDCWD, da, AT_FDCWD, a, RENAME_NOREPLACE).
//   Windows: MoveFileExW(da, a, 0), without MOVEFILE_REPLACE_EXISTING.
//   macOS:   renamex_np(da, a, RENAME_EXCL).
int rinomina_esclusiva(const fs::path& da, const fs::path& a);

// A new file without a name in the folder `cartella`, open for writing, with
// permission bits `modo`, that `collega_senza_nome` can give a name later; an
// empty Fd (errno set) where the file system or the system has none.
//   Linux:   open(cartella, O_TMPFILE | O_WRONLY | O_CLOEXEC, modo).
//   Windows: none that can be named later: answer EOPNOTSUPP (named partial
//            files are used, as on Linux file systems without O_TMPFILE).
//   macOS:   none: answer EOPNOTSUPP.
Fd file_senza_nome(const fs::path& cartella, unsigned modo);

// Gives the open file `fd`, made by `file_senza_nome`, the name `nome`,
// never replacing a file: 0, or the errno.
//   Linux:   linkat(AT_FDCWD, "/proc/self/fd/N", AT_FDCWD, nome,
//            AT_SYMLINK_FOLLOW) (linking the descriptor itself with
//            AT_EMPTY_PATH needs a privilege).
//   Windows, macOS: never reached (see `file_senza_nome`).
int collega_senza_nome(int fd, const fs::path& nome);

// Asks the system to start writing `fd`'s data to its disk now, without
// waiting and without reporting errors (the flush that follows reports
// them). Never fails.
//   Linux:   sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE).
//   Windows: nothing (FlushFileBuffers, later, writes and waits).
//   macOS:   nothing (fcntl(F_FULLFSYNC), later, writes and waits).
void avvia_scrittura(int fd) noexcept;

// Flushes the open file `fd`'s data and metadata through the disk's own
// cache: 0, or the errno (for a folder, EINVAL where its file system cannot
// flush one).
//   Linux:   fsync.
//   Windows: FlushFileBuffers (a folder: its handle opened with
//            FILE_FLAG_BACKUP_SEMANTICS, or nothing, as NTFS journals names).
//   macOS:   fcntl(F_FULLFSYNC), since fsync there leaves the disk's cache.
int scarica(int fd);

// Writes every dirty page of the open file `fd` and waits for it, reporting
// this file's write errors since the last wait, without flushing its
// metadata or the disk's cache: 0, or the errno.
//   Linux:   sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE |
//            SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER).
//   Windows: FlushFileBuffers (no lighter wait exists).
//   macOS:   fsync (without F_FULLFSYNC).
int attendi_scrittura(int fd);

// True when one flush of the whole file system holding the open file `fd`
// (syncfs) makes every file written so far durable, data and metadata,
// through the disk's cache, and reports the file system's write errors.
//   Linux:   fstatfs's f_type is ext2/3/4, XFS, Btrfs or tmpfs, and uname
//            says Linux 5.8 or later (the first whose syncfs reports errors).
//   Windows: false (flushing a volume needs a privilege).
//   macOS:   false (each file needs its own F_FULLFSYNC).
bool basta_syncfs(int fd);

// Takes the exclusive advisory lock on the open file or folder `fd` without
// waiting: 0, EWOULDBLOCK when another open file holds it, else the errno.
// The system drops it when the last descriptor of that open file closes.
//   Linux:   flock(fd, LOCK_EX | LOCK_NB), retried on EINTR.
//   Windows: LockFileEx(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)
//            on a lock file (a folder's handle cannot be locked):
//            ERROR_LOCK_VIOLATION for EWOULDBLOCK.
//   macOS:   flock, as on Linux.
int blocca_senza_attesa(int fd);

// The bytes an unprivileged user may still write on the file system holding
// the open file `fd`; nothing when the system cannot tell.
//   Linux:   fstatvfs(fd): f_bavail * f_frsize.
//   Windows: GetDiskFreeSpaceExW on the file's volume (GetFinalPathNameByHandleW),
//            its lpFreeBytesAvailableToCaller.
//   macOS:   fstatvfs, as on Linux.
std::optional<std::uint64_t> spazio_libero(int fd);

// A file in memory, never on a disk, open for reading and writing, named
// `nome` only for the system's tools; an empty Fd (errno set) on failure.
//   Linux:   memfd_create(nome, MFD_CLOEXEC).
//   Windows: CreateFileW in the temporary folder with FILE_ATTRIBUTE_TEMPORARY
//            | FILE_FLAG_DELETE_ON_CLOSE.
//   macOS:   shm_open then shm_unlink, or a file in the temporary folder
//            removed at once.
Fd file_in_memoria(const char* nome);

// The instant `t` as the local wall-clock time; nothing when the system
// cannot convert it.
//   Linux:   localtime_r.
//   Windows: localtime_s.
//   macOS:   localtime_r.
std::optional<std::tm> ora_locale(std::time_t t);

// The running executable's own path, links resolved; nothing when the system
// does not tell.
//   Linux:   readlink("/proc/self/exe").
//   Windows: GetModuleFileNameW(nullptr, ...).
//   macOS:   _NSGetExecutablePath, then realpath.
std::optional<fs::path> percorso_eseguibile();

}  // namespace kivora::piattaforma
