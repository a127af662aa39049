#!/usr/bin/env bash
# statusward's attack suite: statusward in a sandbox with OSTRA issuing tokens, attacked one way at a
# time (a burst of port moves, half-sent large RPC messages, 2,000 slow heads, probes that leave
# processes behind); each attack prints time, CPU, resident memory, descriptors, threads, what it
# measured and a verdict.
# Usage: bench/attack/statusward.sh [build dir, default build] [attack name ...]   (as root)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/statusward_attack.py" statusward/statusward tests/e2e/statusward/gorpc/statuswardrpc -- "$@"
