#!/usr/bin/env bash
# Runs every fuzz target built in build/fuzz for a bounded time on its seed corpus.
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
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  ./build/fuzz/tests/fuzz/"$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" "${seeds[@]}" 2>&1 | tail -n 12
  rm -rf "$work"
done
