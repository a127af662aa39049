#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build, the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

fuzz_seconds=${FUZZ_SECONDS:-20}
status=0

echo "== release build"
# The system test's Debian root is fetched while the release build compiles: the download waits on
# the network, the compiler on the processors. The test makes the root itself if this fails.
mkdir -p build/system-root
(/usr/bin/python3 tests/system/container.py build/system-root > build/system-root.log 2>&1 || true) &
root_job=$!
scripts/build.sh build
(cd build && ctest --output-on-failure -j2 --timeout 300) || status=1

echo "== system test (the package on a booted Debian 12 container)"
wait "$root_job"; cat build/system-root.log
tests/system/run.sh build || status=1

echo "== sanitizer build (ASan + UBSan)"
scripts/build.sh build-asan -DVORLIN_SANITIZE=ON -DVORLIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
(cd build-asan && ctest --output-on-failure -j2 --timeout 600 -LE nosan) || status=1

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ BUILD_TARGET=fuzz_all scripts/build.sh build-fuzz -DVORLIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# One target per processor: each run is single-threaded and the machine has two.
fuzz_one() {
  local f=$1 name corpus dir d inputs=()
  name=$(basename "$f")
  # libFuzzer writes new inputs only into its first directory: the kept corpus and the seeds after it
  # are read, so the run leaves the repository as it was; crash inputs go to build-fuzz too.
  corpus=$root/build-fuzz/corpus/$name; mkdir -p "$corpus" build-fuzz/artifacts
  dir=$(dirname "$(find tests/fuzz -name "$name.cpp" | head -1)")
  for d in "$dir/corpus" "$dir/seeds"; do [[ -d $d ]] && inputs+=("$d"); done
  if "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="build-fuzz/artifacts/$name-" \
       "$corpus" "${inputs[@]}" > "build-fuzz/$name.log" 2>&1; then
    echo "-- $name: ok, $(find "$corpus" -type f | wc -l) inputs found beyond the kept corpus and seeds"
  else
    echo "-- $name: FAILED"; tail -40 "build-fuzz/$name.log"; return 1
  fi
}
targets=()
for f in build-fuzz/tests/fuzz/*/fuzz_*; do [[ -x $f && -f $f ]] && targets+=("$f"); done
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  fuzz_one "${targets[i]}" > build-fuzz/pair.0.out & first=$!
  second=
  if ((i + 1 < ${#targets[@]})); then fuzz_one "${targets[i + 1]}" > build-fuzz/pair.1.out & second=$!; fi
  wait "$first" || status=1
  if [[ -n $second ]]; then wait "$second" || status=1; fi
  cat build-fuzz/pair.0.out
  if [[ -n $second ]]; then cat build-fuzz/pair.1.out; fi
done

if ((status == 0)); then echo "ALL TEST STAGES PASSED"; else echo "SOME TEST STAGE FAILED"; fi
exit $status
