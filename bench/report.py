#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes docs/benchmarks.md and its plot from Google Benchmark JSON results.

Usage: report.py [--no-plot] [--cores N] [--before BEFORE.json] [--recorded RECORDED.json] OUT_DIR ARCH=TIMES.json,HEAP.json[,IE.json[,COUNTS.txt]] [ARCH=...]
       report.py --record RECORDED.json ARCH=TIMES.json,HEAP.json,[IE.json],COUNTS.txt [ARCH=...]
Each TIMES file holds repeated runs, with or without their aggregates (median, cv); each
HEAP file one run of the heap benchmarks; an IE file the lookups of GetNextId ids with initial-exec
thread-locals; a COUNTS file the instructions per call of each row under callgrind, as
lines "ROW SUBJECT COUNT". BEFORE (bench/before.json unless given) holds the library's
figures before the slot array, per arch, that the no-regression targets compare with;
RECORDED (bench/before_hash_index.json unless given) the library's figures on the rows of
random ids and dense ids, recorded with --record from a run before the tree of other ids
gave way to a hash index, that the targets of those rows compare with. The report marks
each target met or missed, and says for a missed one what the instruction counts show; it
never fails on a missed one. CORES is how many CPUs the runs had (scripts/bench.sh passes
the count it pinned them to); the scaling panel and target show only thread counts up to
it, and the machine's CPU count stands in when it is not given.

