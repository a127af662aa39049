#!/usr/bin/env bash
# The attack suite: hubward in a sandbox with scripted local services, attacked one way at a time;
# each attack prints hubward's descriptors, resident memory and CPU, a good request's latency while
# it lasts, and a verdict (good request p50 under 100 ms, peak memory under 1 GiB, descriptors back
# to the baseline afterwards).
# Usage: bench/attack/run.sh [build dir, default build] [attack name ...]   (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}; shift || true
for p in hubward/hubward tests/fakes/rpcstub/rpcstub; do
  [[ -x $build/$p ]] || { echo "no $p in $build: build it first (scripts/build.sh)" >&2; exit 1; }
done
VORLIN_BIN_DIR=$(cd "$build" && pwd) PYTHONDONTWRITEBYTECODE=1 \
  PYTHONPATH="$root/bench/common" \
  /usr/bin/python3 "$here/attack.py" "$@"
