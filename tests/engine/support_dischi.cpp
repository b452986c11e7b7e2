#include "support_dischi.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>

namespace kivora::prova {

namespace fs = std::filesystem;

namespace {

// Runs `comando` through the shell, its output dropped; true on exit status 0.
bool lancia(const std::string& comando) {
  return std::system((comando + " >/dev/null 2>&1").c_str()) == 0;
}

// What `comando` printed on its first line, or nothing when it failed.
std::optional<std::string> cattura(const std::string& comando) {
  FILE* p = ::popen((comando + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::array<char, 256> riga{};
  std::string testo;
  if (std::fgets(riga.data(), riga.size(), p) != nullptr) testo = riga.data();
  if (::pclose(p) != 0) return std::nullopt;
  while (!testo.empty() && (testo.back() == '\n' || testo.back() == '\r')) testo.pop_back();
  return testo;
}

std::string virgolette(const fs::path& p) { return "'" + p.string() + "'"; }

// The smallest image each file system accepts.
std::uint64_t minimo(TipoDisco tipo) {
  switch (tipo) {
    case TipoDisco::xfs:
      return std::uint64_t{300} << 20;
    case TipoDisco::btrfs:
      return std::uint64_t{128} << 20;
    case TipoDisco::fat:
      return std::uint64_t{40} << 20;  // FAT32's least number of clusters
    default:
      return std::uint64_t{8} << 20;
  }
}

bool montato_su(const fs::path& punto) {
  struct stat qui;
  struct stat sopra;
  return ::stat(punto.c_str(), &qui) == 0 && ::stat(punto.parent_path().c_str(), &sopra) == 0 &&
         qui.st_dev != sopra.st_dev;
}

}  // namespace

std::string_view nome_tipo(TipoDisco tipo) {
  switch (tipo) {
    case TipoDisco::ext4:
      return "ext4";
    case TipoDisco::xfs:
      return "xfs";
    case TipoDisco::btrfs:
      return "btrfs";
    case TipoDisco::fat:
      return "fat";
    case TipoDisco::exfat:
      return "exfat";
    case TipoDisco::ntfs:
      return "ntfs";
    case TipoDisco::ntfs_maiuscole:
      return "ntfs (ignore_case)";
  }
  return "?";
}

std::optional<DiscoImmagine> DiscoImmagine::monta(TipoDisco tipo, std::uint64_t byte,
                                                  std::string* motivo) {
  const auto rifiuta = [&](std::string perche) -> std::optional<DiscoImmagine> {
    if (motivo != nullptr) *motivo = std::move(perche);
    return std::nullopt;
  };
  std::string modello = (fs::temp_directory_path() / "kivora-image-XXXXXX").string();
  if (::mkdtemp(modello.data()) == nullptr) return rifiuta("cannot make a temporary folder");
  DiscoImmagine d;  // from here on, its destructor cleans up whatever was made
  d.tipo_ = tipo;
  d.cartella_ = modello;
  d.punto_ = d.cartella_ / "mnt";
  const fs::path immagine = d.cartella_ / "disk.img";
  std::error_code ec;
  fs::create_directory(d.punto_, ec);
  if (ec) return rifiuta("cannot make the mount point");
  {
    FILE* f = std::fopen(immagine.c_str(), "wb");
    if (f == nullptr) return rifiuta("cannot create the image file");
    std::fclose(f);
  }
  if (::truncate(immagine.c_str(), static_cast<off_t>(std::max(byte, minimo(tipo)))) != 0) {
    return rifiuta("cannot size the image file");
  }
  const std::string img = virgolette(immagine);
  const std::string punto = virgolette(d.punto_);
  std::string formato;
  switch (tipo) {
    case TipoDisco::ext4:
      formato = "mkfs.ext4 -q -F -m 0 " + img;
      break;
    case TipoDisco::xfs:
      formato = "mkfs.xfs -q -f " + img;
      break;
    case TipoDisco::btrfs:
      formato = "mkfs.btrfs -q -f " + img;
      break;
    case TipoDisco::fat:
      formato = "mkfs.vfat -F 32 " + img;
      break;
    case TipoDisco::exfat:
      formato = "mkfs.exfat " + img;
      break;
    case TipoDisco::ntfs:
    case TipoDisco::ntfs_maiuscole:
      formato = "mkfs.ntfs -F -f -q " + img;
      break;
  }
  if (!lancia(formato)) return rifiuta("cannot format the image (" + formato + ")");

  if (tipo == TipoDisco::fat) {
    // The FAT driver opens the image file itself.
    if (!lancia("fusefat -o rw+ " + img + " " + punto)) return rifiuta("fusefat refused to mount");
  } else {
    const std::optional<std::string> loop = cattura("losetup -f --show " + img);
    if (!loop || loop->empty()) return rifiuta("no loop device (losetup refused)");
    d.loop_ = *loop;
    std::string comando;
    switch (tipo) {
      case TipoDisco::ext4:
      case TipoDisco::xfs:
      case TipoDisco::btrfs:
        if (::mount(d.loop_.c_str(), d.punto_.c_str(), std::string(nome_tipo(tipo)).c_str(), 0,
                    nullptr) != 0) {
          return rifiuta("the kernel refused to mount " + std::string(nome_tipo(tipo)));
        }
        break;
      case TipoDisco::exfat:
        comando = "mount.exfat-fuse " + d.loop_ + " " + punto;
        break;
      case TipoDisco::ntfs:
        comando = "ntfs-3g " + d.loop_ + " " + punto;
        break;
      case TipoDisco::ntfs_maiuscole:
        comando = "lowntfs-3g -o ignore_case " + d.loop_ + " " + punto;
        break;
      case TipoDisco::fat:
        break;
    }
    if (!comando.empty() && !lancia(comando)) return rifiuta("refused: " + comando);
  }
  d.montato_ = true;
  if (!montato_su(d.punto_)) return rifiuta("the mount did not appear");
  return std::optional<DiscoImmagine>(std::move(d));
}

DiscoImmagine::DiscoImmagine(DiscoImmagine&& altro) noexcept
    : tipo_(altro.tipo_),
      cartella_(std::move(altro.cartella_)),
      punto_(std::move(altro.punto_)),
      loop_(std::move(altro.loop_)),
      montato_(altro.montato_) {
  altro.cartella_.clear();
  altro.loop_.clear();
  altro.montato_ = false;
}

void DiscoImmagine::smonta() noexcept {
  if (montato_) {
    // A user-space driver may still be finishing a write: wait a little for
    // it before the lazy unmount that never fails.
    bool fatto = false;
    for (int i = 0; i < 50 && !fatto; ++i) {
      fatto = ::umount2(punto_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
      if (!fatto) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fatto) std::ignore = ::umount2(punto_.c_str(), MNT_DETACH);
    montato_ = false;
  }
  if (!loop_.empty()) {
    // A device still held by a driver that is exiting is freed by the kernel
    // once it lets go.
    std::ignore = lancia("losetup -d " + loop_);
    loop_.clear();
  }
}

DiscoImmagine::~DiscoImmagine() {
  smonta();
  if (cartella_.empty()) return;
  std::error_code ec;
  if (!montato_su(punto_)) fs::remove_all(cartella_, ec);
}

}  // namespace kivora::prova
