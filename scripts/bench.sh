#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the benchmarks for i386 and x86_64, counts the instructions of each row under
# callgrind, and writes benchmarks.md and benchmarks.png into OUT_DIR (docs by default).
# Takes about twelve minutes (11m42s pinned to two CPUs of a shared machine, builds done).
# Usage: [BENCH_CPUS=LIST] scripts/bench.sh [OUT_DIR]
# BENCH_CPUS (a taskset list, e.g. 12,13) pins the benchmarks and callgrind to those CPUs,
# so that a shared machine's other work moves fewer of them; the threaded rows then have
# only those CPUs to spread over, and the report plots their scaling only up to as many
# threads as CPUs, saying how many.
# RECORD=FILE also writes the library's figures on the rows of random ids and dense ids to
# FILE (report.py --record; bench/before_hash_index.json holds the recorded ones).
set -eu
out=docs
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  out=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
pin=""
[ -z "${BENCH_CPUS:-}" ] || pin="taskset -c $BENCH_CPUS"
scripts/deps.sh bench
mkdir -p "$out" build

# Instructions per call of every row under callgrind, as lines "ROW SUBJECT COUNT": each
# row runs twice, 2,000 and 4,000 calls, and the difference is divided by 2,000, so that
# start-up and set-up cancel out.
callgrind_count() {  # program row subject calls [callgrind options]
  program=$1 row=$2 subject=$3 calls=$4
  shift 4
  $pin valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" "$program" "$row" "$subject" "$calls" 2>&1 |
    sed -n 's/^==[0-9]*== Collected : //p'
}
per_call() {  # program row subject [callgrind options]
  program=$1 row=$2 subject=$3
  shift 3
  short=$(callgrind_count "$program" "$row" "$subject" 2000 "$@")
  long=$(callgrind_count "$program" "$row" "$subject" 4000 "$@")
  echo $(( (long - short) / 2000 ))
}
per_entry() {  # program row subject [callgrind options]: 2^19 and 2^20 entries, per entry
  program=$1 row=$2 subject=$3
  shift 3
  short=$(callgrind_count "$program" "$row" "$subject" 524288 "$@")
  long=$(callgrind_count "$program" "$row" "$subject" 1048576 "$@")
  echo $(( (long - short) / 524288 ))
}
count_instructions() {  # program
  for row in live16 repeat16 repeat1024 hot16 random16 random1024 miss16 miss1024 adddelete overwrite addfree; do
    subjects="Library Floor"
    case $row in add*|overwrite) ;; *) subjects="$subjects PthreadGetspecific" ;; esac
    for subject in $subjects; do echo "$row $subject $(per_call "$1" "$row" "$subject")"; done
  done
  # The rows of dense ids, for the library, the slot-array peer and (lookups only) the
  # thread-local read limit.
  for row in adddense $(for size in 33 64 256 1024 65536; do echo "dense$size-inturn dense$size-random"; done); do
    subjects="Library SlotArrayPeer"
    [ "$row" = adddense ] || subjects="$subjects ThreadLocalLimit"
    for subject in $subjects; do echo "$row $subject $(per_call "$1" "$row" "$subject")"; done
  done
  # The rows of random 32-bit ids and of dense ids far from 0, for the library and the
  # hash-table peer (the library's random16 and random1024 are counted above). The fill
  # and drop of random ids: per entry between 2^19 and 2^20 ids, and the drop alone
  # within the subject's drop function.
  for row in random16 random1024 random65536 miss16 miss1024 offset1024-inturn offset1024-random addrandom; do
    subjects="Library HashTablePeer"
    case $row in random16|random1024|miss16|miss1024) subjects=HashTablePeer ;; esac
    for subject in $subjects; do echo "$row $subject $(per_call "$1" "$row" "$subject")"; done
  done
  for subject in Library HashTablePeer; do
    drop=FreeThreadObjects
    [ "$subject" = Library ] || drop=FreeHashTableObjects
    echo "fillrandom $subject $(per_entry "$1" fillrandom "$subject")"
    echo "fillrandom/drop $subject $(per_entry "$1" fillrandom "$subject" "--toggle-collect=$drop")"
    for n in 16384 65536 262144; do  # the drop alone, per entry between n / 2 and n ids
      short=$(callgrind_count "$1" fillrandom "$subject" $((n / 2)) "--toggle-collect=$drop")
      long=$(callgrind_count "$1" fillrandom "$subject" $n "--toggle-collect=$drop")
      echo "droprandom$n $subject $(( (long - short) / (n / 2) ))"
    done
  done
}
reports=""
for arch in i386 x86_64; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" --target registry_benchmark
  bench=build/$arch/bench/registry_benchmark
  echo "=== $arch"
  # Repetitions run interleaved in random order, so that a change in the machine's load
  # spreads over every row instead of landing on some.
  $pin "$bench" --benchmark_filter=-BM_HeapBytes --benchmark_repetitions=12 --benchmark_min_time=0.1 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false --benchmark_display_aggregates_only=true \
    --benchmark_out="build/bench-$arch.json" --benchmark_out_format=json
  # The per-thread malloc cache keeps freed blocks counted as in use; without it the
  # heap counters are exact. Each heap row runs in a process of its own, so that what an
  # earlier row left in glibc's arenas cannot move it (it moved the hash table's 1,024
  # random ids on i386 by a tenth).
  parts=""
  for row in $("$bench" --benchmark_list_tests --benchmark_filter=BM_HeapBytes); do
    part="build/bench-heap-$arch-$(echo "$row" | tr -c 'A-Za-z0-9\n' _).json"
    GLIBC_TUNABLES=glibc.malloc.tcache_count=0 $pin "$bench" --benchmark_filter="^$row\$" \
      --benchmark_out="$part" --benchmark_out_format=json
    parts="$parts $part"
  done
  python3 -c 'import json, sys
