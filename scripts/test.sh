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
scripts/build.sh build
(cd build && ctest --output-on-failure -j2 --timeout 300) || status=1

echo "== system test (the package on a booted Debian 12 container)"
tests/system/run.sh build || status=1

echo "== sanitizer build (ASan + UBSan)"
scripts/build.sh build-asan -DVORLIN_SANITIZE=ON -DVORLIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
(cd build-asan && ctest --output-on-failure -j2 --timeout 600 -LE nosan) || status=1

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ BUILD_TARGET=fuzz_all scripts/build.sh build-fuzz -DVORLIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
for f in build-fuzz/tests/fuzz/*/fuzz_*; do
  [[ -x $f && -f $f ]] || continue
  name=$(basename "$f")
  # libFuzzer writes new inputs only into its first directory: the kept corpus and the seeds after it
  # are read, so the run leaves the repository as it was; crash inputs go to build-fuzz too.
  corpus=$root/build-fuzz/corpus/$name; mkdir -p "$corpus" build-fuzz/artifacts
  dir=$(dirname "$(find tests/fuzz -name "$name.cpp" | head -1)")
  inputs=()
  for d in "$dir/corpus" "$dir/seeds"; do [[ -d $d ]] && inputs+=("$d"); done
  echo "-- $name"
  if "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="build-fuzz/artifacts/$name-" \
       "$corpus" "${inputs[@]}" > "build-fuzz/$name.log" 2>&1; then
    echo "   ok: $(find "$corpus" -type f | wc -l) inputs found beyond the kept corpus and seeds"
  else
    echo "   FAILED: see below"; tail -40 "build-fuzz/$name.log"; status=1
  fi
done

if ((status == 0)); then echo "ALL TEST STAGES PASSED"; else echo "SOME TEST STAGE FAILED"; fi
exit $status
