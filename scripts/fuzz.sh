#!/usr/bin/env bash
# Runs every fuzz target built in build/fuzz for a bounded time on its seed corpus, all targets
# side by side (each takes one core). A target's whole output is kept in
# build/fuzz/fuzz-logs/<name>.log, and the input that crashed it beside it; a failing target's
# whole output, sanitizer report included, is printed, a passing one's final figures only.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${ZAV_FUZZ_SECONDS:-60}}"
shopt -s nullglob
targets=(tests/fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
# Anything a target still logs goes to a scratch folder, not to the user's storage folder.
export ZAV_STORAGE_PATH="${ZAV_STORAGE_PATH:-$(mktemp -d)}"
logs=build/fuzz/fuzz-logs
mkdir -p "$logs"
works=()
pids=()
names=()
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  works+=("$work")
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  # A single input may take 512 MB at most, one allocation 64 MB and 30 s: input that makes the
  # code under test hold or spend more than a small multiple of its size is a finding, not a slow
  # run (libxml2 grows its buffers with realloc, which the allocation limit does not see, so a
  # blow-up there shows as time).
  ./build/fuzz/tests/fuzz/"$name" -max_total_time="$seconds" -rss_limit_mb=512 \
      -malloc_limit_mb=64 -timeout=30 -print_final_stats=1 -artifact_prefix="$logs/$name-" \
      "$work" "${seeds[@]}" >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=()
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} passed"
    tail -n 12 "$logs/${names[$i]}.log"
  else
    failed+=("${names[$i]}")
  fi
done
for name in "${failed[@]}"; do
  echo "fuzz: $name FAILED; its whole output ($logs/$name.log):"
  cat "$logs/$name.log"
done
rm -rf "${works[@]}"
[ ${#failed[@]} -eq 0 ]
