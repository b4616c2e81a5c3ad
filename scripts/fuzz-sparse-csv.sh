#!/usr/bin/env bash
# Builds the matrix-file fuzz target with clang and runs it for a bounded time.
# Usage: scripts/fuzz-sparse-csv.sh [seconds]   (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
cmake -S sparse_solver/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j3
corpus=build/fuzz/corpus
mkdir -p "$corpus"
printf '\x000,0,1.5\n2,1,-3\n' > "$corpus/triplets"
printf '\x01; c\n3,0,1,0,2,0,0,0,3,0,4\n' > "$corpus/blocks"
build/fuzz/protosparse_csv_fuzz -max_total_time="$seconds" -max_len=512 -print_final_stats=1 "$corpus"
