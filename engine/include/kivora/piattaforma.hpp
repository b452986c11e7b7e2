// The calls to the operating system that neither ISO C++ nor std::filesystem
// offer, in one place, so that a port to another system changes this unit
// and not the engine. Paths cross it as std::filesystem::path.
//
// For each function: what it does today on Linux (POSIX and Linux calls),
// then the calls a port would use on Windows and on macOS. Where a system has
// no such call, the function answers as documented and the caller takes its
// slower way, as it already does on Linux file systems that lack the call.
//
// Outside this unit the engine calls only the POSIX basics on descriptors and
// names (open and openat, read, pread, write, fstat, fstatat, lstat, link,
// rename, unlink, mkdir, ftruncate, fchmod, reading a folder by its
// descriptor) and, in the batch, the limit of open files: a port gives those
// its own thin equivalents (the *at forms have none on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The instant `t` as the time in UTC; nothing when the system cannot convert
// it.
//   Linux:   gmtime_r.
//   Windows: gmtime_s.
//   macOS:   gmtime_r.
std::optional<std::tm> ora_utc(std::time_t t);

// The running executable's own path, links resolved; nothing when the system
// does not tell.
//   Linux:   readlink("/proc/self/exe").
//   Windows: GetModuleFileNameW(nullptr, ...).
//   macOS:   _NSGetExecutablePath, then realpath.
std::optional<fs::path> percorso_eseguibile();

// Flushes the open file `fd`'s data, and of its metadata only what reading
// the data back needs (its size), through the disk's own cache: 0, or the
// errno.
//   Linux:   fdatasync.
//   Windows: FlushFileBuffers.
//   macOS:   fcntl(F_FULLFSYNC) (fdatasync there leaves the disk's cache).
int scarica_dati(int fd);

// Flushes the whole file system holding the open file or folder `fd`: 0, or
// the errno (left in errno as well). Whether that is enough for the files
// written on it is `basta_syncfs`'s answer.
//   Linux:   syncfs.
//   Windows: FlushFileBuffers on the volume's handle (needs a privilege);
//            never reached, as `basta_syncfs` is false there.
//   macOS:   never reached (`basta_syncfs` is false): answer ENOTSUP.
int scarica_file_system(int fd);

// Takes the exclusive advisory lock on the open file or folder `fd`, waiting
// for it: 0, or the errno. Dropped as `blocca_senza_attesa`'s lock is.
//   Linux:   flock(fd, LOCK_EX), retried on EINTR.
//   Windows: LockFileEx(LOCKFILE_EXCLUSIVE_LOCK) on a lock file.
//   macOS:   flock, as on Linux.
int blocca(int fd);

// What a file system tells of its room, in bytes.
struct SpazioDisco {
  std::uint64_t blocco = 0;  // its unit of allocation; 0 when it says none
  std::uint64_t totale = 0;  // its size; 0 when it does not tell its room
  std::uint64_t libero = 0;  // what an unprivileged user may still write
};

// The room of the file system holding `percorso` (links followed); nothing
// when it cannot be asked.
//   Linux:   statvfs: f_frsize, f_blocks * f_frsize, f_bavail * f_frsize.
//   Windows: GetDiskFreeSpaceExW (lpTotalNumberOfBytes,
//            lpFreeBytesAvailableToCaller) and GetDiskFreeSpaceW for the
//            cluster size.
//   macOS:   statvfs, as on Linux.
std::optional<SpazioDisco> spazio_disco(const fs::path& percorso);

// The longest file name, in bytes, that the file system holding `cartella`
// takes; nothing when it does not tell.
//   Linux:   statfs's f_namelen.
//   Windows: GetVolumeInformationW's lpMaximumComponentLength (in UTF-16
//            units).
//   macOS:   pathconf(_PC_NAME_MAX).
std::optional<std::size_t> nome_massimo(const fs::path& cartella);

// One entry of the system's table of mounted file systems.
struct Montaggio {
  std::string dispositivo;  // the device mounted, as `id_dispositivo` names it
  fs::path radice;          // the folder of that file system mounted here
  fs::path punto;           // where it is mounted
  std::string tipo;         // its kind: "ext4", "fuse.sshfs", "fuseblk"...
};

