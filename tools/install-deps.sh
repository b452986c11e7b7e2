#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, on
# Debian 12 (bookworm) or 13 (trixie). Only what is missing is installed, so a
# second call costs a dpkg query.
set -euo pipefail

# The sanitizer runtimes carry the clang major version in their name, and each
# release ships its own clang. The format check needs the clang-format the tree
# is laid out with, which only bookworm ships; elsewhere it is left out.
# shellcheck source=/dev/null
codename=$( (. /etc/os-release && echo "${VERSION_CODENAME:-}") 2>/dev/null || true)
case "$codename" in
  bookworm) CLANG_RT=libclang-rt-14-dev CLANG_FORMAT=clang-format-14 ;;
  trixie) CLANG_RT=libclang-rt-19-dev CLANG_FORMAT= ;;
  *)
    # Another release: the runtime of the clang that its `clang` stands for.
    v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
    if [ -z "$v" ]; then
      echo "install-deps: cannot tell which clang '${codename:-this release}' ships" >&2
      exit 1
    fi
    CLANG_RT=libclang-rt-$v-dev CLANG_FORMAT=
    ;;
esac

PACKAGES=(
  build-essential cmake pkg-config make git
  qt6-base-dev qt6-qpa-plugins libgl1-mesa-dev
  libexiv2-dev libsodium-dev libzip-dev libarchive-dev zlib1g-dev libicu-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core fonts-noto-cjk
  strace clang "$CLANG_RT" ${CLANG_FORMAT:+"$CLANG_FORMAT"}
  libimage-exiftool-perl zip unzip python3
  qt6-translations-l10n qt6-xdgdesktopportal-platformtheme
  dpkg-dev lintian desktop-file-utils appstream xdg-utils debootstrap
  fuse3 fusefat exfat-fuse ntfs-3g dosfstools exfatprogs xfsprogs btrfs-progs acl attr
  openssh-server sshfs samba smbnetfs
  # Not a dependency: the peer the duplicate pass is timed against in bench/.
  jdupes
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
