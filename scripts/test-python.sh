#!/usr/bin/env bash
# Runs the Python tests against the release build: the extension module's tests and the
# application's tests, under a virtual display. Expects scripts/setup.sh to have built.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# --asan: only the extension module's tests, against the sanitizer build's module, with the
# sanitizer runtime preloaded into the interpreter (leaks off: the interpreter keeps its own).
kind=release
dirs_wanted=(karvexzel_pc_sdk/tests tembra/tests)
left_out=()
if [[ "${1:-}" == "--asan" ]]; then
  shift
  kind=asan
  dirs_wanted=(karvexzel_pc_sdk/tests)
  # Forks while sensors stream run without sanitizers only: the runtime does not take its
  # allocator's locks across a fork, and a child may wait for ever in its malloc.
  left_out=(--ignore=karvexzel_pc_sdk/tests/test_sdk_fork.py)
  # libstdc++ too: the interpreter does not link it, and the runtime must find its __cxa_throw.
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)"
  export PYTHONMALLOC=malloc
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
export PYTHONPATH="$root/build/$kind/python${PYTHONPATH:+:$PYTHONPATH}"
export OPENCV_LOG_LEVEL=ERROR
export PYTHONDONTWRITEBYTECODE=1
# Tests run on parallel workers: most of their time is spent waiting on sensors, timers and
# child processes, not on the processor. Each window-test worker gets its own X display.
export PYTHONPATH="$root/scripts:$PYTHONPATH"
workers=${KV_TEST_WORKERS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
((workers >= 2)) || workers=2
parallel=(-n "$workers" -p pytest_worker_display)

dirs=()
for d in "${dirs_wanted[@]}"; do
  [[ -d "$d" ]] && dirs+=("$d")
done
if ((${#dirs[@]} == 0)); then
  echo "no Python tests yet"
  exit 0
fi
if [[ $kind == asan ]]; then
  # The module's tests need no display; keep the preloaded runtime out of the X server.
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${parallel[@]}" "${left_out[@]}" "${dirs[@]}" "$@"
else
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${parallel[@]}" "${dirs[@]}" "$@"
fi
rc=$?
# pytest's 5 means it collected no test, which is not a failure here.
[[ $rc -eq 5 ]] && rc=0
exit $rc
