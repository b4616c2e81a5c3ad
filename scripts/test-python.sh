#!/usr/bin/env bash
# Runs the Python tests against the release build: the extension module's tests and the
# application's tests, under a virtual display. Expects scripts/setup.sh to have built.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PYTHONPATH="$root/build/release/python${PYTHONPATH:+:$PYTHONPATH}"
export OPENCV_LOG_LEVEL=ERROR
export PYTHONDONTWRITEBYTECODE=1

dirs=()
for d in karvexzel_pc_sdk/tests tembra/tests; do
  [[ -d "$d" ]] && dirs+=("$d")
done
if ((${#dirs[@]} == 0)); then
  echo "no Python tests yet"
  exit 0
fi
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${dirs[@]}" "$@"
rc=$?
# pytest's 5 means it collected no test, which is not a failure here.
[[ $rc -eq 5 ]] && rc=0
exit $rc
