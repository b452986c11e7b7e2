#!/usr/bin/env bash
# Takes pictures of KIVORA's window on a virtual X display, in light and dark
# appearance and in several languages, and a few again at twice the scale as on
# a high-density screen: tools/screenshots.sh [out-folder] [languages...]
# Dark appearance is the system's own setting: a KDE colour scheme in a
# scratch home, which the toolkit reads like a desktop's.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
shift || true
languages=("$@")
[ ${#languages[@]} -eq 0 ] && languages=(en it de zh es)
build=${BUILD:-build-app}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target kivora-screenshots -j2 >/dev/null
mkdir -p "$out"

home=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/light" "$home/dark/.config"
cat >"$home/dark/.config/kdeglobals" <<'KDE'
[Colors:Window]
BackgroundNormal=32,34,40
ForegroundNormal=235,236,240
[Colors:View]
BackgroundNormal=26,28,34
ForegroundNormal=235,236,240
[Colors:Button]
BackgroundNormal=48,50,58
ForegroundNormal=235,236,240
[Colors:Selection]
BackgroundNormal=61,110,220
ForegroundNormal=255,255,255
KDE

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 2880x1800x24 -nolisten tcp &
xvfb=$!
sleep 1

for appearance in light dark; do
  for lang in "${languages[@]}"; do
    env -i PATH="$PATH" DISPLAY="$display" HOME="$home/$appearance" \
      XDG_CONFIG_HOME="$home/$appearance/.config" XDG_RUNTIME_DIR="$home" \
      XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 QT_QPA_PLATFORM=xcb \
      "$build/bin/kivora-screenshots" "$out" "$lang" "$appearance-$lang"
    env -i PATH="$PATH" DISPLAY="$display" HOME="$home/$appearance" \
      XDG_CONFIG_HOME="$home/$appearance/.config" XDG_RUNTIME_DIR="$home" \
      XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 \
      "$build/bin/kivora-screenshots" "$out" "$lang" "scale2-$appearance-$lang" few
  done
done
