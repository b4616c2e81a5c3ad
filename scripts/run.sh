#!/usr/bin/env bash
# Sets up (packages, build) and starts the recording application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh release
if [[ ! -f tembra/main.py ]]; then
  echo "The recording application is not built yet; the libraries are built in build/release."
  exit 0
fi
exec /usr/bin/python3 tembra/main.py "$@"
