#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer), replays the
# committed corpus of each, then fuzzes each for FUZZ_SECONDS (default 30).
# A crash leaves its input in fuzz/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-30}
SAMPLES=../shared/samples/exif-samples

cmake -S . -B "$BUILD" -DKIVORA_FUZZ=ON -DKIVORA_GUI=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

mkdir -p fuzz/crashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: the replay of its corpus, then the fuzzing. What it prints goes
# to $work/<name>.out, and a failure leaves $work/<name>.failed.
fuzz_one() {
  local bin=$1 name corpus extra=()
  name=$(basename "$bin")
  corpus=fuzz/corpus/$name
  mkdir -p "$corpus" "$work/$name"
  if [ "$name" = fuzz_exif ] && [ -d "$SAMPLES" ]; then
    extra+=("$SAMPLES/jpg" "$SAMPLES/heic")
  fi
  if [ "$name" = fuzz_exif_rapido ] && [ -d "$SAMPLES" ]; then
    extra+=("$SAMPLES/jpg")
  fi
  if [ "$name" = fuzz_heif ] && [ -d "$SAMPLES" ]; then
    extra+=("$SAMPLES/heic")
  fi
  echo "== $name: replay"
  if ! "$bin" -runs=0 "$corpus" "${extra[@]}" >"$work/$name.replay" 2>&1; then
    tail -40 "$work/$name.replay"; touch "$work/$name.failed"; return
  fi
  echo "== $name: fuzz ${SECONDS_EACH}s"
  # New inputs go to a scratch folder; the committed corpus stays as it is.
  if ! "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix=fuzz/crashes/"$name"- "$work/$name" "$corpus" "${extra[@]}" \
      >"$work/$name.log" 2>&1; then
    tail -40 "$work/$name.log"; touch "$work/$name.failed"
  fi
  grep -E '^Done|^#[0-9]+.*DONE' "$work/$name.log" | tail -1 || true
}

# Each target fuzzes on one thread for a set time, so targets run side by
# side, one per processor: each gets the same work as alone, in a fraction of
# the wall time.
jobs_at_once=${FUZZ_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
names=()
for bin in "$BUILD"/fuzz/fuzz_*; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  names+=("$(basename "$bin")")
  fuzz_one "$bin" >"$work/$(basename "$bin").out" 2>&1 &
done
wait
status=0
for name in "${names[@]}"; do
  cat "$work/$name.out"
  if [ -e "$work/$name.failed" ]; then status=1; fi
done
exit $status
