#!/usr/bin/env bash
# Sets up (packages, build) and starts the recording application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ -z "${DISPLAY:-}" ]]; then
  echo "No display found (DISPLAY is not set); to try the program on a virtual display run: xvfb-run -a -s \"-screen 0 1280x1024x24\" scripts/run.sh" >&2
  exit 1
fi
scripts/setup.sh release
if [[ ! -f tembra/main.py ]]; then
  echo "The recording application is not built yet; the libraries are built in build/release."
  exit 0
fi
export PYTHONPATH="$root/build/release/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 tembra/main.py "$@"
