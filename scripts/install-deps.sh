#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, and nothing that is already there.
# Usage: scripts/install-deps.sh [--server]  (as root, or with sudo available)
#   --server  only what building the server itself needs (no test framework, no clang)
# Recommended packages are left out: libasio-dev alone would pull some 160 MB of Boost that
# nothing here uses.
set -euo pipefail

SERVER_PACKAGES=(cmake ninja-build g++ libasio-dev libxml2-dev)
# iproute2 gives the vanishing-peer test its network namespaces; without it the test skips and
# the suite here would not be the suite CI runs.
TEST_PACKAGES=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2)

PACKAGES=("${SERVER_PACKAGES[@]}")
case "${1:-}" in
  --server) ;;
  "") PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--server]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "install-deps: these packages are missing and we are not root: ${missing[*]}" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -q; then
  echo "install-deps: apt-get update failed" >&2
  exit 1
fi
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
