#!/bin/sh
# Builds and runs the whole test suite for i386 and x86_64. Exits non-zero if any build
# or test fails.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
failed=""
for preset in i386 x86_64; do
  echo "=== $preset"
  if cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" &&
     ctest --preset "$preset" -j "$jobs"; then
    :
  else
    failed="$failed $preset"
  fi
done
if [ -n "$failed" ]; then
  echo "FAILED:$failed" >&2
  exit 1
fi
echo "All tests passed for i386 and x86_64."