The report opens with one table of what users compare: each row's library figure beside
the best of the peers measured on the same row, and the ratio library ÷ peer.
"""
import json
import os
import platform
import statistics
import subprocess
import sys

THREADS = (1, 2, 4, 8)
LIB, FLOOR, PTHREAD = "Library", "Floor", "PthreadGetspecific"
SLOT, LIMIT = "SlotArrayPeer", "ThreadLocalLimit"
HASH = "HashTablePeer"
BEFORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "before.json")
RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "before_hash_index.json")

# Lookup rows, run for the library, the floor and pthread_getspecific alone:
# (key, label, short label for the plot, benchmark name with {} for the subject).
LOOKUPS = (
    ("live16", "FindThreadObject hit, 16 live ids (GetNextId) at random", "16 live ids",
     "BM_FindThreadObjectLiveIds<{}>"),
    ("repeat16", "FindThreadObject hit, one id repeated, 16 entries", "1 id, 16",
     "BM_FindThreadObjectRepeatedId<{}>/16"),
    ("repeat1024", "FindThreadObject hit, one id repeated, 1,024 entries", "1 id, 1024",
     "BM_FindThreadObjectRepeatedId<{}>/1024"),
    ("hot16", "FindThreadObject hit, 16 hot ids (GetNextId) among 1,024 entries", "16 hot, 1024",
     "BM_FindThreadObjectHotIds<{}>"),
    ("random16", "FindThreadObject hit, random 32-bit ids, 16 entries", "random, 16",
     "BM_FindThreadObjectRandomIds<{}>/16"),
    ("random1024", "FindThreadObject hit, random 32-bit ids, 1,024 entries", "random, 1024",
     "BM_FindThreadObjectRandomIds<{}>/1024"),
    ("miss16", "FindThreadObject miss, 16 entries", "miss, 16", "BM_FindThreadObjectMiss<{}>/16"),
    ("miss1024", "FindThreadObject miss, 1,024 entries", "miss, 1024", "BM_FindThreadObjectMiss<{}>/1024"),
)
# Rows run for the library and the floor only: (key, label, benchmark name).
UPDATES = (
    ("adddelete", "AddThreadObject new id + DeleteThreadObject", "BM_AddThreadObjectNewThenDelete<{}>"),
    ("overwrite", "AddThreadObject existing id (overwrite)", "BM_AddThreadObjectExistingId<{}>"),
    ("addfree", "16 × AddThreadObject + FreeThreadObjects", "BM_AddSixteenThenFreeThreadObjects<{}>"),
    ("nextid1", "GetNextId, 1 thread", "BM_GetNextId<{}>/threads:1"),
    ("nextid8", "GetNextId, 8 threads (wall time per call)", "BM_GetNextId<{}>/threads:8"),
)
THREADED = "BM_FindThreadObjectThreads<{}>/threads:{}"
TSP16 = "BM_GetSixteenLive<ThreadSpecificPtr>"
RETRIED = "BM_FreeThreadObjectsRetriedAfterThrows"
RETRIED_SIZES = (1000, 4000, 16000)
# A FreeThreadObjects nested in a clean-up, called that many frames down, against the same
# work (the clean-up's sixteen objects cleaned by the next pass) without the nested call.
NESTED = "BM_FreeThreadObjectsNestedInACleanup/{}"
NESTED_DEPTHS = (0, 100, 1000)
UNNESTED = "BM_FreeThreadObjectsWithoutTheNestedCall"
NESTED_FACTOR = 3.0
ALTERNATIVES = (
    ("`pthread_getspecific` alone", "BM_FindThreadObjectLiveIds<PthreadGetspecific>"),
    ("C++ `thread_local` in a shared object", "BM_GetSixteenLive<ThreadLocal>"),
    ("Boost.Thread `thread_specific_ptr::get()`, 16 live pointers", TSP16),
    ("Boost.Thread `thread_specific_ptr::reset()`", "BM_ThreadSpecificPtrReset"),
)

# Rows of dense ids (0, 1, 2, ... as GetNextId hands them out), for the library, the
# slot-array peer and (lookups) the thread-local read limit: (key, label, benchmark name
# with {} for the subject). The keys are the instruction counts' row names.
DENSE_SIZES = (33, 64, 256, 1024, 65536)
DENSE_LOOKUPS = tuple(
    row for n in DENSE_SIZES for row in (
        (f"dense{n}-inturn", f"FindThreadObject hit, {n:,} dense ids, in turn", f"BM_FindDenseIdsInTurn<{{}}>/{n}"),
        (f"dense{n}-random", f"FindThreadObject hit, {n:,} dense ids, at random", f"BM_FindDenseIdsRandom<{{}}>/{n}"),
    ))
ADD_DENSE = ("adddense", "AddThreadObject new dense id + DeleteThreadObject, beside 16 dense",
             "BM_AddDenseIdThenDelete<{}>")
FILL_ENTRIES = 1 << 20
FILL = ("fill", "1,048,576 dense ids stored, then FreeThreadObjects, per entry",
        f"BM_FillDenseThenFree<{{}}>/{FILL_ENTRIES}")
THREAD_ROW = "BM_ThreadWithObjects<{}>"
PTHREAD_KEYS, THREAD_LOCALS, NO_OBJECTS = "PthreadKeys", "ThreadLocals", "NoObjects"
THREAD_SUBJECTS = (
    (LIB, "vexatls"), (SLOT, "slot-array peer"), (PTHREAD_KEYS, "one pthread key per object"),
    (THREAD_LOCALS, "one C++ `thread_local` per object"), (NO_OBJECTS, "a thread that stores nothing"))
HEAP_DENSE = "BM_HeapBytesDense<{}>/{}/iterations:1"
HEAP_DENSE_SIZES = (1 << 10, 1 << 16, 1 << 20)
HEAP_TABLE_SIZE = 1 << 10  # the row whose first store gives the heap per table

# Targets of the dense rows: lookups at most LIMIT_FACTOR times the thread-local read
# limit in time, and at most the slot-array peer's instructions and the shutdown test's
# (SHUTDOWN_TEST_INSTRUCTIONS: a compare of the flag in memory and a branch, which the
# peer has no need of); against the slot-array
# peer in the same run; heap in bytes per arch; a thread with its objects at most
# THREAD_FACTOR times the best of pthread keys and thread_locals; the figures before the
# slot array (before.json) kept within BEFORE_FACTOR.
LIMIT_FACTOR = 1.02
SHUTDOWN_TEST_INSTRUCTIONS = 2
PEER_FACTOR = {"adddense": 1.2, "fill": 1.5}
DENSE_ENTRY_BYTES = {"i386": 12.5, "x86_64": 20.5}
DENSE_TABLE_BYTES = {"i386": 600, "x86_64": 1000}
THREAD_FACTOR = 1.15
BEFORE_FACTOR = 1.05
# The rows compared with before, in time and in instructions, each with the subject whose
# time in the same run the figure also gives (the library's changes cannot move it), so
# that a reader can tell the machine's speed on the day from a change of the library.
BEFORE_TIMED = {"random16": FLOOR, "random1024": FLOOR, "miss16": FLOOR, "miss1024": FLOOR,
                "adddelete": FLOOR, "live16": PTHREAD, "repeat16": PTHREAD, "repeat1024": PTHREAD,
                "hot16": PTHREAD}

# Targets. Lookups of ids from GetNextId: at most this many times pthread_getspecific
# alone, per arch, and at most 1 / TSP_SPEEDUP times thread_specific_ptr::get() with 16
# live pointers.
CACHED = ("live16", "repeat16", "repeat1024", "hot16")
PTHREAD_LIMIT = {"x86_64": 1.25, "i386": 1.0}
TSP_SPEEDUP = 3.0
# At most this many times the floor.
FLOOR_LIMIT = {"random1024": 1.10, "miss16": 1.10, "miss1024": 1.10, "adddelete": 1.10,
               "addfree": 1.10, "overwrite": 0.5}
TABLE_EXTRA_BYTES = 600  # heap per table above the floor's
SCALING_SHARE = 0.95  # 8-thread speedup at least this share of the floor's


# Rows of random 32-bit ids and of dense ids far from 0, for the library and the hash-table
# peer: (key, label, benchmark name with {} for the subject). The keys are the
# instruction counts' row names.
RANDOM_SIZES = (16, 1024, 65536)
RANDOM_LOOKUPS = tuple(
    (f"random{n}", f"FindThreadObject hit, random 32-bit ids, {n:,} entries", f"BM_FindThreadObjectRandomIds<{{}}>/{n}")
    for n in RANDOM_SIZES) + tuple(
    (f"miss{n}", f"FindThreadObject miss, random 32-bit ids, {n:,} entries", f"BM_FindThreadObjectMiss<{{}}>/{n}")
    for n in (16, 1024))
# Each with the row of the same ids from 0 that it is compared with.
OFFSET_LOOKUPS = (
    ("offset1024-inturn", "FindThreadObject hit, 1,024 dense ids from 1,000,000, in turn",
     "BM_FindOffsetDenseIdsInTurn<{}>", "dense1024-inturn"),
    ("offset1024-random", "FindThreadObject hit, 1,024 dense ids from 1,000,000, at random",
     "BM_FindOffsetDenseIdsRandom<{}>", "dense1024-random"),
)
ADD_RANDOM = ("addrandom", "AddThreadObject new random 32-bit id + DeleteThreadObject, another each call, "
              "beside 1,024 random ids", "BM_AddRandomIdThenDelete<{}>")
# The fill and the drop, timed apart in one row (its counters, ns per entry); their
# instructions are "fillrandom" (both) and "fillrandom/drop" (the drop alone).
FILL_RANDOM = f"BM_FillRandomThenFree<{{}}>/{1 << 20}"
FILL_PARTS = (("fillrandom", "1,048,576 random 32-bit ids stored, per entry", "fill_ns_per_entry"),
              ("droprandom", "1,048,576 random 32-bit ids dropped (FreeThreadObjects), per entry",
               "drop_ns_per_entry"))
COUNTERS = tuple(counter for _, _, counter in FILL_PARTS)
# Drops of fewer random ids, from the same row at other sizes (its drop counter); their
# instructions are "droprandomN" (per entry between N / 2 and N ids, the drop alone).
DROP_RANDOM_SIZES = (1 << 14, 1 << 16, 1 << 18)
DROP_ROWS = tuple((f"droprandom{n}", f"{n:,} random 32-bit ids dropped (FreeThreadObjects), per entry",
                   f"BM_FillRandomThenFree<{{}}>/{n}") for n in DROP_RANDOM_SIZES)
HEAP_RANDOM = "BM_HeapBytesRandom<{}>/{}/iterations:1"
HEAP_RANDOM_SIZES = (1 << 10, 1 << 16, 1 << 20)

# Targets of those rows: lookups at most HASH_TIME_FACTOR times the hash-table peer's time
# and at most its instructions, at 16 ids also no slower than the recorded library
# (within RECORDED_FACTOR, as the no-regression targets allow for noise, and at most its
# instructions); offset dense ids at most OFFSET_FACTOR times the same ids from 0; add +
# delete at most HASH_TIME_FACTOR times the peer; fill and drop at most the peer's time;
# heap per random entry at most HASH_HEAP_FACTOR times the peer's. And no regression of
# the dense rows from the recorded library: lookups in instructions, add + delete, fill
# and drop, the thread with 1,024 objects and heap per dense entry within RECORDED_FACTOR.
HASH_TIME_FACTOR = 1.0
# Lookups at most this many times the peer's instructions, by architecture; add + delete
# at most ADD_RANDOM_FACTOR times its time; the drop at most DROP_RANDOM_FACTOR times.
HASH_COUNT_FACTORS = {"i386": 1.06, "x86_64": 1.03}
ADD_RANDOM_FACTOR = 1.1
DROP_RANDOM_FACTOR = 0.85
OFFSET_FACTOR = 1.3
HASH_HEAP_FACTOR = 1.25
RECORDED_FACTOR = 1.05


def load(path):
    with open(path) as f:
        return json.load(f)


def aggregates(data):
    """{run_name: {"median": ns, "cv": fraction or None, "runs": count}}"""
    runs = {}
    for b in data["benchmarks"]:
        entry = runs.setdefault(b["run_name"], {"all": []})
        entry["unit"] = b.get("time_unit", "ns")
        kind = b.get("aggregate_name")
        if "objects" in b and kind is None:  # an aggregate's counters are its statistics
            entry["objects"] = b["objects"]
        if kind == "median":
            entry["median"] = b["real_time"]
        elif kind == "cv":
            entry["cv"] = b["real_time"]
        elif kind is None:
            entry["all"].append(b["real_time"])
            for counter in COUNTERS:
                if counter in b:
                    entry.setdefault("counters", {}).setdefault(counter, []).append(b[counter])
    for entry in runs.values():
        if "median" not in entry and entry["all"]:
            entry["median"] = statistics.median(entry["all"])
        entry["counters"] = {c: statistics.median(v) for c, v in entry.get("counters", {}).items()}
        entry.setdefault("cv", None)
        entry["runs"] = len(entry["all"])
    return {name: entry for name, entry in runs.items() if "median" in entry}


def heap(data):
    return {b["run_name"]: (b["bytes_per_entry"], b["bytes_per_table"]) for b in data["benchmarks"]
            if "bytes_per_entry" in b}


def lookup_name(key, subject):
    return next(name for k, _, _, name in LOOKUPS if k == key).format(subject)


def median(times, name):
    entry = times.get(name)
    return entry["median"] if entry else None


NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def median_ns(times, name):
    """The median in ns, whatever unit the benchmark reported it in."""
    entry = times.get(name)
    return entry["median"] * NS_PER_UNIT[entry.get("unit", "ns")] if entry else None


def fmt(ns):
    if ns is None:
        return "–"
    return f"{ns:.2f}" if ns < 100 else f"{ns:.0f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def spread(times, names):
    cvs = [times.get(n, {}).get("cv") for n in names]
    return " / ".join("–" if cv is None else f"{100 * cv:.1f}%" for cv in cvs)


def speedups(times, subject):
    """Wall time per call on 1 thread over that on each thread count."""
    one = median(times, THREADED.format(subject, 1))
    return {t: ratio(one, median(times, THREADED.format(subject, t))) for t in THREADS}


def targets(arch, times, heaps, cores=None):
    """[(what, figure, met, key)]: met is None where a figure is missing (the scaling target
    also where the run had fewer than 8 cores); key names the kind of target and its row,
    for why_missed."""
    out = []
    lookups = {key: (label, name) for key, label, _, name in LOOKUPS}
    limit = PTHREAD_LIMIT.get(arch)
    tsp = median(times, TSP16)
    for key in CACHED:
        label, name = lookups[key]
        lib = median(times, name.format(LIB))
        r = ratio(lib, median(times, name.format(PTHREAD)))
        if limit is not None:
            out.append((f"{label}: ≤ {limit:.2f}× `pthread_getspecific` alone",
                        f"{fmt_ratio(r)}×", None if r is None else r <= limit, ("pthread", key)))
        s = ratio(lib, tsp)
        out.append((f"{label}: ≤ {1 / TSP_SPEEDUP:.2f}× `thread_specific_ptr::get()` (16 live)",
                    f"{fmt_ratio(s)}×", None if s is None else s <= 1 / TSP_SPEEDUP, ("tsp", key)))
    labels = {key: (label, name) for key, label, name in UPDATES}
    labels.update(lookups)
    for key, limit in FLOOR_LIMIT.items():
        label, name = labels[key]
        r = ratio(median(times, name.format(LIB)), median(times, name.format(FLOOR)))
        out.append((f"{label}: ≤ {limit:.2f}× the floor", f"{fmt_ratio(r)}×", None if r is None else r <= limit,
                    ("floor", key)))
    lib_heap = heaps.get("BM_HeapBytes<Library>/iterations:1")
    floor_heap = heaps.get("BM_HeapBytes<Floor>/iterations:1")
    if lib_heap and floor_heap:
        (le, lt), (fe, ft) = lib_heap, floor_heap
        out.append(("Heap per stored entry: ≤ the floor's", f"{le:.0f} B against {fe:.0f} B",
                    round(le) <= round(fe), ("heap", "entry")))
        out.append((f"Heap per thread table: ≤ the floor's + {TABLE_EXTRA_BYTES} B",
                    f"{lt:.0f} B against {ft:.0f} B + {TABLE_EXTRA_BYTES}", lt <= ft + TABLE_EXTRA_BYTES,
                    ("heap", "table")))
    else:
        out.append(("Heap per stored entry and per thread table", "not measured", None, ("heap", None)))
    ls, fs = speedups(times, LIB)[8], speedups(times, FLOOR)[8]
    share = ratio(ls, fs)
    what = f"FindThreadObject, 8 threads: speedup over 1 thread ≥ {100 * SCALING_SHARE:.0f}% of the floor's"
    if cores is not None and cores < max(THREADS):
        out.append((what, f"not measured: run on {cores} cores", None, ("scaling", None)))
    else:
        out.append((what, "–" if share is None else f"{ls:.2f}× against {fs:.2f}× ({100 * share:.0f}%)",
                    None if share is None else share >= SCALING_SHARE, ("scaling", None)))
    return out


def load_counts(path):
    """{(row, subject): instructions per call} from lines "ROW SUBJECT COUNT"."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2].lstrip("-").isdigit():
                counts[(parts[0], parts[1])] = int(parts[2])
    return counts


