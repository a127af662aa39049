#!/usr/bin/env bash
# Health query benchmark: statusward answering a health query over 50 probes that each sleep 100 ms
# and print a report, against a shell baseline running the same 50 probes at once (xargs -P 50) and
# collecting their output, side by side in one sandbox; also statusward's resident memory.
# Usage: bench/health/run.sh [build dir, default build] [bench.py options: --runs N --probes N]
# Needs root (the sandbox), built statusward, hubward's e2e helpers, and the Go client of the
# statusward e2e tests (target go_statuswardrpc).
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/bench.py" statusward/statusward tests/e2e/statusward/gorpc/statuswardrpc -- "$@"
