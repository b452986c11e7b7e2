#!/usr/bin/env bash
# Checks the Debian package that `make package` built: its file list, its
# dependencies, the desktop and AppStream files, lintian, and the installed
# programs themselves, run from a scratch root so that they must find their
# data under share/kivora. With --apt (as root) the package is also installed
# for real with apt, checked in /usr, and removed again.
#   tests/package/check.sh [build-folder] [--apt]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
apt=no
for a in "$@"; do
  case $a in
    --apt) apt=yes ;;
    *) build=$a ;;
  esac
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
app_id=$(sed -n 's/^ *set(KIVORA_APP_ID \(.*\))$/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb="$build/package/kivora_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
echo "checking $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---- what the package holds ------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/files"
expected=(
  /usr/bin/kivora
  /usr/bin/kivora-engine
  /usr/share/kivora/cities.csv
  /usr/share/kivora/CITIES-LICENSE.md
  /usr/share/kivora/assets/icon.png
  /usr/share/applications/$app_id.desktop
  /usr/share/kio/servicemenus/kivora-organize.desktop
  /usr/share/metainfo/$app_id.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/kivora.svg
  /usr/share/man/man1/kivora.1.gz
  /usr/share/man/man1/kivora-engine.1.gz
  /usr/share/doc/kivora/copyright
  /usr/share/doc/kivora/changelog.gz
  /usr/share/bash-completion/completions/kivora-engine
)
for side in 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${side}x${side}/apps/kivora.png")
done
for f in "${expected[@]}"; do
  grep -qxF "$f" "$scratch/files" || fail "the package lacks $f"
done
# Nothing from the build tree or the tests may ride along.
if grep -Ev '^/usr/(bin/kivora(-engine)?|share/(kivora|applications|kio|metainfo|icons|man|doc|bash-completion)(/.*)?|bin|share)/?$' \
  "$scratch/files" | grep -v '^/usr/$' | grep -v '^/$'; then
  fail "the package holds files outside the install layout (above)"
fi
pass "file list"

# ---- what it depends on ----------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
for d in qt6-qpa-plugins qt6-translations-l10n libqt6widgets6 libexiv2 libsodium libzip libfmt \
  libdate-tz tzdata; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
pass "dependencies: $depends"

# ---- Debian's, the desktop's and the software centres' own checks ----------
lintian --allow-root --no-tag-display-limit "$deb" >"$scratch/lintian" 2>&1 || true
if grep -E '^[EW]: ' "$scratch/lintian"; then
  fail "lintian found errors or warnings (above)"
else
  pass "lintian: no errors, no warnings"
fi
dpkg-deb -x "$deb" "$scratch/root"
desktop-file-validate "$scratch/root/usr/share/applications/$app_id.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "AppStream file"
for page in kivora kivora-engine; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l \
    "$scratch/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done
# The menu's comment is the window's own tagline, in every catalogue language.
desktop="$scratch/root/usr/share/applications/$app_id.desktop"
tagline="Your photos and videos, sorted by year, month and place."
grep -qxF "Comment=$tagline" "$desktop" || fail "the desktop comment is not the window's tagline"
for code in it fr es de zh; do
  key=$code
  [ "$code" = zh ] && key=zh_CN
  translated=$(grep -A1 -xF "msgid \"$tagline\"" "i18n/po/$code.po" | sed -n 's/^msgstr "\(.*\)"$/\1/p')
  grep -qxF "Comment[$key]=$translated" "$desktop" ||
    fail "the desktop comment in $code differs from the catalogue's \"$translated\""
done
pass "desktop entry, AppStream file and man pages"

# ---- not the desktop's folder opener ---------------------------------------
# A clean root that holds only what the package installed: where no other
# program claims folders, KIVORA must not become their default, neither for
# xdg-mime nor for xdg-open (a second KIVORA would start on every folder the
# desktop opens, the window's own "Open folder" among them).
if command -v xdg-mime >/dev/null && command -v xdg-open >/dev/null &&
  command -v update-desktop-database >/dev/null; then
  clean="$scratch/clean"
  mkdir -p "$clean/config" "$clean/bin" "$clean/folder" "$clean/home"
  cp -r "$scratch/root/usr/share" "$clean/share"
  update-desktop-database "$clean/share/applications"
  # A stand-in for the installed program, first on the PATH: it only notes
  # the folder it was started on.
  printf '#!/bin/sh\necho "$@" >>"%s"\n' "$clean/started" >"$clean/bin/kivora"
  chmod +x "$clean/bin/kivora"
  in_clean() {
    env -i PATH="$clean/bin:/usr/bin:/bin" HOME="$clean/home" DISPLAY=:0 BROWSER=true \
      XDG_DATA_HOME="$clean/share" XDG_DATA_DIRS="$clean/share" \
      XDG_CONFIG_HOME="$clean/config" XDG_CONFIG_DIRS="$clean/config" "$@"
  }
  handler=$(in_clean xdg-mime query default inode/directory)
  [ "$handler" != "$app_id.desktop" ] || fail "xdg-mime names KIVORA the default for folders"
  opened() {  # folder: opens it with xdg-open in the clean root
    rm -f "$clean/started"
    in_clean xdg-open "$1" >/dev/null 2>&1 || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do  # what xdg-open starts may outlive it
      [ -e "$clean/started" ] && break
      sleep 0.2
    done
  }
  opened "$clean/folder"
  [ ! -e "$clean/started" ] || fail "xdg-open started KIVORA on a folder: $(cat "$clean/started")"
  # The same root opens the folder in KIVORA once the user chooses it for
  # folders: the check above would have seen it.
  printf '[Default Applications]\ninode/directory=%s\n' "$app_id.desktop" >"$clean/config/mimeapps.list"
  opened "$clean/folder"
  [ "$(cat "$clean/started" 2>/dev/null)" = "$clean/folder" ] ||
    fail "xdg-open in the clean root does not follow a default the user chose"
  pass "not the default program for folders (xdg-mime answered \"$handler\")"
else
  echo "skipped: xdg-utils or desktop-file-utils are not installed"
fi

# ---- the programs, run from where the package put them ---------------------
# The shared samples sit beside the checkout, or beside the folder of worktrees.
samples=$(cd .. && pwd)/shared/samples/exif-samples/jpg/gps
[ -d "$samples" ] || samples=$(cd ../.. && pwd)/shared/samples/exif-samples/jpg/gps
run_installed() {  # root-folder: runs the installed programs found under it
  local root=$1 where=$2
  local engine="$root/usr/bin/kivora-engine" window="$root/usr/bin/kivora"
  [ "$("$engine" --version)" = "kivora-engine $version" ] || fail "$where: kivora-engine --version"
  [ "$("$window" --version)" = "kivora $version" ] || fail "$where: kivora --version"
  # No display at all: the self-test draws off screen, and needs the cities
  # list and the logo from share/kivora.
  if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$scratch/home" \
    "$window" --selftest >"$scratch/selftest" 2>&1; then
    pass "$where: kivora --selftest"
  else
    cat "$scratch/selftest" >&2
    fail "$where: kivora --selftest"
  fi
  if [ -d "$samples" ]; then
    local out
    out=$("$engine" --source "$samples" --dest "$scratch/sorted" --preview) || true
    if grep -q '^ *[0-9]\+  2008/10 - October/Italy - Arezzo$' <<<"$out"; then
      pass "$where: a preview names places from share/kivora/cities.csv"
    else
      echo "$out" >&2
      fail "$where: the preview has no place folder"
    fi
    [ ! -e "$scratch/sorted" ] || fail "$where: the preview touched the destination"
  else
    echo "skipped: no sample photos at $samples"
  fi
}
mkdir -p "$scratch/home"
run_installed "$scratch/root" "scratch root"

# Completion offers the options and the English and Italian values.
# shellcheck disable=SC1091
complete_words() {
  (
    source "$scratch/root/usr/share/bash-completion/completions/kivora-engine"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kivora_engine
    echo "${COMPREPLY[*]}"
  )
}
[ "$(complete_words kivora-engine --order "")" = "date-place place-date data-luogo luogo-data" ] ||
  fail "completion of --order"
[ "$(complete_words kivora-engine --detail c)" = "city country citta" ] || fail "completion of --detail"
[[ " $(complete_words kivora-engine --ver) " == " --version " ]] || fail "completion of options"
mkdir -p "$scratch/pick/Photos"
[ "$(cd "$scratch/pick" && complete_words kivora-engine --source Pho)" = "Photos" ] ||
  fail "completion of --source folders"
pass "bash completion"

if [ "$apt" = yes ]; then
  if dpkg-query -W -f='${Status}' kivora 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped apt: a kivora package is already installed here"
  else
    cp "$deb" "$scratch/"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$scratch/$(basename "$deb")" >/dev/null
    run_installed / "apt install"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kivora >/dev/null
    [ ! -e /usr/bin/kivora ] || fail "apt remove left /usr/bin/kivora"
    pass "apt install and remove"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "the package is sound"