def why_missed(key, times, counts):
    """What the instruction counts and the other figures say about a missed target, or
    None when there is nothing measured to say."""
    kind, row = key
    if kind == "floor":
        lib, flo = counts.get((row, LIB)), counts.get((row, FLOOR))
        if not lib or not flo:
            return None
        names = dict((k, n) for k, _, n in UPDATES)
        names.update((k, n) for k, _, _, n in LOOKUPS)
        r, limit = lib / flo, FLOOR_LIMIT[row]
        text = f"{lib:,} instructions per call against the floor's {flo:,} ({r:.2f}×)"
        if r <= limit:
            cvs = spread(times, [names[row].format(LIB), names[row].format(FLOOR)])
            return (text + ", within the target: the time lost is not in instructions run but in "
                    "the memory system, code placement or the machine's other work (spread of "
                    f"the times {cvs})")
        return text
    if kind == "pthread":
        lib, pgs = counts.get((row, LIB)), counts.get((row, PTHREAD))
        if not lib or not pgs:
            return None
        text = (f"{lib:,} instructions per call, loop included, against {pgs:,} for "
                f"`pthread_getspecific` alone ({lib / pgs:.2f}×)")
        name = lookup_name(row, LIB)
        cvs = spread(times, [name, lookup_name(row, PTHREAD)])
        return text + f"; spread of the times {cvs}"
    if kind == "scaling":
        lib, pgs = speedups(times, LIB)[8], speedups(times, PTHREAD)[8]
        if lib is None or pgs is None:
            return None
        return (f"`pthread_getspecific` alone, in the same loop, scales {pgs:.2f}× on this machine; "
                f"the library's {lib:.2f}× is {100 * lib / pgs:.0f}% of that")
    return None


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    gcc = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[:1]
    return model, (gcc[0] if gcc else "g++")


# The lookup panel's bars: the library, its floor, pthread_getspecific alone, and the
# peers measured on some rows only (the hash table on random ids; thread_local and
# Boost's handle on 16 live ids), empty elsewhere.
LOOKUP_BARS = (("vexatls", LIB), ("floor (getspecific + std::map)", FLOOR),
               ("pthread_getspecific alone", PTHREAD), ("hash-table peer", HASH),
               ("thread_local", "ThreadLocal"), ("Boost thread_specific_ptr", "ThreadSpecificPtr"))


def lookup_bar(times, key, name, subject):
    """A bar of the lookup panel: the row's time for `subject`, or None where it has none."""
    if subject == "ThreadLocal":
        return median(times, "BM_GetSixteenLive<ThreadLocal>") if key == "live16" else None
    if subject == "ThreadSpecificPtr":
        return median(times, TSP16) if key == "live16" else None
    return median(times, name.format(subject))


def scaled_threads(cores):
    """The thread counts that the scaling panel shows: those the run had a core for."""
    return tuple(t for t in THREADS if cores is None or t <= cores)


def plot(out_dir, results, cores=None):
    """Panels per architecture: lookup cost per row beside every peer measured on it,
    speedup against threads (only up to the cores the run had, and left out below two),
    and lookups of dense ids."""
    threads = scaled_threads(cores)
    scaling = len(threads) >= 2
    panels = 3 if scaling else 2
    data_path = os.path.join(out_dir, "benchmarks.dat")
    with open(data_path, "w") as f:
        for arch, (times, _) in results.items():
            f.write(f"# {arch} lookups\n")
            for key, _, short, name in LOOKUPS:
                values = [lookup_bar(times, key, name, subject) for _, subject in LOOKUP_BARS]
                f.write(f'"{short}" ' + " ".join("NaN" if v is None else f"{v}" for v in values) + "\n")
            f.write("\n\n")
            f.write(f"# {arch} threads\n")
            ups = [speedups(times, s) for s in (LIB, FLOOR, PTHREAD)]
            for t in threads:
                f.write(f"{t} " + " ".join("NaN" if u[t] is None else f"{u[t]}" for u in ups) + "\n")
            f.write("\n\n")
            f.write(f"# {arch} dense lookups\n")
            for key, _, name in DENSE_LOOKUPS:
                short = key.replace("dense", "").replace("-inturn", " in turn").replace("-random", " random")
                values = [median(times, name.format(s)) for s in (LIB, SLOT, LIMIT)]
                f.write(f'"{short}" ' + " ".join("NaN" if v is None else f"{v}" for v in values) + "\n")
            f.write("\n\n")
    archs = list(results)
    # Room above the tallest bar for the key.
    tallest = {arch: max([lookup_bar(times, key, name, subject) or 0 for key, _, _, name in LOOKUPS
                          for _, subject in LOOKUP_BARS] + [1])
               for arch, (times, _) in results.items()}
    script = [
        "set terminal pngcairo size %d,%d font ',10'" % (600 * panels, 420 * len(archs)),
        f"set output '{os.path.join(out_dir, 'benchmarks.png')}'",
        f"set multiplot layout {len(archs)},{panels}",
        "set termoption noenhanced", "set grid ytics", "set key left top",
    ]
    for i, arch in enumerate(archs):
        bars = ", ".join(f"'{data_path if j == 0 else ''}' index {3 * i} using {j + 2}"
                         f"{':xtic(1)' if j == 0 else ''} title '{title}'"
                         for j, (title, _) in enumerate(LOOKUP_BARS))
        script += [
            f"set title '{arch}: FindThreadObject and its peers, ns per call (median, loop included)'",
            "set style data histograms", "set style histogram clustered gap 1",
            "set style fill solid 0.8 border -1", "set boxwidth 0.9", "set xtics autofreq rotate by -30",
            "unset xlabel", "set ylabel 'ns'", f"set yrange [0:{1.6 * tallest[arch]:.0f}]",
            f"plot {bars}",
        ]
        if scaling:
            script += [
                "set style data linespoints", f"set xtics norotate ({', '.join(str(t) for t in threads)})",
                f"set xrange [0.5:{max(threads) + 0.5}]", f"set yrange [0:{max(threads) + 0.5}]",
                f"set title '{arch}: FindThreadObject, speedup over 1 thread (own tables of 16)'",
                f"set xlabel 'threads (run on {cores if cores is not None else '?'} cores)'",
                "set ylabel 'wall time per call on 1 thread / on N'",
                f"plot '{data_path}' index {3 * i + 1} using 1:2 title 'vexatls', "
                f"'' index {3 * i + 1} using 1:3 title 'floor', "
                f"'' index {3 * i + 1} using 1:4 title 'pthread_getspecific alone', "
                "x with lines dashtype 2 linecolor 'gray' title 'linear'",
                "set autoscale x",
            ]
        script += [
            f"set title '{arch}: FindThreadObject, dense ids, ns per call (median, log scale)'",
            "set style data histograms", "set style histogram clustered gap 1",
            "set style fill solid 0.8 border -1", "set boxwidth 0.9", "set xtics autofreq rotate by -30",
            "unset xlabel", "set ylabel 'ns'", "set logscale y", "set yrange [1:*]",
            f"plot '{data_path}' index {3 * i + 2} using 2:xtic(1) title 'vexatls', "
            f"'' index {3 * i + 2} using 3 title 'slot-array peer', "
            f"'' index {3 * i + 2} using 4 title 'thread-local read limit'",
            "unset logscale y",
        ]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    os.remove(data_path)


def plot_caption(cores):
    """What the plot shows, and how many cores the threaded runs had."""
    threads = scaled_threads(cores)
    panels = "the lookup rows beside every peer measured on them (the hash-table peer on random ids, " \
             "`thread_local` and Boost's `thread_specific_ptr` on 16 live ids)"
    if len(threads) >= 2:
        panels += f"; the speedup over one thread, up to {max(threads)} threads"
    panels += "; lookups of dense ids beside the slot-array peer"
    where = "on the machine's CPUs" if cores is None else f"on {cores} core{'s' if cores != 1 else ''}"
    if len(threads) < len(THREADS):
        where += f"; thread counts above {max(threads) if threads else 0} are left out of the plot, " \
                 "since their threads would share cores"
    return f"Panels: {panels}. Threaded rows run {where}."


