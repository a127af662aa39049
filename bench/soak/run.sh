#!/usr/bin/env bash
# Soak: hubward in a sandbox with stub local services, under HTTP/1.1 and HTTP/2 traffic over mixed
# routes for a while (10 minutes unless told), while a chaos loop kills, restarts and stalls the
# migration agent, the scanner and statusward. Every answer is checked against what its route gives
# for its service's state; hubward's descriptors and resident memory are read every 5 s; the end
# prints the figures and a verdict (no descriptor leak, resident memory flat, no mismatch).
# Usage: bench/soak/run.sh [build dir, default build] [soak.py options: --duration S --rate N
#        --clients N --grace S --seed N]   (as root; not run by CI)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/soak.py" hubward/hubward tests/fakes/rpcstub/rpcstub -- "$@"
