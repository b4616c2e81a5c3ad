#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds.
# Usage: scripts/setup.sh [release|asan|tsan ...]   (default: release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/debian-packages.txt)
# One dpkg query for the whole list keeps this quick when everything is there.
installed=" $( (dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true) |
  awk '/ install ok installed$/ {printf "%s ", $1}')"
missing=()
for pkg in "${wanted[@]}"; do
  [[ "$installed" == *" $pkg "* ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=${KV_JOBS:-$(nproc)}  # KV_JOBS limits parallel compile jobs on a shared machine
builds=("$@")
((${#builds[@]})) || builds=(release)
for kind in "${builds[@]}"; do
  dir="build/$kind"
  case "$kind" in
    release) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
    # Sanitizer builds: light optimisation and line tables only, enough for readable reports and
    # much quicker to compile than full debug information.
    asan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                   "-DKV_SANITIZE=address;undefined" -DKV_BUILD_BENCH=OFF) ;;
    tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                   -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF -DKV_BUILD_PYTHON=OFF) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  echo "== configure and build: $kind"
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
done
