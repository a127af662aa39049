#!/usr/bin/env bash
# HTTPS benchmark: hubward against nginx (same certificates, same 404 answer, mutual TLS), in one sandbox.
# Usage: bench/https/run.sh [build dir, default build] [bench.py options: --runs N --duration S --idle N
#        --ref-bin-dir DIR --count N]
# Needs root (the sandbox), a built hubward, nginx-light and nghttp2-client (h2load); --count needs valgrind.
. "$(dirname "$0")/../common/benchkit.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
# h2load has no client-certificate option: this preloaded shim gives every TLS context the certificate.
cc -shared -fPIC -O2 -Wall -o "$work/sslshim.so" "$here/sslshim.c" -ldl
bench_run "$here/bench.py" hubward/hubward -- "$@" --shim "$work/sslshim.so"
