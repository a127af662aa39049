#!/usr/bin/env bash
# Builds the programs, tests and benchmarks into build/ (or the folder given as $1).
# Extra arguments go to CMake's configure step, e.g. scripts/build.sh build-asan -DVORLIN_SANITIZE=ON
# BUILD_TARGET limits the build to one target (the fuzz build builds only fuzz_all).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G Ninja -DVORLIN_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
