#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes docs/benchmarks.md and its plot from Google Benchmark JSON results.

Usage: report.py OUT_DIR ARCH=TIMES.json,HEAP.json [ARCH=...]
Each TIMES file holds the aggregates (median, cv) of repeated runs; each HEAP file one
run of the heap benchmarks.
"""
import json
import os
import platform
import subprocess
import sys

SIZES = (1, 16, 1024)
THREADS = (1, 2, 4, 8)


def load(path):
    with open(path) as f:
        return json.load(f)


def aggregates(data):
    """{run_name: {"median": ns, "cv": fraction, "min": ns, "max": ns}}"""
    runs = {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        entry = runs.setdefault(name, {})
        kind = b.get("aggregate_name")
        if kind == "median":
            entry["median"] = b["real_time"]
        elif kind == "cv":
            entry["cv"] = b["real_time"]
        elif kind is None:
            entry.setdefault("all", []).append(b["real_time"])
    for entry in runs.values():
        if "all" in entry:
            entry["min"], entry["max"] = min(entry["all"]), max(entry["all"])
    return runs


def heap(data):
    return {b["run_name"]: (b["bytes_per_entry"], b["bytes_per_table"]) for b in data["benchmarks"]}


def fmt(ns):
    return f"{ns:.2f}" if ns < 100 else f"{ns:.0f}"


def ratio(a, b):
    return a / b if b else float("nan")


# Each row: label, library benchmark, floor benchmark, target ratio to the floor.
def rows():
    for kind in ("Hit", "Miss"):
        for n in SIZES:
            yield (f"FindThreadObject {kind.lower()}, {n} entries",
                   f"BM_FindThreadObject{kind}<Library>/{n}", f"BM_FindThreadObject{kind}<Floor>/{n}", 1.10)
    yield ("AddThreadObject new id + DeleteThreadObject", "BM_AddThreadObjectNewThenDelete<Library>",
           "BM_AddThreadObjectNewThenDelete<Floor>", 1.10)
    yield ("AddThreadObject existing id", "BM_AddThreadObjectExistingId<Library>",
           "BM_AddThreadObjectExistingId<Floor>", 1.10)
    yield ("16 × AddThreadObject + FreeThreadObjects", "BM_AddSixteenThenFreeThreadObjects<Library>",
           "BM_AddSixteenThenFreeThreadObjects<Floor>", 1.10)
    for t in THREADS:
        yield (f"GetNextId, {t} threads (wall time per call)", f"BM_GetNextId<Library>/threads:{t}",
               f"BM_GetNextId<Floor>/threads:{t}", 1.10)
    for t in THREADS:
        yield (f"FindThreadObject, {t} threads, own tables (wall time per call)",
               f"BM_FindThreadObjectHitThreads<Library>/threads:{t}",
               f"BM_FindThreadObjectHitThreads<Floor>/threads:{t}", 1.05 if t == 8 else None)


def machine():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    gcc = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[:1]
    return model, (gcc[0] if gcc else "g++")


def plot(out_dir, results):
    """Two panels per architecture: lookup cost against entries, throughput against threads."""
    data_path = os.path.join(out_dir, "benchmarks.dat")
    with open(data_path, "w") as f:
        for arch, (times, _) in results.items():
            f.write(f"# {arch} lookups\n")
            for n in SIZES:
                lib = times[f"BM_FindThreadObjectHit<Library>/{n}"]["median"]
                flo = times[f"BM_FindThreadObjectHit<Floor>/{n}"]["median"]
                f.write(f"{n} {lib} {flo}\n")
            f.write("\n\n")
            f.write(f"# {arch} threads\n")
            for t in THREADS:
                lib = times[f"BM_FindThreadObjectHitThreads<Library>/threads:{t}"]["median"]
                flo = times[f"BM_FindThreadObjectHitThreads<Floor>/threads:{t}"]["median"]
                nid = times[f"BM_GetNextId<Library>/threads:{t}"]["median"]
                f.write(f"{t} {1000 / lib} {1000 / flo} {1000 / nid}\n")
            f.write("\n\n")
    archs = list(results)
    script = [
        "set terminal pngcairo size 1100,%d font ',10'" % (380 * len(archs)),
        f"set output '{os.path.join(out_dir, 'benchmarks.png')}'",
        f"set multiplot layout {len(archs)},2",
        "set termoption noenhanced", "set grid", "set key left top",
    ]
    for i, arch in enumerate(archs):
        script += [
            f"set title '{arch}: FindThreadObject hit, ns per call (median)'",
            "set logscale x 2", "set xlabel 'entries in the thread table'", "set ylabel 'ns'",
            "set xtics (1, 16, 1024)", "set yrange [0:*]",
            f"plot '{data_path}' index {2 * i} using 1:2 with linespoints title 'vexatls', "
            f"'' index {2 * i} using 1:3 with linespoints title 'floor (getspecific + std::map)'",
            "unset logscale x", "set xtics (1, 2, 4, 8)",
            f"set title '{arch}: throughput, calls per microsecond (all threads)'",
            "set xlabel 'threads'", "set ylabel 'calls/us'",
            f"plot '{data_path}' index {2 * i + 1} using 1:2 with linespoints title 'FindThreadObject', "
            f"'' index {2 * i + 1} using 1:3 with linespoints title 'floor lookup', "
            f"'' index {2 * i + 1} using 1:4 with linespoints title 'GetNextId'",
        ]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    os.remove(data_path)


def main():
    out_dir = sys.argv[1]
    results = {}
    contexts = {}
    for argument in sys.argv[2:]:
        arch, files = argument.split("=", 1)
        times_path, heap_path = files.split(",")
        times_data = load(times_path)
        results[arch] = (aggregates(times_data), heap(load(heap_path)))
        contexts[arch] = times_data["context"]
    model, compiler = machine()
    ctx = next(iter(contexts.values()))
    reps = max(len(v.get("all", [])) for v in next(iter(results.values()))[0].values())
    out = []
    w = out.append
    w("# Benchmarks\n")
    w("How much the library costs per call, next to the floor of its own design and to what a")
    w("host could use instead. Written by `scripts/bench.sh`; do not edit by hand.\n")
    w(f"- Machine: {model or platform.processor()}, {ctx['num_cpus']} CPUs at {ctx['mhz_per_cpu']} MHz "
      f"(shared and noisy; load average at start {', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))})")
    w(f"- Compiler: {compiler}; library and baselines built with the project's release flags (-O2, LTO)")
    w(f"- Each figure is the median of {reps} repetitions; *spread* is their coefficient of variation")
    w("- *floor*: `pthread_getspecific` and `std::map<uint32_t, Record*>` with one heap record per")
    w("  entry (and a bare `std::atomic<uint32_t>::fetch_add` for ids), in a shared object of the")
    w("  benchmarks' own, built and called the same way as the library")
    w("- Threaded rows: wall time per call over all threads (lower is better); each thread has its")
    w("  own table")
    w("- Alternatives: a figure above 1 means FindThreadObject is that many times as fast\n")
    verdicts = []
    for arch, (times, heaps) in results.items():
        w(f"## {arch}\n")
        w("| call | vexatls ns | floor ns | ratio | target | spread (lib / floor) |")
        w("|---|---|---|---|---|---|")
        for label, lib, flo, target in rows():
            a, b = times[lib], times[flo]
            r = ratio(a["median"], b["median"])
            t = f"≤ {target:.2f}" if target else ""
            ok = "" if not target else (" ✓" if r <= target else " ✗")
            if target and r > target:
                verdicts.append(f"{arch}: {label}: {r:.2f}x the floor, target {target:.2f}x "
                                f"(missed by {100 * (r / target - 1):.0f}%)")
            w(f"| {label} | {fmt(a['median'])} | {fmt(b['median'])} | {r:.2f}{ok} | {t} | "
              f"{100 * a.get('cv', 0):.1f}% / {100 * b.get('cv', 0):.1f}% |")
        w("")
        w("| alternative | ns | it ÷ FindThreadObject hit, 1 entry | it ÷ FindThreadObject hit, 16 entries |")
        w("|---|---|---|---|")
        hit1 = times["BM_FindThreadObjectHit<Library>/1"]["median"]
        hit16 = times["BM_FindThreadObjectHit<Library>/16"]["median"]
        for label, name in (("`pthread_getspecific` alone", "BM_PthreadGetspecific"),
                            ("C++ `thread_local` in a shared object", "BM_ThreadLocal"),
                            ("Boost.Thread `thread_specific_ptr::get()`", "BM_ThreadSpecificPtrGet"),
                            ("Boost.Thread `thread_specific_ptr::reset()`", "BM_ThreadSpecificPtrReset")):
            ns = times[name]["median"]
            w(f"| {label} | {fmt(ns)} | {ratio(ns, hit1):.2f} | {ratio(ns, hit16):.2f} |")
        tsp = times["BM_ThreadSpecificPtrGet"]["median"]
        for n, hit in ((1, hit1), (16, hit16)):
            speedup = tsp / hit
            if speedup < 1.5:
                verdicts.append(f"{arch}: FindThreadObject with {n} entries is {speedup:.2f}x as fast as "
                                f"thread_specific_ptr::get(), target 1.5x")
        w("")
        le, lt = heaps["BM_HeapBytes<Library>/iterations:1"]
        fe, ft = heaps["BM_HeapBytes<Floor>/iterations:1"]
        w("| heap | vexatls bytes | floor bytes |")
        w("|---|---|---|")
        w(f"| per stored entry | {le:.0f} | {fe:.0f} |")
        w(f"| per thread table | {lt:.0f} | {ft:.0f} |")
        w("")
        if round(le) != round(fe):
            verdicts.append(f"{arch}: {le:.0f} heap bytes per entry against the floor's {fe:.0f}")
    w("## Plot\n")
    w("![Lookup cost against entries, and throughput against threads](benchmarks.png)\n")
    w("## Targets\n")
    if verdicts:
        w("Missed in this run:\n")
        for v in verdicts:
            w(f"- {v}")
    else:
        w("Every target was met in this run.")
    w("")
    with open(os.path.join(out_dir, "benchmarks.md"), "w") as f:
        f.write("\n".join(out))
    plot(out_dir, results)


if __name__ == "__main__":
    main()
