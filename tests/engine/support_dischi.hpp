// Scratch disks of the kinds people keep photos on, made from image files:
// kernel file systems on a loop device, FAT, exFAT and NTFS through their
// user-space drivers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivora::prova {

enum class TipoDisco {
  ext4,
  xfs,
  btrfs,
  fat,            // FAT32, in user space
  exfat,          // in user space
  ntfs,           // in user space, names kept as written
  ntfs_maiuscole  // NTFS mounted to ignore case
};

// A short name of `tipo` for test names and messages ("ext4", "fat"...).
std::string_view nome_tipo(TipoDisco tipo);

// A file system of `tipo` made on a fresh image file of at least `byte` bytes
// (more where the file system needs it) and mounted on a fresh folder.
// Unmounted, its loop device detached and its image removed on destruction.
class DiscoImmagine {
 public:
  // Nothing when the system refuses (not root, no loop devices, no FUSE, a
  // tool missing); `motivo` then says which step failed.
  static std::optional<DiscoImmagine> monta(TipoDisco tipo, std::uint64_t byte,
                                            std::string* motivo = nullptr);
  DiscoImmagine(DiscoImmagine&& altro) noexcept;
  DiscoImmagine& operator=(DiscoImmagine&&) = delete;
  ~DiscoImmagine();

  const std::filesystem::path& path() const { return punto_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return punto_ / p; }
  TipoDisco tipo() const { return tipo_; }

 private:
  DiscoImmagine() = default;
  void smonta() noexcept;

  TipoDisco tipo_ = TipoDisco::ext4;
  std::filesystem::path cartella_;  // holds the image and the mount point
  std::filesystem::path punto_;
  std::string loop_;  // the loop device, when one was attached
  bool montato_ = false;
};

}  // namespace kivora::prova