// The table of mounts as this process sees it, in mounting order (a later
// entry on the same place hides an earlier one); nothing when it cannot be
// read.
//   Linux:   /proc/self/mountinfo, its escaped fields decoded.
//   Windows: GetLogicalDriveStringsW with GetVolumeNameForVolumeMountPointW
//            and GetVolumeInformationW, each volume's root as "/".
//   macOS:   getmntinfo (f_mntfromname, f_mntonname, f_fstypename), each
//            root as "/".
std::optional<std::vector<Montaggio>> tabella_montaggi();

// The name the table of mounts gives the device numbered `dispositivo`
// (st_dev).
//   Linux:   "major:minor".
//   Windows: the volume's serial number (GetVolumeInformationByHandleW).
//   macOS:   f_fsid's two values, "a:b".
std::string id_dispositivo(std::uint64_t dispositivo);

// For its lifetime, a request from outside to stop (Ctrl-C, the terminal
// closing, a polite kill) calls `ricevi` with the request's number in place
// of ending the process; the handling in place before comes back at the end.
// `ricevi` may do only what a signal handler may (store to a lock-free
// atomic). One at a time.
//   Linux:   sigaction on SIGINT, SIGTERM and SIGHUP, with SA_RESTART.
//   Windows: SetConsoleCtrlHandler (CTRL_C_EVENT, CTRL_BREAK_EVENT,
//            CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT);
//            the handler runs on a thread of its own.
//   macOS:   sigaction, as on Linux.
class ArrestoDaFuori {
 public:
  using Ricevi = void (*)(int richiesta);
  explicit ArrestoDaFuori(Ricevi ricevi);
  ~ArrestoDaFuori();
  ArrestoDaFuori(const ArrestoDaFuori&) = delete;
  ArrestoDaFuori& operator=(const ArrestoDaFuori&) = delete;

 private:
  struct Prima;
  std::unique_ptr<Prima> prima_;
};

// The exit status by which a program stopped by the request `richiesta`
// tells its caller which request came.
//   Linux:   128 + the signal's number, as a shell reports it.
//   Windows: STATUS_CONTROL_C_EXIT (0xC000013A).
//   macOS:   as on Linux.
int uscita_per_arresto(int richiesta);

// Reads `n` bytes of `fd` at `da` only if every one of them is in memory
// already; nothing when any would wait for the disk, when fewer are there, or
// when the system cannot tell.
//   Linux:   preadv2(RWF_NOWAIT).
//   Windows: nothing (no such read): the caller reads as usual.
//   macOS:   nothing, as on Windows.
std::optional<std::size_t> leggi_se_in_memoria(int fd, unsigned char* buf, std::size_t n,
                                               std::uint64_t da = 0);

// Tells the system how `fd` is about to be read, so that it reads ahead;
// never fails.
enum class Consiglio {
  in_ordine,  // the whole file, from its start to its end
  presto,     // the `n` bytes at `da`, soon
};
//   Linux:   posix_fadvise (POSIX_FADV_SEQUENTIAL, POSIX_FADV_WILLNEED).
//   Windows: nothing (FILE_FLAG_SEQUENTIAL_SCAN is given when opening).
//   macOS:   fcntl(F_RDAHEAD) for `in_ordine`, fcntl(F_RDADVISE) for
//            `presto`.
void consiglia(int fd, Consiglio consiglio, std::uint64_t da = 0, std::uint64_t n = 0) noexcept;

// A path that opens the very file the open file `fd` is open on (a file in
// memory included), for a library that takes paths; with `nome`, the path of
// `nome` inside the open folder `fd`, reached through that open folder and
// not through the folders above it. Nothing where the system has no such
// paths (no /proc, or one of another process namespace).
//   Linux:   /proc/self/fd/N (then /nome).
//   Windows: nothing (GetFinalPathNameByHandleW gives the file's name, not
//            the open file itself): the caller uses the name it has.
//   macOS:   /dev/fd/N for a file; nothing for a name inside a folder.
std::optional<fs::path> percorso_aperto(int fd, const fs::path& nome = {});

