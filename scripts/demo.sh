#!/usr/bin/env bash
# Builds the programs and runs a sandboxed deployment of hubward on this machine: real mutual TLS,
# HTTP/1.1 and HTTP/2, scripted local services on their loopback ports, requests as OSTRA sends them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
VORLIN_BIN_DIR=$PWD/build PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/e2e/demo.py
