#!/usr/bin/env bash
# Builds the tree, warnings as errors, and runs its whole test suite in a
# fresh Debian 13 (trixie) root made with debootstrap, so the second release
# we support (Exiv2 0.28, Qt 6.8, g++ 14, its own clang) is checked on every
# CI run, install-deps.sh's own trixie path included. Where it cannot run (not root, no debootstrap, no
# mirror, debootstrap failing) it says why and exits 0: skipped, not passed.
# Everything it mounts is unmounted and the root removed on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

MIRROR=${DEBIAN13_MIRROR:-http://deb.debian.org/debian}
JOBS=${JOBS:-$(nproc)}

skip() {
  echo "debian13: SKIPPED: $*"
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root for debootstrap, chroot and mounts"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (tools/install-deps.sh installs it)"
wget -q --spider --timeout=20 --tries=2 "$MIRROR/dists/trixie/Release" ||
  skip "the mirror $MIRROR does not answer"

work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-debian13.XXXXXX")
root=$work/root

# Mount points under the root, deepest first, as /proc/self/mounts lists them.
mounts_under_root() {
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

cleanup() {
  local rc=$? pid
  set +e
  # A daemon a package started would keep the mounts busy.
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ]; then kill -9 "$pid" 2>/dev/null; fi
  done
  # The table writes a space in a path as \040.
  mounts_under_root | while IFS= read -r m; do
    m=$(printf '%b' "$m")
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [ -n "$(mounts_under_root)" ]; then
    # Removing the tree with /dev or a test's mount under it would reach the host.
    echo "debian13: still mounted, $work left in place:" >&2
    mounts_under_root >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$SECONDS
echo "debian13: debootstrap trixie into $root"
if ! debootstrap --variant=minbase trixie "$root" "$MIRROR" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log"
  skip "debootstrap failed (log above)"
fi
echo "debian13: root made in $((SECONDS - t0)) s"

# The root made a mount of its own, as / is on a machine: the engine finds a
# folder's disk in /proc/self/mountinfo, which inside a chroot lists only the
# mounts at or under the root. The suite mounts tmpfs and loop images and runs
# FUSE (each skips itself where refused), so /dev is the host's; /tmp stays
# the root's own folder.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# Packages must not start services inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

# The tree as it stands, uncommitted changes included, without build folders.
mkdir "$root/src"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$root/src"
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -xf - -C "$root/src"
fi

# Tests to leave out here, as a ctest -E pattern, each with the reason the
# root (not Debian 13) cannot run it: none so far.
EXCLUDE=${DEBIAN13_EXCLUDE:-}

# shellcheck disable=SC2016 # the script below expands inside the root
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  JOBS="$JOBS" EXCLUDE="$EXCLUDE" /bin/bash -euo pipefail -c '
    cd /src
    . /etc/os-release
    echo "debian13: inside $PRETTY_NAME"
    t=$SECONDS
    ./tools/install-deps.sh >/var/tmp/install-deps.log 2>&1 || { tail -n 40 /var/tmp/install-deps.log; exit 1; }
    echo "debian13: packages installed in $((SECONDS - t)) s"
    echo "debian13: exiv2 $(pkg-config --modversion exiv2), Qt $(dpkg-query -W -f="\${Version}" qt6-base-dev)"
    t=$SECONDS
    cmake -S . -B build -DKIVORA_WERROR=ON >/dev/null
    cmake --build build -j "$JOBS" >/var/tmp/build.log 2>&1 || { grep -B2 -A8 -E "error|Error" /var/tmp/build.log | head -n 200; exit 1; }
    echo "debian13: built in $((SECONDS - t)) s"
    t=$SECONDS
    ctest --test-dir build --output-on-failure -j "$JOBS" ${EXCLUDE:+-E "$EXCLUDE"}
    echo "debian13: tests ran in $((SECONDS - t)) s"
  '
echo "debian13: passed in $((SECONDS - t0)) s"
