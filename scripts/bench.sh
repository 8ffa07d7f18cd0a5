#!/usr/bin/env bash
# Runs every benchmark program in build dir $1.
set -euo pipefail
dir=$1
shopt -s nullglob
for bin in "$dir"/bench/*_bench; do
  echo "== $(basename "$bin")"
  "$bin" --benchmark_counters_tabular=true
done