// Makes the empty open file `a` share the data blocks of the open file `da`
// (a clone): 0, or the errno (EOPNOTSUPP, EXDEV, EINVAL where the file
// systems cannot, and the caller copies).
//   Linux:   ioctl(a, FICLONE, da).
//   Windows: FSCTL_DUPLICATE_EXTENTS_TO_FILE (ReFS), after setting the size.
//   macOS:   none on open files: clonefile, or fclonefileat(da, folder,
//            name), makes the copy itself, in place of the empty partial file.
int clona(int da, int a);

// Copies up to `n` bytes from `da` to `a` inside the system, at `*pos_da`
// and `*pos_a` (both moved on) or, with null ones, at and moving each file's
// position: the bytes copied, 0 at the end of `da` (or from a file system
// that copies nothing), or -1 with errno set (EXDEV, ENOSYS, EOPNOTSUPP,
// EINVAL... where it cannot, and the caller reads and writes).
//   Linux:   copy_file_range.
//   Windows: none: -1 with ENOSYS (CopyFileExW copies whole files only).
//   macOS:   none: -1 with ENOSYS (fcopyfile(COPYFILE_DATA) copies a whole
//            file).
std::int64_t copia_nel_kernel(int da, std::int64_t* pos_da, int a, std::int64_t* pos_a,
                              std::size_t n);

// Where the next stretch of data (`cerca_dati`) or of hole (`cerca_buco`) of
// the open file `fd` begins at or after `da`: the offset, or -1 with errno
// set (ENXIO past the last data; EINVAL, EOPNOTSUPP or ENOSYS where the file
// system cannot tell).
//   Linux:   lseek(SEEK_DATA), lseek(SEEK_HOLE).
//   Windows: FSCTL_QUERY_ALLOCATED_RANGES.
//   macOS:   lseek(SEEK_DATA), lseek(SEEK_HOLE), as on Linux.
std::int64_t cerca_dati(int fd, std::int64_t da);
std::int64_t cerca_buco(int fd, std::int64_t da);

// The kinds of a file's extended attributes a copy tells apart.
enum class TipoAttributo {
  utente,  // the user's own: a desktop's tags and comments
  acl,     // the access ACL (which sets the permission bits too)
  altro,   // the system's: security labels, capabilities, a file system's own
};
//   Linux:   "user.*"; "system.posix_acl_access"; the rest.
//   Windows: alternate data streams are the user's; the ACL is the security
//            descriptor (GetSecurityInfo/SetSecurityInfo), not an attribute.
//   macOS:   every attribute but "com.apple.*" is the user's; the ACL is
//            acl_get_fd/acl_set_fd, not an attribute.
TipoAttributo tipo_attributo(std::string_view nome);

// The names of the open file `fd`'s extended attributes, each ended by a NUL,
// into `nomi` (empty for none): 0, or the errno (EOPNOTSUPP or ENOSYS where
// the file system has none).
//   Linux:   flistxattr, asked again when the list grew in between.
//   Windows: FindFirstStreamW/FindNextStreamW (alternate data streams).
//   macOS:   flistxattr(fd, ..., 0).
int elenca_attributi(int fd, std::vector<char>& nomi);

// The value of the open file `fd`'s extended attribute `nome` into `valore`:
// 0, or the errno (ENODATA when it is gone).
//   Linux:   fgetxattr, asked again when the value grew in between.
//   Windows: the stream "file:nome" read whole.
//   macOS:   fgetxattr(fd, nome, ..., 0, 0).
int leggi_attributo(int fd, const std::string& nome, std::vector<char>& valore);

// Sets the open file `fd`'s extended attribute `nome` to `valore`: 0, or the
// errno (ENOSPC, EOPNOTSUPP, EPERM, E2BIG... for one the disk cannot hold).
//   Linux:   fsetxattr(..., 0).
//   Windows: the stream "file:nome" written whole.
//   macOS:   fsetxattr(..., 0, 0).
int scrivi_attributo(int fd, const std::string& nome, const std::vector<char>& valore);

