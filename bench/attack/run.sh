#!/usr/bin/env bash
# The attack suite: hubward in a sandbox with scripted local services, attacked one way at a time;
# each attack prints hubward's descriptors, resident memory and CPU, a good request's latency while
# it lasts, and a verdict (good request p50 under 100 ms, peak memory under 1 GiB, descriptors back
# to the baseline afterwards).
# Usage: bench/attack/run.sh [build dir, default build] [attack name ...]   (as root)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/attack.py" hubward/hubward tests/fakes/rpcstub/rpcstub -- "$@"
