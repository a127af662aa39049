#!/usr/bin/env bash
# The attack suite: hubward in a sandbox with scripted local services, attacked one way at a time;
# each attack prints hubward's descriptors, resident memory and CPU, a good request's latency while
# it lasts, and a verdict (good request p50 under 100 ms, peak memory under 1 GiB, descriptors back
# to the baseline afterwards).
# Usage: bench/attack/run.sh [build dir, default build] [attack name ...]   (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/common/benchkit.sh"
build=$(bench_build "${1:-$root/build}" hubward/hubward tests/fakes/rpcstub/rpcstub); shift || true
bench_python "$build" "$here/attack.py" "$@"
