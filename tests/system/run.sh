#!/usr/bin/env bash
# The package on a real systemd: builds the Debian package from a release build folder, boots a
# Debian 12 container (made once by debootstrap and kept under <build>/system-root) with
# systemd-nspawn on a private network, installs the package there with apt and runs
# tests/system/test_units.py against it. Needs root.
#
#   tests/system/run.sh [build-folder]          (default: build)
#
# Skips, with the reason, only where a container cannot be booted at all.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")

skip() { echo "SYSTEM TEST SKIPPED: $*"; exit 0; }
((EUID == 0)) || skip "needs root"
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "system test: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
# nspawn needs a mount namespace of its own and the cgroup file system; without them nothing boots.
unshare --mount true 2>/dev/null || skip "no mount namespaces here (unshare --mount fails)"
[[ -d /sys/fs/cgroup ]] || skip "no cgroup file system"

for prog in hubward statusward selfprobe; do
  [[ -x $build/$prog/$prog ]] || { echo "system test: $build/$prog/$prog is not built"; exit 1; }
done
[[ -x $build/tests/fakes/rpcstub/rpcstub ]] || { echo "system test: the rpcstub fake is not built"; exit 1; }

cache=$build/system-root
mkdir -p "$cache/deb"
rm -f "$cache"/deb/vorlin-agents_*.deb
(cd "$build" && cpack -G DEB -B "$cache/deb" >/dev/null)
deb=$(ls "$cache"/deb/vorlin-agents_*.deb)

VORLIN_BIN_DIR=$build VORLIN_DEB=$deb PYTHONDONTWRITEBYTECODE=1 \
  exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -s --rootdir tests/system tests/system/test_units.py