// Sets the access and modification times (`tempi[0]`, `tempi[1]`) of the
// open file `fd`, or both to now without `tempi`: 0, or the errno.
//   Linux:   futimens.
//   Windows: SetFileTime (100 ns steps from 1601).
//   macOS:   futimens, as on Linux.
int dai_tempi(int fd, const std::array<timespec, 2>* tempi);

// The same for the file named `percorso`; with `segui` false a link is
// changed itself, not what it points to.
//   Linux:   utimensat(AT_FDCWD, ..., 0 or AT_SYMLINK_NOFOLLOW).
//   Windows: CreateFileW (FILE_FLAG_OPEN_REPARSE_POINT without `segui`),
//            then SetFileTime.
//   macOS:   utimensat, as on Linux.
int dai_tempi(const fs::path& percorso, const std::array<timespec, 2>* tempi, bool segui);

// This process's number, as other processes of this host see it.
//   Linux:   getpid.
//   Windows: GetCurrentProcessId.
//   macOS:   getpid.
long id_processo();

// True only when no process numbered `pid` runs on this host now (false
// when one does, or when that cannot be told).
//   Linux:   kill(pid, 0) failing with ESRCH.
//   Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) failing with
//            ERROR_INVALID_PARAMETER, or GetExitCodeProcess not STILL_ACTIVE.
//   macOS:   kill(pid, 0), as on Linux.
bool processo_scomparso(long pid);

// 0 when this process may write to `percorso` (with `cartella`, add and
// remove names in the folder `percorso`), else the errno: the system's own
// test for the process's effective user, so read-only mounts, ACLs and an
// administrator count.
//   Linux:   faccessat(AT_FDCWD, ..., W_OK (| X_OK), AT_EACCESS).
//   Windows: AccessCheck on the file's security descriptor for
//            FILE_GENERIC_WRITE (FILE_ADD_FILE | FILE_DELETE_CHILD for a
//            folder), and the volume's FILE_READ_ONLY_VOLUME flag.
//   macOS:   faccessat, as on Linux.
int diritto_di_scrittura(const fs::path& percorso, bool cartella);

// The user this process acts for, as a file's owner (st_uid) is numbered.
//   Linux:   geteuid.
//   Windows: none: owners are SIDs (GetTokenInformation(TokenUser) against
//            GetSecurityInfo's owner); a port compares those instead.
//   macOS:   geteuid.
unsigned long utente_effettivo();

// The home folder of the user this process acts for, by the system's own
// record of users; nothing when it has none.
//   Linux:   getpwuid_r(geteuid()).pw_dir.
//   Windows: SHGetKnownFolderPath(FOLDERID_Profile).
//   macOS:   getpwuid_r, as on Linux.
std::optional<fs::path> cartella_casa();

// For its lifetime, the calling thread's conversions of characters (what a
// library turns names into) are UTF-8, whatever the process's locale; the
// thread's own locale comes back at the end.
//   Linux:   newlocale(LC_CTYPE_MASK, "C.UTF-8"), then uselocale.
//   Windows: _configthreadlocale(_ENABLE_PER_THREAD_LOCALE), then
//            setlocale(LC_CTYPE, ".UTF-8"), and the old one set back.
//   macOS:   newlocale(LC_CTYPE_MASK, "UTF-8"), then uselocale.
class CaratteriUtf8 {
 public:
  CaratteriUtf8();
  ~CaratteriUtf8();
  CaratteriUtf8(const CaratteriUtf8&) = delete;
  CaratteriUtf8& operator=(const CaratteriUtf8&) = delete;

 private:
  void* precedente_ = nullptr;
};

// This host's name; "?" when the system does not tell.
//   Linux:   gethostname.
//   Windows: GetComputerNameExW(ComputerNameDnsHostname).
//   macOS:   gethostname.
std::string nome_host();

}  // namespace kivora::piattaforma