# The summary: for each row a user compares, the library's figure and the peers measured on
# the same row, as (label, unit, the library's figure, [(peer, figure)]) from (times, heaps).
def summary_rows(times, heaps):
    def heap_entry(figures):
        return figures[0] if figures else None
    thread = lambda subject: median_ns(times, THREAD_ROW.format(subject))  # noqa: E731
    per_us = lambda ns: None if ns is None else ns / 1e3  # noqa: E731
    big = 1 << 20
    return (
        ("Lookup, 16 ids from GetNextId, at random", "ns", median(times, lookup_name("live16", LIB)),
         [("`pthread_getspecific`", median(times, lookup_name("live16", PTHREAD))),
          ("`thread_local`", median(times, "BM_GetSixteenLive<ThreadLocal>")),
          ("Boost `thread_specific_ptr`", median(times, TSP16)),
          ("floor", median(times, lookup_name("live16", FLOOR)))]),
        ("Lookup, 1,024 dense ids, at random", "ns", row_ns(times, "dense1024-random", LIB),
         [("slot array", row_ns(times, "dense1024-random", SLOT))]),
        ("Lookup, 1,024 random 32-bit ids", "ns", row_ns(times, "random1024", LIB),
         [("hash table", row_ns(times, "random1024", HASH)), ("floor", median(times, lookup_name("random1024", FLOOR)))]),
        ("Store + delete, a new dense id", "ns", row_ns(times, ADD_DENSE[0], LIB),
         [("slot array", row_ns(times, ADD_DENSE[0], SLOT))]),
        ("Store + delete, a new random 32-bit id", "ns", row_ns(times, ADD_RANDOM[0], LIB),
         [("hash table", row_ns(times, ADD_RANDOM[0], HASH))]),
        ("Fill and drop, 1,048,576 dense ids, per entry", "ns", row_ns(times, FILL[0], LIB),
         [("slot array", row_ns(times, FILL[0], SLOT))]),
        ("Fill, 1,048,576 random 32-bit ids, per entry", "ns", row_ns(times, "fillrandom", LIB),
         [("hash table", row_ns(times, "fillrandom", HASH))]),
        ("Drop, 1,048,576 random 32-bit ids, per entry", "ns", row_ns(times, "droprandom", LIB),
         [("hash table", row_ns(times, "droprandom", HASH))]),
        ("Heap per entry, 1,048,576 dense ids", "B", heap_entry(dense_heap(heaps, LIB, big)),
         [("slot array", heap_entry(dense_heap(heaps, SLOT, big)))]),
        ("Heap per entry, 1,048,576 random 32-bit ids", "B", random_heap(heaps, LIB, big),
         [("hash table", random_heap(heaps, HASH, big))]),
        ("Thread churn: a thread storing 1,024 objects, created to joined", "µs", per_us(thread(LIB)),
         [("pthread keys", per_us(thread(PTHREAD_KEYS))), ("`thread_local`", per_us(thread(THREAD_LOCALS))),
          ("slot array", per_us(thread(SLOT)))]),
    )


def best_peer(peers):
    """The (name, figure) of the lowest figure among the peers measured, or (None, None)."""
    measured = [(figure, name) for name, figure in peers if figure is not None]
    if not measured:
        return None, None
    figure, name = min(measured)
    return name, figure


def write_summary(w, results):
    archs = list(results)
    w("## Summary\n")
    w("What a host compares, per call (per entry where it says so): the library, the best of")
    w("the peers measured on the same row (the lowest figure, named), and the library's figure")
    w("divided by that peer's: below 1 the library costs less. The details, every peer and")
    w("the targets follow.\n")
    w("| row | " + " | ".join(f"{arch} vexatls | {arch} best peer | {arch} ÷ peer" for arch in archs) + " |")
    w("|---|" + "---|---|---|" * len(archs))
    rows = {arch: summary_rows(*results[arch]) for arch in archs}
    for i, (label, unit, _, _) in enumerate(rows[archs[0]]):
        cells = []
        for arch in archs:
            _, _, lib, peers = rows[arch][i]
            name, peer = best_peer(peers)
            cells += [f"{fmt(lib)} {unit}" if lib is not None else "–",
                      "–" if name is None else f"{name}: {fmt(peer)} {unit}", fmt_ratio(ratio(lib, peer))]
        w(f"| {label} | " + " | ".join(cells) + " |")
    w("")


def write_arch(w, arch, times, heaps, verdicts, counts=None, cores=None):
    w(f"## {arch}\n")
    w("| call | vexatls ns | floor ns | getspecific ns | ÷ floor | ÷ getspecific | "
      "spread (lib / floor / getspecific) |")
    w("|---|---|---|---|---|---|---|")
    for _, label, _, name in LOOKUPS:
        names = [name.format(s) for s in (LIB, FLOOR, PTHREAD)]
        lib, flo, pgs = (median(times, n) for n in names)
        w(f"| {label} | {fmt(lib)} | {fmt(flo)} | {fmt(pgs)} | {fmt_ratio(ratio(lib, flo))} | "
          f"{fmt_ratio(ratio(lib, pgs))} | {spread(times, names)} |")
    for _, label, name in UPDATES:
        names = [name.format(s) for s in (LIB, FLOOR)]
        lib, flo = (median(times, n) for n in names)
        w(f"| {label} | {fmt(lib)} | {fmt(flo)} | | {fmt_ratio(ratio(lib, flo))} | | {spread(times, names)} |")
    w("")
    w("| FindThreadObject, own tables of 16 | vexatls ns | floor ns | getspecific ns | ÷ floor | "
      "speedup over 1 thread (lib / floor / getspecific) |")
    w("|---|---|---|---|---|---|")
    ups = {s: speedups(times, s) for s in (LIB, FLOOR, PTHREAD)}
    for t in THREADS:
        lib, flo, pgs = (median(times, THREADED.format(s, t)) for s in (LIB, FLOOR, PTHREAD))
        over = f", more than the {cores} cores" if cores is not None and t > cores else ""
        w(f"| {t} thread{'s' if t > 1 else ''} (wall time per call{over}) | {fmt(lib)} | {fmt(flo)} | {fmt(pgs)} | "
          f"{fmt_ratio(ratio(lib, flo))} | {' / '.join(fmt_ratio(ups[s][t]) for s in (LIB, FLOOR, PTHREAD))} |")
    w("")
    w("| alternative | ns | FindThreadObject hit, 16 live ids ÷ it |")
    w("|---|---|---|")
    live16 = median(times, lookup_name("live16", LIB))
    for label, name in ALTERNATIVES:
        ns = median(times, name)
        w(f"| {label} | {fmt(ns)} | {fmt_ratio(ratio(live16, ns))} |")
    w("")
    lib_heap = heaps.get("BM_HeapBytes<Library>/iterations:1")
    floor_heap = heaps.get("BM_HeapBytes<Floor>/iterations:1")
    if lib_heap and floor_heap:
        w("| heap | vexatls bytes | floor bytes |")
        w("|---|---|---|")
        w(f"| per stored entry | {lib_heap[0]:.0f} | {floor_heap[0]:.0f} |")
        w(f"| per thread table | {lib_heap[1]:.0f} | {floor_heap[1]:.0f} |")
        w("")
    # These rows are timed in microseconds.
    retried = [(n, median(times, f"{RETRIED}/{n}")) for n in RETRIED_SIZES]
    if all(us is not None for _, us in retried):
        w("| FreeThreadObjects retried after every clean-up throws | µs per drop | ns per object |")
        w("|---|---|---|")
        for n, us in retried:
            w(f"| {n:,} objects | {us:.0f} | {us * 1000 / n:.0f} |")
        w("")
    unnested = median_ns(times, UNNESTED)
    nested = [(depth, median_ns(times, NESTED.format(depth))) for depth in NESTED_DEPTHS]
    if unnested and all(ns is not None for _, ns in nested):
        w("| a drop of one object whose clean-up stores 16 more | ns per drop | ÷ the same without the nested call |")
        w("|---|---|---|")
        w(f"| the 16 cleaned by the drop's next pass | {fmt(unnested)} | 1.00 |")
        for depth, ns in nested:
            where = "directly" if depth == 0 else f"{depth:,} frames down"
            w(f"| the 16 dropped by a FreeThreadObjects from the clean-up, {where} | {fmt(ns)} | {ns / unnested:.2f} |")
        w("")
        w(f"A nested drop called directly from the clean-up: at most {NESTED_FACTOR:.0f}× the same work without it. "
          "Deeper calls add only the host's own frames.")
        w("")
    w(f"### {arch}: targets\n")
    w("| target | this run | |")
    w("|---|---|---|")
    for what, figure, met, key in targets(arch, times, heaps, cores):
        mark = "no figure" if met is None else ("✓ met" if met else "✗ missed")
        w(f"| {what} | {figure} | {mark} |")
        verdicts.setdefault(arch, []).append((what, figure, met, key))
    w("")
    if counts:
        write_counts(w, arch, counts)


