#!/usr/bin/env bash
# Sets up (packages, builds) and runs every test: C++ tests in an optimised build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the Python tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
scripts/setup.sh release asan

status=0
jobs=$(nproc)
echo "== C++ tests (release)"
ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=error || status=1
echo "== C++ tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error || status=1

if [[ -x scripts/test-python.sh ]]; then
  echo "== Python tests"
  scripts/test-python.sh || status=1
  if [[ -d build/asan/python ]]; then
    echo "== Python module tests (address sanitizer)"
    scripts/test-python.sh --asan || status=1
  fi
fi
echo "== all tests finished in $((SECONDS - start)) s with status $status"
exit $status
