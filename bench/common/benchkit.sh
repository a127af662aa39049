# What the sandboxed benches' run.sh share (sourced after `root` is set): the build directory,
# checked for the programs a bench needs, and Python started with the shared kit on its path.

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
