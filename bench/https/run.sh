#!/usr/bin/env bash
# HTTPS benchmark: hubward against nginx (same certificates, same 404 answer, mutual TLS), in one sandbox.
# Usage: bench/https/run.sh [build dir, default build] [bench.py options: --runs N --duration S --idle N]
# Needs root (the sandbox), a built hubward, nginx-light and nghttp2-client (h2load).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}; shift || true
[[ -x $build/hubward/hubward ]] || { echo "no hubward in $build: build it first (scripts/build.sh)" >&2; exit 1; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
# h2load has no client-certificate option: this preloaded shim gives every TLS context the certificate.
cc -shared -fPIC -O2 -Wall -o "$work/sslshim.so" "$here/sslshim.c" -ldl
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/bench.py" --bin-dir "$(cd "$build" && pwd)" \
  --shim "$work/sslshim.so" "$@"
