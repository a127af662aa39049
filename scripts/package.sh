#!/usr/bin/env bash
# Builds the programs alone (no tests, no benchmarks) into build-package/ and makes the Debian
# package from them. Prints the package's path. Install with dpkg -i, remove with dpkg -r vorlin-agents.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=${1:-build-package}
cmake -S . -B "$dir" -G Ninja -DVORLIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLIN_TESTS=OFF -DVORLIN_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
ls -1 "$PWD/$dir"/vorlin-agents_*.deb
