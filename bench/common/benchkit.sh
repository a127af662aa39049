# What the sandboxed benches' scripts share, sourced first: strict mode, `here` (the script's folder)
# and `root` (the tree), and bench_run, which checks the build for the programs a bench needs and
# starts its Python with the shared kit on its path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# bench_build DIR PROGRAM...: prints DIR as an absolute path once every PROGRAM (relative to it) is built.
bench_build() {
  local dir=$1 p
  shift
  for p in "$@"; do
    [[ -x $dir/$p ]] || { echo "no $p in $dir: build it first (scripts/build.sh)" >&2; return 1; }
  done
  (cd "$dir" && pwd)
}

# bench_python BUILD SCRIPT [ARG...]: runs the bench script against the programs of BUILD.
bench_python() {
  local build=$1
  shift
  VORLIN_BIN_DIR=$build PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$root/bench/common" /usr/bin/python3 "$@"
}

# bench_run SCRIPT PROGRAM... -- [BUILD DIR] [ARG...]: the usual body of a bench's script. The build
# (the first argument unless it is an option; default: build) must hold every PROGRAM; SCRIPT then
# runs against it with the remaining arguments.
bench_run() {
  local script=$1 programs=() build=$root/build
  shift
  while [[ $1 != -- ]]; do programs+=("$1"); shift; done
  shift
  if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
  build=$(bench_build "$build" "${programs[@]}")
  bench_python "$build" "$script" "$@"
}
