#!/usr/bin/env bash
# Runs every benchmark of a bench build: bench/run.sh BUILD_DIR
set -euo pipefail
build=$1
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
echo "== statsvault_load"
"$build/bench/statsvault_load"
echo "== web_bench"
"$(dirname "${BASH_SOURCE[0]}")/web_bench.sh" "$build"
echo "== web_load_bench"
"$(dirname "${BASH_SOURCE[0]}")/web_load_bench.sh" "$build"
