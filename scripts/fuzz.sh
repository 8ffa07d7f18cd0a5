#!/usr/bin/env bash
# Runs every fuzz target in build dir $1 for $2 seconds from its seed corpus.
set -euo pipefail
dir=$1; secs=${2:-30}
cd "$(dirname "$0")/.."
shopt -s nullglob
found=0
for bin in "$dir"/tools/fuzz/*_fuzz; do
  name=$(basename "$bin")
  corpus=tools/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== $name for ${secs}s"
  "$bin" -max_total_time="$secs" -max_len=70000 -print_final_stats=1 "$work"
  rm -rf "$work"
  found=1
done
[ "$found" = 1 ] || echo "no fuzz targets built"
