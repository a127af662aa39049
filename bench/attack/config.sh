#!/usr/bin/env bash
# Local faults on hubward's configuration path: the local copy polled 10,000 times while pushes rewrite
# it and read after kill -9, 100 pushes at once naming 100 ports, a local service that accepts the
# hand-off and never answers, records as large as a push may carry. Each case prints its figures and a
# verdict. Usage: bench/attack/config.sh [build dir, default build] [case ...]   (as root; about 2 minutes)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/config.py" hubward/hubward tests/fakes/rpcstub/rpcstub -- "$@"
