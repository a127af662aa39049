#!/usr/bin/env bash
# Hostile directories against hubward's discovery: one that never speaks, one that resets every
# connection, one whose bind refusal quotes the password, one that sends a 100 MB value. Each case
# prints time, CPU, peak resident memory, descriptors, what was logged and a verdict.
# Usage: bench/attack/directory.sh [build dir, default build] [case ...]   (as root; about 2 minutes)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/directory.py" hubward/hubward -- "$@"
