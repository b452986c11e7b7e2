// Scratch disks of real file systems for the tests: an ext4 loop image, and a
// FAT image through FUSE (the kernel here may lack the FAT driver). Each image
// lives on its own tmpfs and everything is taken down on destruction.
#pragma once

#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support.hpp"

namespace kivora::prova {

// The installed program `nome` from the system folders, or nothing.
inline std::optional<fs::path> programma_di_sistema(const std::string& nome) {
  for (const char* cartella : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(cartella) / nome)) return fs::path(cartella) / nome;
  }
  return std::nullopt;
}

// A disk image of a real file system, mounted on a fresh folder.
class DiscoImmagine {
 public:
  // An ext4 of `byte` bytes with no reserved blocks, or nothing with the
  // reason in `perche`. Below 512 MiB its blocks are of 1 KiB.
  static std::optional<DiscoImmagine> ext4(std::uint64_t byte, std::string& perche) {
    auto d = prepara(byte, {"mkfs.ext4", "-q", "-F", "-m", "0"}, perche);
    if (!d) return std::nullopt;
    const auto losetup = programma_di_sistema("losetup");
    if (!losetup) {
      perche = "losetup is not installed";
      return std::nullopt;
    }
    const auto l = esegui(*losetup, {"--find", "--show", d->immagine().string()});
    if (l.stato != 0 || l.out.empty()) {
      perche = "no loop device can be set up here: " + l.err;
      return std::nullopt;
    }
    d->losetup_ = *losetup;
    d->loop_ = l.out.substr(0, l.out.find('\n'));
    if (mount(d->loop_.c_str(), d->punto_.c_str(), "ext4", 0, nullptr) != 0) {
      perche = "mounting an ext4 loop image is refused here: " + std::string(strerror(errno));
      return std::nullopt;
    }
    d->montato_ = true;
    return d;
  }

  // A FAT of `byte` bytes mounted read-write through fusefat, or nothing with
  // the reason in `perche`.
  static std::optional<DiscoImmagine> fat(std::uint64_t byte, std::string& perche) {
    const auto fusefat = programma_di_sistema("fusefat");
    if (!fusefat) {
      perche = "fusefat is not installed";
      return std::nullopt;
    }
    auto d = prepara(byte, {"mkfs.fat"}, perche);
    if (!d) return std::nullopt;
    // It stays in the background, talking on its output: not through the
    // pipes of `esegui`, which would wait for it to end.
    const fs::path log = *d->sotto_ / "fusefat.log";
    const auto r = esegui(
        "/bin/sh", {"-c", "exec \"$0\" -o rw+ \"$1\" \"$2\" </dev/null >\"$3\" 2>&1",
                    fusefat->string(), d->immagine().string(), d->punto_.string(), log.string()});
    constexpr long FUSE_SUPER_MAGIC = 0x65735546;
    struct statfs sf {};
    d->montato_ = statfs(d->punto_.c_str(), &sf) == 0 && sf.f_type == FUSE_SUPER_MAGIC;
    if (r.stato != 0 || !d->montato_) {
      perche = "fusefat cannot mount here (needs /dev/fuse): " + leggi(log);
      return std::nullopt;
    }
    return d;
  }

  DiscoImmagine(DiscoImmagine&& a) noexcept
      : sotto_(std::move(a.sotto_)),
        punto_(std::move(a.punto_)),
        loop_(std::move(a.loop_)),
        losetup_(std::move(a.losetup_)),
        montato_(std::exchange(a.montato_, false)) {
    a.loop_.clear();
    a.punto_.clear();
  }
  DiscoImmagine& operator=(DiscoImmagine&&) = delete;

  ~DiscoImmagine() {
    // A plain unmount waits for the file system to let go; a lazy one is
    // the fallback so that a test never leaves a mount behind.
    if (montato_ && umount(punto_.c_str()) != 0) {
      std::ignore = umount2(punto_.c_str(), MNT_DETACH);
    }
    if (!loop_.empty()) esegui(losetup_, {"-d", loop_});
    std::error_code ec;
    if (!punto_.empty()) fs::remove(punto_, ec);
  }

  const fs::path& path() const { return punto_; }
  fs::path operator/(const fs::path& p) const { return punto_ / p; }

 private:
  DiscoImmagine(DiscoTemp sotto, fs::path punto)
      : sotto_(std::move(sotto)), punto_(std::move(punto)) {}

  fs::path immagine() const { return *sotto_ / "disk.img"; }

  // The tmpfs with an image made by `mkfs` (program and options; the image
  // goes last), and the empty mount point inside it.
  static std::optional<DiscoImmagine> prepara(std::uint64_t byte, std::vector<std::string> mkfs,
                                              std::string& perche) {
    auto sotto = DiscoTemp::monta(byte + (std::uint64_t{4} << 20));
    if (!sotto) {
      perche = "mounting a tmpfs is refused here (needs root)";
      return std::nullopt;
    }
    const auto programma = programma_di_sistema(mkfs.front());
    if (!programma) {
      perche = mkfs.front() + " is not installed";
      return std::nullopt;
    }
    fs::path punto = *sotto / "mnt";
    fs::create_directory(punto);
    DiscoImmagine d(std::move(*sotto), std::move(punto));
    scrivi(d.immagine(), "");
    fs::resize_file(d.immagine(), byte);
    mkfs.erase(mkfs.begin());
    mkfs.push_back(d.immagine().string());
    const auto f = esegui(*programma, mkfs);
    if (f.stato != 0) {
      perche = programma->filename().string() + " failed: " + f.err;
      return std::nullopt;
    }
    return d;
  }

  std::optional<DiscoTemp> sotto_;
  fs::path punto_;
  std::string loop_;
  fs::path losetup_;
  bool montato_ = false;
};

// The value of the extended attribute `nome` of `file`, or nothing.
inline std::optional<std::string> attributo(const fs::path& file, const char* nome) {
  const ssize_t n = getxattr(file.c_str(), nome, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<std::size_t>(n), '\0');
  if (getxattr(file.c_str(), nome, v.data(), v.size()) != n) return std::nullopt;
  return v;
}

}  // namespace kivora::prova
