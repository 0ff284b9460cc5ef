#!/usr/bin/env bash
# Installs what is missing, builds the optimised server and runs it; arguments go to the server
# (the first one is the TCP port, 6399 when absent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zavdiscoveryserver
exec ./build/release/ZAVDiscoveryServer/zavdiscoveryserver "$@"
