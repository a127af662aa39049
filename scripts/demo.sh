#!/usr/bin/env bash
# The whole agent side in one private sandbox on this machine, toured as OSTRA drives it: installs
# what is missing, builds, then runs tests/e2e/demo.py (the directory, a fake OSTRA, stub local
# services, real probes, statusward, hubward and selfprobe). Needs root. The build folder is build/
# unless given as $1. The sandbox goes with the run; the logs are copied to a temp dir it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
scripts/install-deps.sh
scripts/build.sh "$dir"
VORLIN_BIN_DIR=$PWD/$dir PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/e2e/demo.py
