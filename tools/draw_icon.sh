#!/usr/bin/env bash
# Builds tools/draw_icon.cpp and paints assets/icon.png, assets/icon.ico and assets/icons/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -fPIC tools/draw_icon.cpp -o "$out/draw_icon" $(pkg-config --cflags --libs Qt6Gui)
mkdir -p assets/icons
QT_QPA_PLATFORM=offscreen "$out/draw_icon" assets
