#!/usr/bin/env bash
# Exact results (iterations, costs and estimates in hexadecimal) of the solver benchmarks'
# problems: the chains, the NIST problems and the 3-D map solve, each in a fresh process with
# address randomisation off, for comparing two builds bit by bit:
#   bench/solver_digests.sh build/release > after.txt; bench/solver_digests.sh ../old/build > before.txt
# Cost functions are summed in address order, so a change in what is allocated before or between
# them can move the last bits of sums over many of them (the map's shared variables) with no change
# in the arithmetic; the same build gives other bits under another malloc setting. With
# --creation-order, objects are laid out in the order of their creation (bench/orderedheap.c, a
# preloaded allocator that never reuses memory), which takes the heap out of the comparison.
# Usage: bench/solver_digests.sh [--creation-order] [build dir, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preload=""
ordered=0
if [[ "${1:-}" == "--creation-order" ]]; then
  shift
  ordered=1
fi
build=${1:-$root/build/release}
bin=$build/bin
if ((ordered)); then
  preload=$build/lib/liborderedheap.so  # bench/orderedheap.c
  [[ -f $preload ]] || { echo "no $preload: build the benchmarks first" >&2; exit 1; }
fi
export OPENBLAS_NUM_THREADS=1
run() { LD_PRELOAD=$preload setarch -R "$@"; }
for n in 1000 10000 100000; do run "$bin/qoncore_vs_ceres_bench" --digest "chain $n"; done
for name in Misra1a Chwirut2 DanWood Eckerle4 Rat43; do
  for s in 1 2; do run "$bin/qoncore_vs_ceres_bench" --digest "$name start $s"; done
done
for n in 1000 36000; do run "$bin/fieldmap_bench" --digest "$n"; done
