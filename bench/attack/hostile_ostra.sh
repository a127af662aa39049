#!/usr/bin/env bash
# A hostile OSTRA against both agents' configuration fetch at start-up: a redirect to plain HTTP, a
# 1 GiB answer (declared, and chunked without end), a trickle and silence. Each case prints the
# agent's CPU, peak resident memory, descriptors and what it logged, with a verdict (no plain-HTTP
# exchange, peak under 64 MiB over the idle figure, under 1 s of CPU in all for a refused answer
# and under 1 s a minute while OSTRA trickles or is silent). About 3 minutes.
# Usage: bench/attack/hostile_ostra.sh [build dir, default build] [hubward|statusward] [case ...]   (as root)
. "$(dirname "$0")/../common/benchkit.sh"
bench_run "$here/hostile_ostra.py" hubward/hubward statusward/statusward -- "$@"
