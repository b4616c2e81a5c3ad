#!/usr/bin/env bash
# Paired sparse solver benchmark: partial inverse against one factorisation, and compress, with
# single-threaded BLAS (the comparison), then the partial inverse again with 4 BLAS threads.
# CHOLMOD's OpenMP threads sleep instead of spinning between regions (a loaded machine otherwise
# distorts every supernodal factorisation). Extra arguments go to the benchmark (e.g. --reps=9).
# Usage: bench/run_sparse_solver_bench.sh [build dir, default build/release] [args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
shift || true
bin=$build/bin/sparse_solver_bench
[[ -x $bin ]] || { echo "no $bin: build the release configuration first" >&2; exit 1; }
export OMP_WAIT_POLICY=passive
echo "== OPENBLAS_NUM_THREADS=1"
OPENBLAS_NUM_THREADS=1 "$bin" "$@"
echo
echo "== OPENBLAS_NUM_THREADS=4 (partial inverse only)"
OPENBLAS_NUM_THREADS=4 "$bin" --only=inverse "$@"
