// Scratch disks of real file systems for the tests: an ext4 loop image, and a
// FAT image through FUSE (the kernel here may lack the FAT driver). Each image
// lives on its own tmpfs and everything is taken down on destruction.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// An access ACL in the kernel's form, written by hand: the owner may read and
// write, user 1234 may read, the group may read, the mask allows both, others
// nothing.
inline std::string acl_di_prova() {
  std::string r;
  const auto metti = [&](auto v) { r.append(reinterpret_cast<const char*>(&v), sizeof v); };
  metti(std::uint32_t{2});
  struct Voce {
    std::uint16_t tipo, permessi;
    std::uint32_t id;
  };
  for (const Voce v : {Voce{0x01, 6, ~0U}, Voce{0x02, 4, 1234}, Voce{0x04, 4, ~0U},
                       Voce{0x10, 6, ~0U}, Voce{0x20, 0, ~0U}}) {
    metti(v.tipo);
    metti(v.permessi);
    metti(v.id);
  }
  return r;
}

// Whether two files hold the same bytes, read in pieces.
inline bool stessi_byte(const fs::path& x, const fs::path& y) {
  std::ifstream a(x, std::ios::binary);
  std::ifstream b(y, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> pa(1 << 20);
  std::vector<char> pb(1 << 20);
  for (;;) {
    const auto na = a.read(pa.data(), static_cast<std::streamsize>(pa.size())).gcount();
    const auto nb = b.read(pb.data(), static_cast<std::streamsize>(pb.size())).gcount();
    if (na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(pa.begin(), pa.begin() + na, pb.begin())) return false;
  }
}

// A file of `dimensione` bytes, holes but for the stretches given as (offset,
// length), each filled with bytes that tell their places apart.
inline void file_rado(const fs::path& file, off_t dimensione,
                      const std::vector<std::pair<off_t, std::size_t>>& tratti) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  for (const auto& [inizio, lunghezza] : tratti) {
    std::string dati(lunghezza, '\0');
    for (std::size_t i = 0; i < lunghezza; ++i)
      dati[i] = static_cast<char>('a' + (inizio + i) % 23);
    ASSERT_EQ(pwrite(fd, dati.data(), dati.size(), inizio), static_cast<ssize_t>(lunghezza));
  }
  EXPECT_EQ(ftruncate(fd, dimensione), 0);
  close(fd);
}

}  // namespace kivora::prova
