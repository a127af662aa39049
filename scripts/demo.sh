#!/usr/bin/env bash
# The whole agent side in one private sandbox on this machine, toured as OSTRA drives it: installs
# what is missing, builds what the tour runs (the three programs and the stub local service; no tests,
# no benchmarks), then runs tests/e2e/demo.py (the directory, a fake OSTRA, stub local services, real
# probes, statusward, hubward and selfprobe). Needs root. The build folder is build/ unless given as
# $1. The sandbox goes with the run; the logs are copied to a temp dir it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DVORLIN_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target hubward statusward selfprobe rpcstub
VORLIN_BIN_DIR=$PWD/$dir PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/e2e/demo.py
