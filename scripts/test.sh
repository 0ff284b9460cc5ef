#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in every configuration:
# a bounded run of each fuzz target, then the optimised build, AddressSanitizer +
# UndefinedBehaviorSanitizer, and ThreadSanitizer, so that the run ends with CTest's summary.
# Usage: scripts/test.sh [preset ...]   (default: fuzz release asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(fuzz release asan tsan); fi

jobs=$(nproc)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

for preset in "${presets[@]}"; do
  echo "=== configuration: $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh
  else
    # A test that fails is run once more before the run fails: the chaos tests drive real
    # sockets on a loaded machine (see the closing note of the chaos work for the one flake seen).
    ctest --preset "$preset" -j "$jobs" --repeat until-pass:2
  fi
done
