#!/usr/bin/env bash
# Fails, naming the files, where a C++ source in the tree is not as the
# committed .clang-format lays it out. The layout depends on clang-format's
# version, so the check uses the one the tree is formatted with.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}

command -v "$CLANG_FORMAT" >/dev/null || {
  echo "format-check: $CLANG_FORMAT is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' |
    xargs -0 "$CLANG_FORMAT" --dry-run -Werror
else
  find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
    xargs -0 "$CLANG_FORMAT" --dry-run -Werror
fi
echo "format-check: clean"
