#!/usr/bin/env bash
# Relay benchmark: a relayed route (hubward -> RPC -> a stub migration agent that answers at once)
# against hubward's own answer on a route that makes no RPC call (a bad-input 400), side by side in
# one sandbox, both over mutual TLS with HTTP/1.1 keep-alive at 64 concurrent clients. Each run also
# measures the transport floor (floor.c): the relay's per-request loopback connection, CONNECT exchange,
# request, reply and close, in C over epoll with nothing else, an upper bound for the relay route.
# Usage: bench/relay/run.sh [build dir, default build] [bench.py options: --runs N --duration S
#        --ref-bin-dir DIR --count N]
# Needs root (the sandbox), built hubward and rpcstub, and nghttp2-client (h2load); --count needs valgrind.
. "$(dirname "$0")/../common/benchkit.sh"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
# h2load has no client-certificate option: the HTTPS benchmark's preloaded shim gives it one.
cc -shared -fPIC -O2 -Wall -o "$work/sslshim.so" "$root/bench/https/sslshim.c" -ldl
cc -std=c11 -O2 -Wall -o "$work/floor" "$here/floor.c"
bench_run "$here/bench.py" hubward/hubward tests/fakes/rpcstub/rpcstub -- "$@" --shim "$work/sslshim.so" --floor "$work/floor"
