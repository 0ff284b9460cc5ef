#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in every configuration:
# a bounded run of each fuzz target, then the optimised build, AddressSanitizer +
# UndefinedBehaviorSanitizer, and ThreadSanitizer, so that the run ends with CTest's summary.
# A test runs once: one that fails fails the run.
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

build() {
  echo "=== build: $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# The fuzz targets take one core each for a minute: they run while the other configurations
# build, and their report is printed once they are done.
fuzz_pid=""
fuzz_log=""
tested=()
for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    build fuzz
    fuzz_log=build/fuzz/fuzz.out
    bash scripts/fuzz.sh >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
  else
    tested+=("$preset")
  fi
done
for preset in "${tested[@]}"; do
  build "$preset"
done
if [ -n "$fuzz_pid" ]; then
  echo "=== fuzz ==="
  fuzz_status=0
  wait "$fuzz_pid" || fuzz_status=$?
  cat "$fuzz_log"
  if [ "$fuzz_status" -ne 0 ]; then
    echo "fuzz: a target failed (whole outputs in build/fuzz/fuzz-logs)" >&2
    exit "$fuzz_status"
  fi
fi

# The keepalive test waits out the kernel's keepalive timers, which no sanitizer changes: it
# runs in the optimised build only. The tests that load the whole machine (the chaos run, the
# stop under load; the load smoke is in the optimised build only) run alone, never beside a
# test with a latency bound: CTest runs them on their own within a configuration, and the
# sanitized configurations, which share the machine, run them only in a phase of their own.
loading='^(ChaosRun|ShutdownUnderLoad)\.'
run_tests() { # preset jobs [ctest arguments]
  local preset=$1 j=$2
  shift 2
  local extra=()
  if [ "$preset" != release ]; then extra=(-LE keepalive); fi
  ctest --preset "$preset" -j "$j" "${extra[@]}" "$@"
}

sanitized=()
for preset in "${tested[@]}"; do
  if [ "$preset" = release ]; then
    echo "=== tests: release ==="
    run_tests release "$jobs"
  else
    sanitized+=("$preset")
  fi
done
# Each sanitized configuration's other tests side by side on a share of the cores, then their
# loading tests side by side; each set's output is printed whole once it is done.
if [ ${#sanitized[@]} -gt 0 ]; then
  share=$(( jobs / ${#sanitized[@]} ))
  [ "$share" -ge 1 ] || share=1
  failed=0
  for phase in rest loading; do
    pids=()
    for preset in "${sanitized[@]}"; do
      if [ "$phase" = rest ]; then args=(-E "$loading"); else args=(-R "$loading"); fi
      run_tests "$preset" "$share" "${args[@]}" >"build/$preset/ctest-$phase.log" 2>&1 &
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      status=0
      wait "${pids[$i]}" || status=$?
      echo "=== tests: ${sanitized[$i]} ($phase) ==="
      cat "build/${sanitized[$i]}/ctest-$phase.log"
      if [ "$status" -ne 0 ]; then failed=1; fi
    done
  done
  if [ "$failed" -ne 0 ]; then
    echo "test: a sanitized configuration failed (see its summary above)" >&2
    exit 1
  fi
fi