def write_counts(w, arch, counts):
    w(f"### {arch}: instructions per call\n")
    w("Counted by callgrind (the same for the same program, whatever the machine does): each row")
    w("as a fixed number of calls, twice, the difference over the difference in calls; the lookup")
    w("loop is included, as in the times.\n")
    w("| call | vexatls | floor | getspecific | ÷ floor | ÷ getspecific |")
    w("|---|---|---|---|---|---|")
    rows = [(k, label) for k, label, _, _ in LOOKUPS] + [(k, label) for k, label, _ in UPDATES
                                                        if not k.startswith("nextid")]
    lookups = {k for k, _, _, _ in LOOKUPS}
    for key, label in rows:
        subjects = (LIB, FLOOR, PTHREAD) if key in lookups else (LIB, FLOOR)
        lib, flo, pgs = (counts.get((key, s)) for s in (LIB, FLOOR, PTHREAD))
        cells = ["–" if counts.get((key, s)) is None else f"{counts[(key, s)]:,}" for s in subjects]
        if key not in lookups:
            cells.append("")
        w(f"| {label} | {' | '.join(cells)} | {fmt_ratio(ratio(lib, flo))} | "
          f"{fmt_ratio(ratio(lib, pgs)) if key in lookups else ''} |")
    w("")


def write_tls_models(w, results, initial_exec):
    w("## Thread-local model\n")
    w("The library reaches the calling thread's table through a thread-local pointer, built with")
    w("TLS descriptors (`-mtls-dialect=gnu2`): where the loader can place the library's")
    w("thread-locals in static TLS (always at start-up, and at `dlopen` while glibc's surplus")
    w("lasts) a descriptor call returns the offset at once; elsewhere it falls back to dynamic TLS")
    w("instead of making `dlopen` fail, as the initial-exec model would once static TLS runs out.")
    w("The lookups of ids from `GetNextId` with the library rebuilt with `-ftls-model=initial-exec`:\n")
    w("| arch | call | descriptors ns | initial-exec ns | descriptors ÷ initial-exec |")
    w("|---|---|---|---|---|")
    for arch, ie in initial_exec.items():
        times = results[arch][0]
        for key in CACHED:
            label = next(l for k, l, _, _ in LOOKUPS if k == key)
            name = lookup_name(key, LIB)
            gnu2, iex = median(times, name), median(ie, name)
            w(f"| {arch} | {label} | {fmt(gnu2)} | {fmt(iex)} | {fmt_ratio(ratio(gnu2, iex))} |")
    w("")


def fill_per_entry(times, subject):
    ns = median_ns(times, FILL[2].format(subject))
    return None if ns is None else ns / FILL_ENTRIES


def thread_peer(times):
    """The best of pthread keys and thread_locals, in ns, and which it was."""
    figures = [(median_ns(times, THREAD_ROW.format(s)), s) for s in (PTHREAD_KEYS, THREAD_LOCALS)]
    figures = [f for f in figures if f[0] is not None]
    return min(figures) if figures else (None, None)


def dense_heap(heaps, subject, entries):
    return heaps.get(HEAP_DENSE.format(subject, entries))


def at_most(figure, limit):
    return None if figure is None or limit is None else figure <= limit


def fmt_count(n):
    return "–" if n is None else f"{n:,}"


def dense_targets(arch, times, heaps, counts, before):
    """[(what, figure, ratio, met, key)] for the targets of the dense rows: ratio is the
    figure over its limit's reference (None where the target is a fixed number of bytes),
    met None where a figure is missing."""
    out = []
    for key, label, name in DENSE_LOOKUPS:
        lib, limit = median(times, name.format(LIB)), median(times, name.format(LIMIT))
        r = ratio(lib, limit)
        out.append((f"{label}: ≤ {LIMIT_FACTOR:.2f}× the thread-local read limit",
                    f"{fmt(lib)} ns against {fmt(limit)} ns", r, at_most(r, LIMIT_FACTOR), ("limit", key)))
        li, si = counts.get((key, LIB)), counts.get((key, SLOT))
        r = ratio(li, si)
        allowed = None if si is None else si + SHUTDOWN_TEST_INSTRUCTIONS
        out.append((f"{label}: ≤ the slot-array peer's instructions and the shutdown test's {SHUTDOWN_TEST_INSTRUCTIONS}",
                    f"{fmt_count(li)} against {fmt_count(si)}", r,
                    None if li is None or allowed is None else li <= allowed, ("instructions", key)))
    key, label, name = ADD_DENSE
    lib, peer = median(times, name.format(LIB)), median(times, name.format(SLOT))
    r = ratio(lib, peer)
    out.append((f"{label}: ≤ {PEER_FACTOR[key]:.1f}× the slot-array peer", f"{fmt(lib)} ns against {fmt(peer)} ns",
                r, at_most(r, PEER_FACTOR[key]), ("peer", key)))
    key, label, _ = FILL
    lib, peer = fill_per_entry(times, LIB), fill_per_entry(times, SLOT)
    r = ratio(lib, peer)
    out.append((f"{label}: ≤ {PEER_FACTOR[key]:.1f}× the slot-array peer", f"{fmt(lib)} ns against {fmt(peer)} ns",
                r, at_most(r, PEER_FACTOR[key]), ("peer", key)))
    entry_limit, table_limit = DENSE_ENTRY_BYTES.get(arch), DENSE_TABLE_BYTES.get(arch)
    for entries in HEAP_DENSE_SIZES:
        figures = dense_heap(heaps, LIB, entries)
        bytes_ = figures[0] if figures else None
        limit_text = "–" if entry_limit is None else f"{entry_limit:g}"
        out.append((f"Heap per dense entry, {entries:,} entries: ≤ {limit_text} B",
                    "not measured" if bytes_ is None else f"{bytes_:.1f} B", ratio(bytes_, entry_limit),
                    at_most(bytes_, entry_limit), ("heap", entries)))
    figures = dense_heap(heaps, LIB, HEAP_TABLE_SIZE)
    bytes_ = figures[1] if figures else None
    limit_text = "–" if table_limit is None else f"{table_limit:,}"
    out.append((f"Heap per table (a thread's first store): ≤ {limit_text} B",
                "not measured" if bytes_ is None else f"{bytes_:.0f} B", ratio(bytes_, table_limit),
                at_most(bytes_, table_limit), ("heap", "table")))
    lib = median_ns(times, THREAD_ROW.format(LIB))
    peer, which = thread_peer(times)
    r = ratio(lib, peer)
    peer_name = {PTHREAD_KEYS: "pthread keys", THREAD_LOCALS: "thread_locals"}.get(which, "–")
    out.append((f"A thread storing 1,024 objects, creation to join: ≤ {THREAD_FACTOR:.2f}× the best of "
                "pthread keys and `thread_local`",
                f"{fmt(None if lib is None else lib / 1e3)} µs against {fmt(None if peer is None else peer / 1e3)} µs "
                f"({peer_name})", r, at_most(r, THREAD_FACTOR), ("thread", None)))
    names = {k: n for k, _, _, n in LOOKUPS}
    names.update((k, n) for k, _, n in UPDATES)
    labels = {k: l for k, l, _, _ in LOOKUPS}
    labels.update((k, l) for k, l, _ in UPDATES)
    then = (before or {}).get(arch, {})
    for key, reference in BEFORE_TIMED.items():
        now, old = median(times, names[key].format(LIB)), then.get("ns", {}).get(key)
        ref_now, ref_old = median(times, names[key].format(reference)), then.get("reference_ns", {}).get(key)
        r = ratio(now, old)
        ref_name = "the floor" if reference == FLOOR else "`pthread_getspecific` alone"
        figure = (f"{fmt(now)} ns against {fmt(old)} ns ({ref_name}: {fmt(ref_now)} ns against "
                  f"{fmt(ref_old)} ns)")
        out.append((f"{labels[key]}: ≤ {BEFORE_FACTOR:.2f}× before in time", figure, r,
                    at_most(r, BEFORE_FACTOR), ("before", key)))
        ci, oi = counts.get((key, LIB)), then.get("instructions", {}).get(key)
        r = ratio(ci, oi)
        out.append((f"{labels[key]}: ≤ {BEFORE_FACTOR:.2f}× before in instructions",
                    f"{fmt_count(ci)} against {fmt_count(oi)}", r, at_most(r, BEFORE_FACTOR),
                    ("before instructions", key)))
    now = heaps.get("BM_HeapBytes<Library>/iterations:1")
    now = now[0] if now else None
    old = then.get("heap_per_entry")
    r = ratio(now, old)
    out.append((f"Heap per stored random 32-bit id: ≤ {BEFORE_FACTOR:.2f}× before",
                f"{'–' if now is None else f'{now:.0f}'} B against {'–' if old is None else f'{old:.0f}'} B", r,
                at_most(r, BEFORE_FACTOR), ("before", "heap")))
    return out


