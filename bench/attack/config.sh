#!/usr/bin/env bash
# Local faults on hubward's configuration path: the local copy polled 10,000 times while pushes rewrite
# it and read after kill -9, 100 pushes at once naming 100 ports, a local service that accepts the
# hand-off and never answers, records as large as a push may carry. Each case prints its figures and a
# verdict. Usage: bench/attack/config.sh [build dir, default build] [case ...]   (as root; about 2 minutes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/common/benchkit.sh"
build=$(bench_build "${1:-$root/build}" hubward/hubward tests/fakes/rpcstub/rpcstub); shift || true
bench_python "$build" "$here/config.py" "$@"
