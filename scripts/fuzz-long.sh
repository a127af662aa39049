#!/usr/bin/env bash
# Long fuzzing runs, by hand and not in CI: every fuzz target (or the ones named) for FUZZ_MINUTES
# (default 30) each, FUZZ_JOBS at a time (default 2), then what they found merged, minimised, into the
# kept corpus tests/fuzz/<target>/corpus/ (commit that directory afterwards).
#
#   scripts/fuzz-long.sh                      # all targets, 30 minutes each
#   FUZZ_MINUTES=5 scripts/fuzz-long.sh fuzz_gob fuzz_xml
#
# FUZZ_NICE (default 0) lowers the runs' priority so they can share the machine with other work; the
# summary then shows how much CPU each run actually got next to its wall time.
# Crashes are kept as build-fuzz/long/<target>/crash-* and make the script exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${FUZZ_MINUTES:-30}
seconds=${FUZZ_SECONDS:-$((minutes * 60))}  # for trying the script out
jobs=${FUZZ_JOBS:-2}
nice_level=${FUZZ_NICE:-0}
build=${FUZZ_BUILD:-build-fuzz}

if [[ -z ${FUZZ_NO_BUILD:-} ]]; then
  scripts/install-deps.sh
  CC=clang CXX=clang++ BUILD_TARGET=fuzz_all scripts/build.sh "$build" -DVORLIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$build"/tests/fuzz/*/fuzz_*; do [[ -x $f && -f $f ]] && targets+=("$(basename "$f")"); done
fi

source_dir() { dirname "$(find tests/fuzz -name "$1.cpp" | head -1)"; }

run_one() {
  local name=$1 bin out src
  bin=$(find "$build/tests/fuzz" -type f -name "$name" -perm -u+x | head -1)
  src=$(source_dir "$name")
  out=$root/$build/long/$name
  rm -rf "$out"; mkdir -p "$out/work" "$src/corpus"
  local inputs=("$out/work" "$src/corpus")
  [[ -d $src/seeds ]] && inputs+=("$src/seeds")
  # The work directory is the only one libFuzzer writes to; the kept corpus changes only by the merge.
  local rc=0
  ( TIMEFORMAT='%R %U %S'
    time (nice -n "$nice_level" "$bin" -max_total_time="$seconds" -print_final_stats=1 \
            -rss_limit_mb=2048 -artifact_prefix="$out/" "${inputs[@]}" > "$out/run.log" 2>&1) ) 2> "$out/time" || rc=$?
  echo "$rc" > "$out/rc"
  local merged=$out/merged; mkdir -p "$merged"
  "$bin" -merge=1 "$merged" "$src/corpus" "$out/work" > "$out/merge.log" 2>&1 || true
  if [[ -n $(ls -A "$merged") ]]; then
    rm -rf "$src/corpus"; mv "$merged" "$src/corpus"
  fi
}

running=0
for name in "${targets[@]}"; do
  echo "-- $name: ${seconds} s (started $(date -u +%H:%M:%S))"
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
done
wait || true

status=0
printf '\n%-22s %8s %8s %12s %10s %8s %8s %s\n' target wall_s cpu_s execs exec/s cov corpus result
for name in "${targets[@]}"; do
  out=$build/long/$name
  read -r wall user sys < "$out/time" || true
  cpu=$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { printf "%.0f", u + s }')
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/run.log" | awk '{print $2}' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/run.log" | tail -1 | awk '{print $2}')
  rate=$(awk -v e="${execs:-0}" -v w="${wall:-1}" 'BEGIN { printf "%.0f", e / (w > 0 ? w : 1) }')
  entries=$(find "$(source_dir "$name")/corpus" -type f | wc -l)
  result=ok
  if [[ $(cat "$out/rc") != 0 ]] || compgen -G "$out/crash-*" > /dev/null || compgen -G "$out/leak-*" > /dev/null ||
     compgen -G "$out/oom-*" > /dev/null || compgen -G "$out/timeout-*" > /dev/null; then
    result="FOUND: $(ls "$out" | grep -E '^(crash|leak|oom|timeout)-' | head -3 | tr '\n' ' ')(see $out/run.log)"
    status=1
  fi
  printf '%-22s %8.0f %8s %12s %10s %8s %8s %s\n' "$name" "${wall:-0}" "$cpu" "${execs:-?}" "$rate" "${cov:-?}" "$entries" "$result"
done
exit $status