def why_dense_missed(key, times, counts):
    """What the instruction counts say about a missed target of the dense rows, or None."""
    kind, row = key
    if kind == "limit":
        lib, slot, limit = (counts.get((row, s)) for s in (LIB, SLOT, LIMIT))
        if lib is None or slot is None or limit is None:
            return None
        name = next(n for k, _, n in DENSE_LOOKUPS if k == row)
        return (f"{lib:,} instructions per call, loop included, against the slot-array peer's {slot:,} and "
                f"the limit's {limit:,}; spread of the times (lib / slot array / limit) "
                f"{spread(times, [name.format(s) for s in (LIB, SLOT, LIMIT)])}")
    if kind == "peer" and row == "adddense":
        lib, slot = counts.get((row, LIB)), counts.get((row, SLOT))
        if lib is None or slot is None:
            return None
        return f"{lib:,} instructions per add + delete against the slot-array peer's {slot:,} ({lib / slot:.2f}×)"
    if kind == "thread":
        alone = median_ns(times, THREAD_ROW.format(NO_OBJECTS))
        lib = median_ns(times, THREAD_ROW.format(LIB))
        peer, _ = thread_peer(times)
        if None in (alone, lib, peer):
            return None
        return (f"a thread that stores nothing takes {alone / 1e3:.0f} µs of it; above that the library "
                f"takes {(lib - alone) / 1e3:.0f} µs for its 1,024 objects, the best peer {(peer - alone) / 1e3:.0f} µs")
    return None


def write_dense(w, arch, times, heaps, counts, before, verdicts):
    w(f"### {arch}: dense ids\n")
    w("Ids 0, 1, 2, ... as `GetNextId` hands them out in a fresh process, beside the slot-array")
    w("peer and the thread-local read limit.\n")
    w("| call | vexatls ns | slot array ns | limit ns | ÷ limit | ÷ slot array | "
      "spread (lib / slot array / limit) |")
    w("|---|---|---|---|---|---|---|")
    for _, label, name in DENSE_LOOKUPS:
        names = [name.format(s) for s in (LIB, SLOT, LIMIT)]
        lib, slot, limit = (median(times, n) for n in names)
        w(f"| {label} | {fmt(lib)} | {fmt(slot)} | {fmt(limit)} | {fmt_ratio(ratio(lib, limit))} | "
          f"{fmt_ratio(ratio(lib, slot))} | {spread(times, names)} |")
    for (_, label, name), per in ((ADD_DENSE, 1), (FILL, FILL_ENTRIES)):
        names = [name.format(s) for s in (LIB, SLOT)]
        lib, slot = (median_ns(times, n) for n in names)
        lib, slot = (None if v is None else v / per for v in (lib, slot))
        w(f"| {label} | {fmt(lib)} | {fmt(slot)} | | | {fmt_ratio(ratio(lib, slot))} | {spread(times, names)} |")
    w("")
    w("| a thread storing 1,024 objects under ids 0 to 1,023: create, store, end (every clean-up), join "
      "| µs | ÷ best of pthread keys and `thread_local` |")
    w("|---|---|---|")
    peer, _ = thread_peer(times)
    for subject, label in THREAD_SUBJECTS:
        name = THREAD_ROW.format(subject)
        ns = median_ns(times, name)
        entry = times.get(name) or {}
        if subject == PTHREAD_KEYS and entry.get("objects") is not None and entry["objects"] < 1024:
            label += f" ({entry['objects']:.0f} keys, all glibc leaves with 16 spare; ids past them share keys)"
        w(f"| {label} | {fmt(None if ns is None else ns / 1e3)} | {fmt_ratio(ratio(ns, peer))} |")
    w("")
    w(f"Spread of these times, in the order of the rows: "
      f"{spread(times, [THREAD_ROW.format(s) for s, _ in THREAD_SUBJECTS])}.\n")
    w("| heap, dense ids (mallinfo2, mmapped blocks included) | vexatls bytes | slot array bytes |")
    w("|---|---|---|")
    for entries in HEAP_DENSE_SIZES:
        lib, slot = dense_heap(heaps, LIB, entries), dense_heap(heaps, SLOT, entries)
        w(f"| per entry, {entries:,} entries | {'–' if not lib else f'{lib[0]:.1f}'} | "
          f"{'–' if not slot else f'{slot[0]:.1f}'} |")
    lib, slot = dense_heap(heaps, LIB, HEAP_TABLE_SIZE), dense_heap(heaps, SLOT, HEAP_TABLE_SIZE)
    w(f"| per table: a thread's first store, less one entry | {'–' if not lib else f'{lib[1]:.0f}'} | "
      f"{'–' if not slot else f'{slot[1]:.0f}'} |")
    w("")
    if counts:
        w(f"### {arch}: dense ids, instructions per call\n")
        w("| call | vexatls | slot array | limit | ÷ slot array | ÷ limit |")
        w("|---|---|---|---|---|---|")
        for key, label, _ in DENSE_LOOKUPS + (ADD_DENSE,):
            lib, slot, limit = (counts.get((key, s)) for s in (LIB, SLOT, LIMIT))
            w(f"| {label} | {fmt_count(lib)} | {fmt_count(slot)} | {'' if key == ADD_DENSE[0] else fmt_count(limit)} | "
              f"{fmt_ratio(ratio(lib, slot))} | {'' if key == ADD_DENSE[0] else fmt_ratio(ratio(lib, limit))} |")
        w("")
    w(f"### {arch}: targets of the dense rows\n")
    w("| target | this run | ratio to the target's reference | |")
    w("|---|---|---|---|")
    for what, figure, r, met, key in dense_targets(arch, times, heaps, counts, before):
        mark = "no figure" if met is None else ("✓ met" if met else "✗ missed")
        w(f"| {what} | {figure} | {fmt_ratio(r)} | {mark} |")
        verdicts.setdefault(arch, []).append((what, figure, met, key))
    w("")


def counter_median(times, name, counter):
    entry = times.get(name)
    return entry.get("counters", {}).get(counter) if entry else None


HASH_ROW_NAMES = {key: name for key, _, name in RANDOM_LOOKUPS + (ADD_RANDOM,)}
HASH_ROW_NAMES.update((key, name) for key, _, name, _ in OFFSET_LOOKUPS)
HASH_LABELS = {key: label for key, label, _ in RANDOM_LOOKUPS + (ADD_RANDOM,) + FILL_PARTS + DROP_ROWS}
DROP_ROW_NAMES = {key: name for key, _, name in DROP_ROWS}
HASH_LABELS.update((key, label) for key, label, _, _ in OFFSET_LOOKUPS)
HASH_LABELS.update((key, label) for key, label, _ in DENSE_LOOKUPS + (ADD_DENSE, FILL))
HASH_LABELS["thread"] = "A thread storing 1,024 objects, creation to join"


def row_ns(times, key, subject):
    """The time per call (per entry for fill and drop) of a row of the hash-table peer or a
    dense row, for `subject`; for "thread", the µs row in ns."""
    if key in HASH_ROW_NAMES:
        return median(times, HASH_ROW_NAMES[key].format(subject))
    counter = next((c for k, _, c in FILL_PARTS if k == key), None)
    if counter:
        return counter_median(times, FILL_RANDOM.format(subject), counter)
    if key in DROP_ROW_NAMES:
        return counter_median(times, DROP_ROW_NAMES[key].format(subject), "drop_ns_per_entry")
    if key == ADD_DENSE[0]:
        return median_ns(times, ADD_DENSE[2].format(subject))
    if key == FILL[0]:
        return fill_per_entry(times, subject)
    if key == "thread":
        return median_ns(times, THREAD_ROW.format(subject))
    name = next((n for k, _, n in DENSE_LOOKUPS if k == key), None)
    return median(times, name.format(subject)) if name else None


def row_count(counts, key, subject):
    """Instructions per call (per entry for fill and drop); the fill alone is the count of
    fill and drop less that of the drop."""
    if key == "droprandom":
        return counts.get(("fillrandom/drop", subject))
    if key == "fillrandom":
        both, drop = counts.get(("fillrandom", subject)), counts.get(("fillrandom/drop", subject))
        return None if both is None or drop is None else both - drop
    return counts.get((key, subject))


def reference_ns(times, key):
    """The time of the subject that a recorded row's figure is given beside, then and now:
    the hash-table peer, the slot-array peer, or the best of pthread keys and thread_locals."""
    if key == "thread":
        return thread_peer(times)[0]
    return row_ns(times, key, SLOT if key in (ADD_DENSE[0], FILL[0]) else HASH)


