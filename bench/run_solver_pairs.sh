#!/usr/bin/env bash
# The optimisation framework and the field-map solve side by side with Ceres: sparse chains, the
# NIST problems and the 3-D map solve, each pair alternating, medians of wall-clock and process
# CPU time, with the load average. Single-threaded BLAS on both sides.
# Usage: bench/run_solver_pairs.sh [build dir, default build/release] [label filter for the chains and NIST]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
export OPENBLAS_NUM_THREADS=1
echo "== qoncore vs Ceres"
"$build/bin/qoncore_vs_ceres_bench" "${2:-}"
echo "== 3-D field-map solve vs Ceres"
"$build/bin/fieldmap_bench" --pairs
