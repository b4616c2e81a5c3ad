#!/usr/bin/env bash
# Builds the packet processor's libFuzzer target with clang (its own build dir) and runs it for a
# bounded time. Usage: scripts/fuzz-strova.sh [seconds, default 20]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
dir=build/fuzz
jobs=${KV_JOBS:-$(nproc)}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DKV_SANITIZE=address;undefined" \
    -DKV_FUZZ=ON -DKV_WERROR=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_PYTHON=OFF >/dev/null
fi
if ! cmake --build "$dir" -j "$jobs" --target strova_fuzz >"$dir/fuzz-build.log" 2>&1; then
  tail -40 "$dir/fuzz-build.log"
  exit 1
fi
corpus="$dir/strova-corpus"
mkdir -p "$corpus"
echo "== fuzzing Strova_processBuffer for $seconds s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/bin/strova_fuzz" -max_total_time="$seconds" -max_len=512 -print_final_stats=0 \
  -artifact_prefix="$dir/" "$corpus" >"$dir/fuzz-run.log" 2>&1 || { tail -60 "$dir/fuzz-run.log"; exit 1; }
tail -1 "$dir/fuzz-run.log"