HASH_TIMED = tuple(HASH_ROW_NAMES) + tuple(k for k, _, _ in FILL_PARTS) + tuple(DROP_ROW_NAMES)
RECORDED_TIMED = HASH_TIMED + (ADD_DENSE[0], FILL[0], "thread")
RECORDED_COUNTED = (tuple(k for k, _, _ in RANDOM_LOOKUPS) + tuple(k for k, _, _, _ in OFFSET_LOOKUPS) +
                    (ADD_RANDOM[0], "fillrandom", "droprandom") + tuple(k for k, _, _ in DENSE_LOOKUPS) +
                    (ADD_DENSE[0],))
# The rows whose time is not to grow from the recorded library's, and the dense rows
# whose instructions are not to.
RECORDED_NO_REGRESSION = (ADD_DENSE[0], FILL[0], "thread")


def fmt_bytes(b):
    return "–" if b is None else f"{b:.1f}"


def random_heap(heaps, subject, entries):
    figures = heaps.get(HEAP_RANDOM.format(subject, entries))
    return figures[0] if figures else None


def record(path, results, counts):
    """Writes the library's figures of this run on the rows that the targets of the hash
    index compare with: times (with the reference beside each), instructions, heap."""
    out = {"about": "The library's figures on the rows of random 32-bit ids and of dense ids, recorded "
                    "by report.py --record from a run of scripts/bench.sh before the tree of ids "
                    "outside the array gave way to a hash index: the reference of the targets "
                    "that compare with the recorded library. ns: median time per call (per entry "
                    "for fill and drop; the thread row in ns); reference_ns: in the same run, the "
                    "hash-table peer's time (random and offset rows), the slot-array peer's (dense "
                    "add + delete, fill and drop) or the best of pthread keys and thread_locals "
                    "(the thread), given beside so that a machine faster or slower than on that "
                    "day shows; instructions: per call under callgrind, loop included; "
                    "heap_per_entry: bytes per stored entry, random ids and dense ids by count."}
    for arch, (times, heaps) in results.items():
        arch_counts = counts.get(arch, {})
        figures = {"ns": {}, "reference_ns": {}, "instructions": {}, "heap_per_entry": {}}
        for key in RECORDED_TIMED:
            figures["ns"][key] = row_ns(times, key, LIB)
            figures["reference_ns"][key] = reference_ns(times, key)
        for key in RECORDED_COUNTED:
            figures["instructions"][key] = row_count(arch_counts, key, LIB)
        for entries in HEAP_RANDOM_SIZES:
            figures["heap_per_entry"][f"random{entries}"] = random_heap(heaps, LIB, entries)
        for entries in HEAP_DENSE_SIZES:
            dense = dense_heap(heaps, LIB, entries)
            figures["heap_per_entry"][f"dense{entries}"] = dense[0] if dense else None
        for kind in figures.values():
            for key, value in kind.items():
                if isinstance(value, float):
                    kind[key] = round(value, 2)
        out[arch] = figures
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


def hash_targets(arch, times, heaps, counts, recorded):
    """[(what, figure, ratio, met, key)] for the targets of the rows of random ids and dense
    ids far from 0, and of no regression from the recorded library."""
    out = []
    then = (recorded or {}).get(arch, {})

    def against_peer(key, factor, in_time=True):
        label = HASH_LABELS[key]
        if in_time:
            lib, peer = row_ns(times, key, LIB), row_ns(times, key, HASH)
            r = ratio(lib, peer)
            what = (f"{label}: ≤ {factor:.2f}× the hash-table peer" if factor != 1.0 else
                    f"{label}: ≤ the hash-table peer's time")
            out.append((what, f"{fmt(lib)} ns against {fmt(peer)} ns", r, at_most(r, factor), ("hash", key)))
        else:
            lib, peer = row_count(counts, key, LIB), row_count(counts, key, HASH)
            r = ratio(lib, peer)
            what = (f"{label}: ≤ {factor:.2f}× the hash-table peer's instructions" if factor != 1.0 else
                    f"{label}: ≤ the hash-table peer's instructions")
            out.append((what, f"{fmt_count(lib)} against {fmt_count(peer)}",
                        r, at_most(r, factor), ("hash instructions", key)))

    def against_recorded_time(key):
        now, old = row_ns(times, key, LIB), then.get("ns", {}).get(key)
        ref_now, ref_old = reference_ns(times, key), then.get("reference_ns", {}).get(key)
        ref_name = {"thread": "best of pthread keys and `thread_local`", ADD_DENSE[0]: "slot array",
                    FILL[0]: "slot array"}.get(key, "hash table")
        r = ratio(now, old)
        unit, per = ("µs", 1e3) if key == "thread" else ("ns", 1.0)
        now_, old_, ref_now, ref_old = (None if v is None else v / per for v in (now, old, ref_now, ref_old))
        out.append((f"{HASH_LABELS[key]}: ≤ {RECORDED_FACTOR:.2f}× the recorded library in time",
                    f"{fmt(now_)} {unit} against {fmt(old_)} {unit} ({ref_name}: {fmt(ref_now)} {unit} against "
                    f"{fmt(ref_old)} {unit})", r, at_most(r, RECORDED_FACTOR), ("recorded", key)))

    def against_recorded_count(key):
        now, old = row_count(counts, key, LIB), then.get("instructions", {}).get(key)
        r = ratio(now, old)
        out.append((f"{HASH_LABELS[key]}: ≤ the recorded library's instructions", f"{fmt_count(now)} against "
                    f"{fmt_count(old)}", r, at_most(r, 1.0), ("recorded instructions", key)))

    for key, _, _ in RANDOM_LOOKUPS:
        against_peer(key, HASH_TIME_FACTOR)
        against_peer(key, HASH_COUNT_FACTORS.get(arch, 1.0), in_time=False)
    against_recorded_time(RANDOM_LOOKUPS[0][0])
    against_recorded_count(RANDOM_LOOKUPS[0][0])
    for key, label, name, from_zero in OFFSET_LOOKUPS:
        lib, zero = row_ns(times, key, LIB), row_ns(times, from_zero, LIB)
        r = ratio(lib, zero)
        out.append((f"{label}: ≤ {OFFSET_FACTOR:.1f}× the same ids from 0", f"{fmt(lib)} ns against {fmt(zero)} ns",
                    r, at_most(r, OFFSET_FACTOR), ("offset", key)))
    against_peer(ADD_RANDOM[0], ADD_RANDOM_FACTOR)
    for key, _, _ in FILL_PARTS:
        against_peer(key, DROP_RANDOM_FACTOR if key == "droprandom" else 1.0)
    for key, _, _ in DROP_ROWS:
        against_peer(key, DROP_RANDOM_FACTOR)
    for entries in HEAP_RANDOM_SIZES:
        lib, peer = random_heap(heaps, LIB, entries), random_heap(heaps, HASH, entries)
        r = ratio(lib, peer)
        out.append((f"Heap per random 32-bit id, {entries:,} entries: ≤ {HASH_HEAP_FACTOR:.2f}× the hash-table peer",
                    f"{fmt_bytes(lib)} B against {fmt_bytes(peer)} B", r, at_most(r, HASH_HEAP_FACTOR),
                    ("hash heap", entries)))
    for key, _, _ in DENSE_LOOKUPS:
        against_recorded_count(key)
    for key in RECORDED_NO_REGRESSION:
        against_recorded_time(key)
    for entries in HEAP_DENSE_SIZES:
        figures = dense_heap(heaps, LIB, entries)
        now, old = figures[0] if figures else None, then.get("heap_per_entry", {}).get(f"dense{entries}")
        r = ratio(now, old)
        out.append((f"Heap per dense entry, {entries:,} entries: ≤ {RECORDED_FACTOR:.2f}× the recorded library",
                    f"{fmt_bytes(now)} B against {fmt_bytes(old)} B", r, at_most(r, RECORDED_FACTOR),
                    ("recorded heap", entries)))
    return out


def why_hash_missed(key, times, counts):
    """What the instruction counts say about a missed target of the rows of random ids, or
    None."""
    kind, row = key
    if kind != "hash":
        return None
    lib, peer = row_count(counts, row, LIB), row_count(counts, row, HASH)
    if lib is None or peer is None:
        return None
    text = f"{lib:,} instructions per call against the hash-table peer's {peer:,} ({lib / peer:.2f}×)"
    name = HASH_ROW_NAMES.get(row, DROP_ROW_NAMES.get(row, FILL_RANDOM))
    return text + f"; spread of the times (lib / hash table) {spread(times, [name.format(s) for s in (LIB, HASH)])}"


