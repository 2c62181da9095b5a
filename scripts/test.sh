#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite: i386, x86_64, aarch64 and riscv64 (the last two
# built across, run under qemu-user), then the same tests under AddressSanitizer+
# UndefinedBehaviorSanitizer+LeakSanitizer (i386, x86_64), ThreadSanitizer (x86_64) and
# valgrind (memcheck, and drd on the concurrency programs; i386, x86_64), and a
# libFuzzer target (clang, x86_64); then the Debian packages (scripts/package.sh: amd64,
# i386 and arm64 built, linted, installed side by side and used). Ends with a table of
# figures; exits non-zero on any failure.
#
# Usage: scripts/test.sh [PRESET...|packages]    (default: all of them)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(i386 x86_64 aarch64 riscv64 asan-i386 asan-x86_64 tsan-x86_64 valgrind-i386 valgrind-x86_64 fuzz-x86_64 packages)
jobs=$(nproc)
export VEXATLS_FIGURES
VEXATLS_FIGURES=$(mktemp)
trap 'rm -f "$VEXATLS_FIGURES"' EXIT

rows=()
fault_cases=0
fault_failures=0
any_failed=0
for preset in "${presets[@]}"; do
  echo "=== $preset"
  log=build/$preset.log
  mkdir -p build
  if [ "$preset" = packages ]; then
    # The package checks end with "N passed, M failed"; a failed build or lint ends earlier.
    scripts/package.sh >"$log" 2>&1
    rc=$?
    grep -E '^(built|lintian|FAILED)|passed, [0-9]+ failed' "$log" || tail -20 "$log"
    passed=$(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1/p' "$log" | tail -1)
    failed=$(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\2/p' "$log" | tail -1)
    failed=${failed:-1}
    [ "$rc" = 0 ] || [ "$failed" != 0 ] || failed=1
    rows+=("$preset|$(( ${passed:-0} + failed ))|$failed")
    [ "$failed" = 0 ] || any_failed=1
    continue
  fi
  : >"$log"
  # Debian 12 has no riscv64 GoogleTest: built from its source first.
  [ "$preset" != riscv64 ] || scripts/cross-googletest.sh riscv64 >>"$log" 2>&1
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >>"$log" 2>&1; then
    tail -40 "$log"
    rows+=("$preset|build failed|1")
    any_failed=1
    continue
  fi
  ctest --preset "$preset" -j "$jobs" >>"$log" 2>&1
  rc=$?
  grep -E 'tests passed|\*\*\*|\((Failed|SEGFAULT|Timeout|Subprocess aborted)\)|Not Run|Errors while' "$log" || true
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  total=$(sed -nE 's/.* out of ([0-9]+).*/\1/p' <<<"$summary")
  failed=$(sed -nE 's/.*passed, ([0-9]+) tests? failed.*/\1/p' <<<"$summary")
  total=${total:-0}
  failed=${failed:-1}
  [ "$rc" = 0 ] || [ "$failed" != 0 ] || failed=1  # ctest failed without a failed test
  # libFuzzer's own count of the inputs it ran.
  sed -nE "s/^stat::number_of_executed_units: *([0-9]+).*/fuzz inputs run\t\1\t$failed/p" \
    "build/$preset/Testing/Temporary/LastTest.log" >>"$VEXATLS_FIGURES" 2>/dev/null
  rows+=("$preset|$total|$failed")
  [ "$failed" = 0 ] || any_failed=1
  # Tests labelled "fault" inject a failure: count them, and those among the failed.
  fault_names=$(ctest --preset "$preset" -N -L fault 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: (.*)$/\1/p')
  n=$(grep -c . <<<"$fault_names")
  fault_cases=$((fault_cases + n))
  lastfailed="build/$preset/Testing/Temporary/LastTestsFailed.log"  # written by the run, not by -N
  if [ -f "$lastfailed" ] && [ "$failed" != 0 ]; then
    f=$(cut -d: -f2- "$lastfailed" | grep -cxF -f <(printf '%s\n' "$fault_names") || true)
    fault_failures=$((fault_failures + f))
  fi
done

figure() {  # figure NAME: "count|failures" summed over every run that reported it
  awk -F'\t' -v name="$1" '$1 == name { c += $2; f += $3 } END { printf "%d|%d", c, f }' "$VEXATLS_FIGURES"
}
runs() {  # runs PATTERN: "count|failures" over the presets matching PATTERN
  local count=0 failures=0
  for row in "${rows[@]}"; do
    IFS='|' read -r name _ failed <<<"$row"
    if [[ $name == $1 ]]; then count=$((count + 1)); [ "$failed" = 0 ] || failures=$((failures + 1)); fi
  done
  echo "$count|$failures"
}

echo
echo "| run | tests | failures |"
echo "|---|---|---|"
for row in "${rows[@]}"; do IFS='|' read -r name total failed <<<"$row"; echo "| $name | $total | $failed |"; done
echo
echo "| figure | count | failures |"
echo "|---|---|---|"
for name in "stress threads" "stress operations" "clean-ups verified" "model seeds" "model operations" \
            "allocation failures injected" "fuzz inputs run"; do
  IFS='|' read -r c f <<<"$(figure "$name")"
  echo "| $name | $c | $f |"
done
echo "| fault cases injected | $fault_cases | $fault_failures |"
IFS='|' read -r c f <<<"$(runs '*san-*')"; echo "| sanitizer runs | $c | $f |"
IFS='|' read -r c f <<<"$(runs 'valgrind-*')"; echo "| valgrind runs | $c | $f |"
echo
if [ "$any_failed" != 0 ]; then
  echo "FAILED: see the rows above with failures, and build/<run>.log" >&2
  exit 1
fi
echo "All test runs passed."
