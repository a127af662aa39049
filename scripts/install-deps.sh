#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: installs only what is missing, and refreshes the package lists only then.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev               # fuzz targets (libFuzzer) and sanitizer runtimes
  libboost1.81-dev libboost-json1.81-dev # Asio, Beast, JSON parser
  libssl-dev openssl                     # TLS
  libnghttp2-dev                         # HTTP/2 server
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-go                              # Go net/rpc peers for interop tests
  curl nghttp2-client                    # real HTTP/1.1 and HTTP/2 clients in end-to-end tests
  fuse3 libfuse3-dev                     # fake of the cluster admin files
  util-linux iproute2 procps psmisc      # unshare, ip, ps, fuser for the sandbox
  nginx-light apache2-utils              # benchmark reference server and load tool
  valgrind                               # the benchmarks' instruction counts (callgrind)
  python3 python3-pytest python3-cryptography # end-to-end sandbox harness and its certificates
  slapd ldap-utils                       # throwaway directory and its search client in tests
  systemd logrotate file dpkg-dev        # the package: unit verification, rotation snippet, dependency list
  zookeeper python3-kazoo                # a real ZooKeeper started by the tests (no service) and a second client
  debootstrap systemd-container          # the system test: a Debian 12 root booted with systemd-nspawn
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # slapd must not make a system-wide directory on install; the tests make their own.
  echo 'slapd slapd/no_configuration boolean true' | debconf-set-selections
  # A fresh machine has no package lists yet; refresh them once before installing.
  apt-get update -qq
  # nginx must not start a system-wide service on install; the benchmark runs its own instance.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
