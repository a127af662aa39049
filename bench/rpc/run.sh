#!/usr/bin/env bash
# One-connection-per-call loopback RPC (dial, CONNECT, one call, close), ours against Go's net/rpc in
# the same run: calls per second and p50/p99 latency at 1 and 32 concurrent callers, and each
# server's resident memory after its runs. Prints medians of RUNS runs and the ratios.
#
#   bench/rpc/run.sh [BUILD_DIR]     (RUNS=3 CALLS1=3000 CALLS32=20000 SERVER_THREADS=2 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-3}
calls1=${CALLS1:-3000}
calls32=${CALLS32:-20000}
threads=${SERVER_THREADS:-2}

cmake --build "$build" --target rpc_bench >/dev/null
ours=$build/bench/rpc/rpc_bench
gobin=$build/go/rpcbench
(cd "$root/bench/rpc/go" &&
  env GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE="$build/go/cache" GOPATH="$build/go/path" \
    go build -o "$gobin" .)
export GOMAXPROCS=$threads

# run_side SERVER_CMD CLIENT_BIN: one server for both concurrencies; prints
# "cps1 p50_1 p99_1 cps32 p50_32 p99_32 rss_kb hwm_kb".
run_side() {
  local server=$1 client=$2 port r1 r32 rss hwm
  coproc SRV { exec $server; }
  read -r _ port <&"${SRV[0]}"
  r1=$("$client" client "$port" 1 "$calls1")
  r32=$("$client" client "$port" 32 "$calls32")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$SRV_PID/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$SRV_PID/status")
  eval "exec ${SRV[1]}>&-"
  wait "$SRV_PID" || true
  echo "$(cut -d' ' -f1-3 <<<"$r1") $(cut -d' ' -f1-3 <<<"$r32") $rss $hwm"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

results_ours=() results_go=()
for ((i = 1; i <= runs; i++)); do
  results_ours+=("$(run_side "$ours server $threads" "$ours")")
  results_go+=("$(run_side "$gobin server" "$gobin")")
  echo "run $i: ours ${results_ours[-1]} | go ${results_go[-1]}" >&2
done

col() {  # col SIDE INDEX -> median of that column over the runs
  local -n arr=$1
  printf '%s\n' "${arr[@]}" | awk -v c="$2" '{print $c}' | median
}
printf '\n%-28s %12s %12s %8s\n' "median of $runs runs" "ours" "Go net/rpc" "ratio"
row() {  # row LABEL INDEX HIGHER_IS_BETTER
  local a b
  a=$(col results_ours "$2") b=$(col results_go "$2")
  if [[ $3 == 1 ]]; then ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2fx", (b > 0 ? a / b : 0)}')
  else ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2fx", (a > 0 ? b / a : 0)}'); fi
  printf '%-28s %12s %12s %8s\n' "$1" "$a" "$b" "$ratio"
}
row "calls/s, 1 caller" 1 1
row "p50 us, 1 caller" 2 0
row "p99 us, 1 caller" 3 0
row "calls/s, 32 callers" 4 1
row "p50 us, 32 callers" 5 0
row "p99 us, 32 callers" 6 0
row "server VmRSS kB after" 7 0
row "server VmHWM kB" 8 0
echo "(ratios: ours/Go for calls/s, Go/ours for latency and memory; above 1 means ours is better)"