def write_hash(w, arch, times, heaps, counts, recorded, verdicts):
    then = (recorded or {}).get(arch, {})
    w(f"### {arch}: random ids and dense ids far from 0\n")
    w("Random 32-bit ids, and 1,024 consecutive ids from 1,000,000 as a long-running host")
    w("draws them, beside the hash-table peer; *recorded*: the library's figure in")
    w("`bench/before_hash_index.json`.\n")
    w("| call | vexatls ns | hash table ns | ÷ hash table | recorded vexatls ns | vexatls instructions | "
      "hash table instructions | ÷ hash table | spread (lib / hash table) |")
    w("|---|---|---|---|---|---|---|---|---|")
    for key in HASH_TIMED:
        lib, peer = row_ns(times, key, LIB), row_ns(times, key, HASH)
        li, pi = row_count(counts, key, LIB), row_count(counts, key, HASH)
        name = HASH_ROW_NAMES.get(key, DROP_ROW_NAMES.get(key, FILL_RANDOM))
        w(f"| {HASH_LABELS[key]} | {fmt(lib)} | {fmt(peer)} | {fmt_ratio(ratio(lib, peer))} | "
          f"{fmt(then.get('ns', {}).get(key))} | {fmt_count(li)} | {fmt_count(pi)} | {fmt_ratio(ratio(li, pi))} | "
          f"{spread(times, [name.format(s) for s in (LIB, HASH)])} |")
    w("")
    w("| heap per random 32-bit id (mallinfo2, mmapped blocks included) | vexatls bytes | hash table bytes | "
      "÷ hash table | recorded vexatls bytes |")
    w("|---|---|---|---|---|")
    for entries in HEAP_RANDOM_SIZES:
        lib, peer = random_heap(heaps, LIB, entries), random_heap(heaps, HASH, entries)
        w(f"| {entries:,} entries | {fmt_bytes(lib)} | {fmt_bytes(peer)} | {fmt_ratio(ratio(lib, peer))} | "
          f"{fmt_bytes(then.get('heap_per_entry', {}).get(f'random{entries}'))} |")
    w("")
    w(f"### {arch}: targets of the random ids and of no regression from the recorded library\n")
    w("| target | this run | ratio to the target's reference | |")
    w("|---|---|---|---|")
    for what, figure, r, met, key in hash_targets(arch, times, heaps, counts, recorded):
        mark = "no figure" if met is None else ("✓ met" if met else "✗ missed")
        w(f"| {what} | {figure} | {fmt_ratio(r)} | {mark} |")
        verdicts.setdefault(arch, []).append((what, figure, met, key))
    w("")


def main(argv):
    draw_plot = "--no-plot" not in argv
    argv = [a for a in argv if a != "--no-plot"]
    def option(flag, default):
        if flag not in argv:
            return default
        at = argv.index(flag)
        value = argv[at + 1]
        del argv[at:at + 2]
        return value
    cores = option("--cores", None)
    cores = int(cores) if cores else None
    before_path = option("--before", BEFORE)
    recorded_path = option("--recorded", RECORDED)
    record_path = option("--record", None)
    if record_path:
        argv.insert(0, None)  # no folder to write into
    before = load(before_path)
    recorded = load(recorded_path) if os.path.exists(recorded_path) else {}
    out_dir = argv[0]
    results = {}
    contexts = {}
    initial_exec = {}  # the lookups of GetNextId ids, built with initial-exec thread-locals
    counts = {}  # instructions per call, by row and subject
    for argument in argv[1:]:
        arch, files = argument.split("=", 1)
        paths = files.split(",")
        times_data = load(paths[0])
        results[arch] = (aggregates(times_data), heap(load(paths[1])))
        if len(paths) > 2 and paths[2]:
            initial_exec[arch] = aggregates(load(paths[2]))
        if len(paths) > 3:
            counts[arch] = load_counts(paths[3])
        contexts[arch] = times_data["context"]
    if record_path:
        record(record_path, results, counts)
        return
    model, compiler = machine()
    ctx = next(iter(contexts.values()))
    if cores is None:
        cores = ctx.get("num_cpus")
    reps = max(e["runs"] for e in next(iter(results.values()))[0].values())
    out = []
    w = out.append
    w("# Benchmarks\n")
    w("How much the library costs per call, next to what a host could use instead and to the")
    w("floor of its own design. Written by `scripts/bench.sh`; do not edit by hand.\n")
    write_summary(w, results)
    w("![Lookup cost per row beside its peers, speedup against threads, and lookups of dense ids]"
      "(benchmarks.png)\n")
    w(plot_caption(cores) + "\n")
    w("## How it was measured\n")
    w(f"- Machine: {model or platform.processor()}, {ctx['num_cpus']} CPUs at {ctx['mhz_per_cpu']} MHz, "
      f"the runs on {cores} of them "
      f"(shared and noisy; load average at start {', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))})")
    w(f"- Compiler: {compiler}; library and baselines built with the project's release flags (-O2, LTO)")
    w(f"- Each figure is the median of {reps} repetition{'s' if reps != 1 else ''} (`scripts/bench.sh` runs "
      "them interleaved in random order); *spread* is their coefficient of variation")
    w("- *floor*: `pthread_getspecific` and `std::map<uint32_t, Record*>` with one heap record per")
    w("  entry (and a bare `std::atomic<uint32_t>::fetch_add` for ids), in a shared object of the")
    w("  benchmarks' own, built and called the same way as the library")
    w("- *getspecific*: `pthread_getspecific` alone, in a function of that shared object taking")
    w("  the id (and ignoring it), called from the same loop as FindThreadObject")
    w("- Lookup rows: each call's id comes from a pool by a linear congruential generator that")
    w("  steps every iteration, so the order never repeats within a run and no branch predictor")
    w("  learns it; the library, the floor and getspecific run the same machine code for the loop")
    w("  but for the function called, and every figure includes that loop")
    w("- Threaded rows: wall time per call over all threads (lower is better); each thread has its")
    w("  own table")
    w("- Every ratio is the library's figure over the other's: below 1, the library is faster")
    w("- Fill rows: the heap is trimmed (`malloc_trim`) before each, so that what another")
    w("  subject's row freed neither helps nor hinders it; the peers' shared object keeps as little")
    w("  thread-local data as the library's (the many-objects rows' `thread_local`s are in an")
    w("  object of their own), so both reach theirs through the same kind of static TLS")
    w("- *slot array*: the slot-array peer, a plain per-thread array of {object, clean-up} indexed")
    w("  by id, grown by doubling (never below 64 slots), reached through a `__thread` pointer, in")
    w("  that same shared object; *limit*: the thread-local read limit, a function there that")
    w("  reads a `__thread` pointer and returns the value it points to, taking the id (and")
    w("  ignoring it). The rows of dense ids (0, 1, 2, ... as `GetNextId` hands them out) run")
    w("  for the library, the slot array and the limit, in turn or at random")
    w("- *before*: the library's figures before the slot array (`bench/before.json`), for the")
    w("  no-regression targets, in time and in instructions; times move with the machine's")
    w("  speed and load on the day, instructions do not, and beside each time is that of the")
    w("  floor (random ids) or of `pthread_getspecific` alone (ids from `GetNextId`), then and now,")
    w("  which the library's changes cannot move")
    w("- *hash table*: the hash-table peer, an open-addressing table in one allocation, 32-bit")
    w("  ids apart from the {object, clean-up} values, linear probing from a multiplicative hash,")
    w("  a power-of-two capacity (at least 16) doubled past three quarters full, deletes that")
    w("  move the later ids of a run back, clean-ups in ascending id order at a drop (ids")
    w("  collected and sorted), in that same shared object; the rows of random 32-bit ids and")
    w("  of 1,024 dense ids from 1,000,000 run for the library and the hash table")
    w("- *recorded*: the library's figures on those rows and the dense ones in")
    w("  `bench/before_hash_index.json`, recorded before the tree of ids outside the array")
    w("  gave way to a hash index, for their no-regression targets; times within")
    w(f"  {RECORDED_FACTOR:.2f}× (the machine's noise), instructions no more\n")
    verdicts = {}
    dense_verdicts = {}
    hash_verdicts = {}
    for arch, (times, heaps) in results.items():
        write_arch(w, arch, times, heaps, verdicts, counts.get(arch), cores)
        write_dense(w, arch, times, heaps, counts.get(arch, {}), before, dense_verdicts)
        write_hash(w, arch, times, heaps, counts.get(arch, {}), recorded, hash_verdicts)
    if initial_exec:
        write_tls_models(w, results, initial_exec)
    w("## Targets\n")
    def summarise(all_verdicts, label, why_function):
        for arch, items in all_verdicts.items():
            met = sum(1 for _, _, m, _ in items if m)
            w(f"- {arch}{label}: {met} of {len(items)} met")
            for what, figure, m, key in items:
                if not m:
                    w(f"  - {'no figure' if m is None else 'missed'}: {what} ({figure})")
                    why = why_function(key, results[arch][0], counts.get(arch, {})) if m is False else None
                    if why:
                        w(f"    - measured: {why}")
    summarise(verdicts, "", why_missed)
    summarise(dense_verdicts, ", dense rows and no regression", why_dense_missed)
    summarise(hash_verdicts, ", random ids and no regression from the recorded library", why_hash_missed)
    w("")
    with open(os.path.join(out_dir, "benchmarks.md"), "w") as f:
        f.write("\n".join(out))
    if draw_plot:
        plot(out_dir, results, cores)


if __name__ == "__main__":
    main(sys.argv[1:])
