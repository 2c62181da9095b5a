#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the benchmarks for i386 and x86_64 and writes benchmarks.md and benchmarks.png
# into OUT_DIR (docs by default). Takes a few minutes.
# Usage: scripts/bench.sh [OUT_DIR]
set -eu
out=docs
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  out=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
scripts/deps.sh bench
mkdir -p "$out" build
reports=""
for arch in i386 x86_64; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" --target registry_benchmark
  bench=build/$arch/bench/registry_benchmark
  echo "=== $arch"
  # Repetitions run interleaved in random order, so that a change in the machine's load
  # spreads over every row instead of landing on some.
  "$bench" --benchmark_filter=-BM_HeapBytes --benchmark_repetitions=12 --benchmark_min_time=0.1 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false --benchmark_display_aggregates_only=true \
    --benchmark_out="build/bench-$arch.json" --benchmark_out_format=json
  # The per-thread malloc cache keeps freed blocks counted as in use; without it the
  # heap counters are exact.
  GLIBC_TUNABLES=glibc.malloc.tcache_count=0 "$bench" --benchmark_filter=BM_HeapBytes \
    --benchmark_out="build/bench-heap-$arch.json" --benchmark_out_format=json
  reports="$reports $arch=build/bench-$arch.json,build/bench-heap-$arch.json"
done
python3 bench/report.py "$out" $reports
echo "Wrote $out/benchmarks.md and $out/benchmarks.png"
