#!/usr/bin/env bash
# Installs what the server needs and is missing, builds the optimised server alone (no tests, no
# benchmarks, so neither GoogleTest nor clang is needed) and runs it; arguments go to the server
# (the first one is the TCP port, 6399 when absent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --server
cmake -S . -B build/server -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF -DZAV_BENCH=OFF \
    >/dev/null
cmake --build build/server --target zavdiscoveryserver
exec ./build/server/ZAVDiscoveryServer/zavdiscoveryserver "$@"
