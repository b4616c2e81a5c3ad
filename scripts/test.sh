#!/usr/bin/env bash
# Sets up (packages, builds) and runs every test: C++ tests in an optimised build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the Python tests. Ends with each
# test runner's own summary line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
scripts/setup.sh release asan

status=0
jobs=${KV_JOBS:-$(nproc)}
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log

echo "== C++ tests (release)"
ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=error 2>&1 | tee "$logs/release.log" \
  || status=1
echo "== C++ tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error 2>&1 | tee "$logs/asan.log" \
  || status=1
echo "== threaded C++ tests (thread sanitizer)"
# Only the executables labelled "threads" are built here, which keeps this stage cheap.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread \
  -DKV_BUILD_BENCH=OFF -DKV_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target thread_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L threads -j "$jobs" --output-on-failure --no-tests=error 2>&1 \
  | tee "$logs/tsan.log" || status=1

if [[ -x scripts/fuzz-strova.sh ]]; then
  echo "== Fuzzing the packet processor (bounded)"
  scripts/fuzz-strova.sh 20 2>&1 | tee "$logs/fuzz-strova.log" || status=1
fi
if [[ -x scripts/test-python.sh ]]; then
  echo "== Python tests"
  scripts/test-python.sh 2>&1 | tee "$logs/python.log" || status=1
  if [[ -d build/asan/python ]]; then
    echo "== Python module tests (address sanitizer)"
    scripts/test-python.sh --asan 2>&1 | tee "$logs/python-asan.log" || status=1
  fi
fi

echo "== summary (all tests took $((SECONDS - start)) s, status $status)"
for kind in release asan tsan; do
  echo "C++ $kind: $(grep -E 'tests passed|No tests were found' "$logs/$kind.log" | tail -1)"
done
[[ -f "$logs/fuzz-strova.log" ]] && echo "Fuzz (packet processor): $(tail -1 "$logs/fuzz-strova.log")"
[[ -f "$logs/python.log" ]] && echo "Python: $(grep -v '^\s*$' "$logs/python.log" | tail -1)"
[[ -f "$logs/python-asan.log" ]] && echo "Python (address sanitizer): $(grep -v '^\s*$' "$logs/python-asan.log" | tail -1)"
exit $status
