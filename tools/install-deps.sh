#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need.
# Only what is missing is installed, so a second call costs a dpkg query.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config make git
  qt6-base-dev qt6-qpa-plugins libgl1-mesa-dev
  libexiv2-dev libsodium-dev libzip-dev libarchive-dev zlib1g-dev libicu-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core fonts-noto-cjk
  strace clang libclang-rt-14-dev
  libimage-exiftool-perl zip unzip python3
  qt6-translations-l10n qt6-xdgdesktopportal-platformtheme
  dpkg-dev lintian desktop-file-utils appstream xdg-utils
  fuse3 fusefat exfat-fuse ntfs-3g dosfstools exfatprogs xfsprogs btrfs-progs acl attr
  openssh-server sshfs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