runs = [json.load(open(path)) for path in sys.argv[2:]]
runs[0]["benchmarks"] = [b for run in runs for b in run["benchmarks"]]
json.dump(runs[0], open(sys.argv[1], "w"), indent=1)' "build/bench-heap-$arch.json" $parts
  rm -f $parts
  # The same library with its thread-locals in the initial-exec model instead of TLS
  # descriptors, for the lookups of ids from GetNextId only.
  ie=build/bench-initial-exec-$arch
  flags=""
  toolchain=""
  if [ "$arch" = i386 ]; then
    flags="-m32 "
    toolchain="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-i686.cmake"
  fi
  cmake -S . -B "$ie" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVEXATLS_BUILD_BENCHMARKS=ON $toolchain \
    "-DCMAKE_CXX_FLAGS=${flags}-ftls-model=initial-exec" >/dev/null
  cmake --build "$ie" --target registry_benchmark
  $pin "$ie/bench/registry_benchmark" \
    --benchmark_filter='BM_FindThreadObject(LiveIds|RepeatedId|HotIds)<Library>' \
    --benchmark_repetitions=12 --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false --benchmark_display_aggregates_only=true \
    --benchmark_out="build/bench-ie-$arch.json" --benchmark_out_format=json
  cmake --build --preset "$arch" --target instruction_counts
  count_instructions "build/$arch/bench/instruction_counts" > "build/instructions-$arch.txt"
  reports="$reports $arch=build/bench-$arch.json,build/bench-heap-$arch.json,build/bench-ie-$arch.json,build/instructions-$arch.txt"
done
# The CPUs the runs had (those pinned to, or all): the report shows the threaded rows'
# scaling only up to that many threads, and says how many.
cores=$($pin nproc)
python3 bench/report.py --cores "$cores" "$out" $reports
echo "Wrote $out/benchmarks.md and $out/benchmarks.png"
if [ -n "${RECORD:-}" ]; then
  python3 bench/report.py --record "$RECORD" $reports
  echo "Recorded the library's figures in $RECORD"
fi
