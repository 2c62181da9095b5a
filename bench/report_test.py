#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of bench/report.py: the verdict on each target at and just past its limit (the
dense rows' targets and those of the rows of random ids too), the figures recorded for the
latter read back, and a report written from a short real run of the benchmark program
with every figure found.

Environment: VEXATLS_BENCHMARK, the registry_benchmark program (the real-run test is
skipped without it), and VEXATLS_ARCH, i386 or x86_64.
"""
import copy
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

lookup = report.lookup_name


def figures_meeting_every_target():
    """(times, heaps) with every target met, and no figure on a limit."""
    ns = {}
    for key, _, _, name in report.LOOKUPS:
        cached = key in report.CACHED
        ns[name.format(report.PTHREAD)] = 10.0
        ns[name.format(report.LIB)] = 8.0 if cached else 20.0
        ns[name.format(report.FLOOR)] = 20.0
    for key, _, name in report.UPDATES:
        ns[name.format(report.LIB)] = 5.0 if key == "overwrite" else 100.0
        ns[name.format(report.FLOOR)] = 100.0
    for subject in (report.LIB, report.FLOOR, report.PTHREAD):
        for t in report.THREADS:
            ns[report.THREADED.format(subject, t)] = 20.0 / t
    for _, name in report.ALTERNATIVES:
        ns.setdefault(name, 40.0)  # pthread_getspecific is a lookup row, already set
    times = {name: {"median": value, "cv": 0.01, "runs": 1} for name, value in ns.items()}
    heaps = {"BM_HeapBytes<Library>/iterations:1": (96.0, 100.0),
             "BM_HeapBytes<Floor>/iterations:1": (96.0, 64.0)}
    return times, heaps


def update(key, subject):
    return next(name for k, _, name in report.UPDATES if k == key).format(subject)


class TargetVerdicts(unittest.TestCase):
    def verdicts(self, arch, times, heaps):
        return {what: met for what, _, met, _ in report.targets(arch, times, heaps)}

    def test_every_target_met_by_the_base_figures(self):
        for arch in ("i386", "x86_64"):
            verdicts = self.verdicts(arch, *figures_meeting_every_target())
            self.assertTrue(all(verdicts.values()), (arch, verdicts))

    def test_each_target_at_its_limit_and_past_it(self):
        # (arch, {benchmark or heap run: new figure}, words of the target, met)
        live16, live16_pthread = lookup("live16", report.LIB), lookup("live16", report.PTHREAD)
        hot16, hot16_pthread = lookup("hot16", report.LIB), lookup("hot16", report.PTHREAD)
        lib_heap = "BM_HeapBytes<Library>/iterations:1"
        lib1, lib8 = report.THREADED.format(report.LIB, 1), report.THREADED.format(report.LIB, 8)
        cases = [
            ("x86_64", {live16: 12.5}, "16 live ids (GetNextId) at random: ≤ 1.25×", True),
            ("x86_64", {live16: 12.6}, "16 live ids (GetNextId) at random: ≤ 1.25×", False),
            ("i386", {live16: 10.0}, "16 live ids (GetNextId) at random: ≤ 1.00×", True),
            ("i386", {live16: 10.1}, "16 live ids (GetNextId) at random: ≤ 1.00×", False),
            ("x86_64", {lookup("repeat1024", report.LIB): 12.6}, "one id repeated, 1,024 entries: ≤ 1.25×", False),
            ("i386", {lookup("repeat16", report.LIB): 10.1}, "one id repeated, 16 entries: ≤ 1.00×", False),
            ("x86_64", {hot16: 13.2}, "16 hot ids (GetNextId) among 1,024 entries: ≤ 1.25×", False),
            # thread_specific_ptr at 40 ns: a third of it is 13.33 ns.
            ("x86_64", {hot16: 13.4, hot16_pthread: 11.0},
             "16 hot ids (GetNextId) among 1,024 entries: ≤ 0.33× `thread_specific_ptr", False),
            ("i386", {live16: 13.4, live16_pthread: 13.4},
             "16 live ids (GetNextId) at random: ≤ 0.33× `thread_specific_ptr", False),
            ("x86_64", {live16: 12.0, report.TSP16: 36.0},
             "16 live ids (GetNextId) at random: ≤ 0.33× `thread_specific_ptr", True),
            ("x86_64", {lookup("random1024", report.LIB): 22.0}, "random 32-bit ids, 1,024 entries: ≤ 1.10×", True),
            ("x86_64", {lookup("random1024", report.LIB): 22.1}, "random 32-bit ids, 1,024 entries: ≤ 1.10×",
             False),
            ("i386", {lookup("miss16", report.LIB): 22.1}, "miss, 16 entries: ≤ 1.10×", False),
            ("i386", {lookup("miss1024", report.FLOOR): 18.0}, "miss, 1,024 entries: ≤ 1.10×", False),
            ("x86_64", {update("adddelete", report.LIB): 110.5}, "new id + DeleteThreadObject: ≤ 1.10×", False),
            ("x86_64", {update("addfree", report.LIB): 110.0}, "FreeThreadObjects: ≤ 1.10×", True),
            ("x86_64", {update("addfree", report.LIB): 110.5}, "FreeThreadObjects: ≤ 1.10×", False),
            ("x86_64", {update("overwrite", report.LIB): 50.0}, "existing id (overwrite): ≤ 0.50×", True),
            ("i386", {update("overwrite", report.LIB): 50.5}, "existing id (overwrite): ≤ 0.50×", False),
            ("x86_64", {lib_heap: (96.0, 664.0)}, "per thread table", True),
            ("x86_64", {lib_heap: (96.0, 665.0)}, "per thread table", False),
            ("i386", {lib_heap: (97.0, 100.0)}, "per stored entry", False),
            ("x86_64", {lib_heap: (80.0, 100.0)}, "per stored entry", True),
            # The floor's speedup is 8x; the library's 19 / 2.5 = 7.6x is 95% of it.
            ("x86_64", {lib1: 19.0}, "8 threads", True),
            ("x86_64", {lib1: 18.9}, "8 threads", False),
            ("i386", {lib8: 3.0}, "8 threads", False),
        ]
        for arch, changes, words, met in cases:
            with self.subTest(arch=arch, changes=changes):
                times, heaps = copy.deepcopy(figures_meeting_every_target())
                for name, figure in changes.items():
                    if name.startswith("BM_HeapBytes"):
                        heaps[name] = figure
                    else:
                        times[name]["median"] = figure
                verdicts = self.verdicts(arch, times, heaps)
                chosen = [what for what in verdicts if words in what]
                self.assertEqual(len(chosen), 1, (words, list(verdicts)))
                self.assertIs(verdicts[chosen[0]], met)
                # Only that target moves.
                others = [v for what, v in verdicts.items() if what != chosen[0]]
                self.assertTrue(all(others), verdicts)

    def test_missing_figures_give_no_verdict(self):
        times, heaps = figures_meeting_every_target()
        del times[lookup("hot16", report.PTHREAD)]
        del times[report.THREADED.format(report.FLOOR, 8)]
        verdicts = report.targets("x86_64", times, {})
        missing = [what for what, figure, met, _ in verdicts if met is None]
        self.assertEqual(len(missing), 3, verdicts)
        self.assertTrue(any("16 hot ids" in what and "pthread_getspecific" in what for what in missing))
        self.assertTrue(any("8 threads" in what for what in missing))
        self.assertTrue(any("Heap" in what for what in missing))


def dense_figures():
    """(times, heaps, counts, before) with every target of the dense rows met, and no figure
    on a limit."""
    ns, units = {}, {}
    for key, _, name in report.DENSE_LOOKUPS:
        ns[name.format(report.LIB)], ns[name.format(report.SLOT)], ns[name.format(report.LIMIT)] = 5.0, 5.0, 5.0
    key, _, name = report.ADD_DENSE
    ns[name.format(report.LIB)], ns[name.format(report.SLOT)] = 20.0, 20.0
    key, _, name = report.FILL
    for subject in (report.LIB, report.SLOT):  # 20 ns per entry, in ms
        ns[name.format(subject)] = 20.0 * report.FILL_ENTRIES / 1e6
        units[name.format(subject)] = "ms"
    for subject, _ in report.THREAD_SUBJECTS:  # in µs
        ns[report.THREAD_ROW.format(subject)] = {report.NO_OBJECTS: 40.0}.get(subject, 100.0)
        units[report.THREAD_ROW.format(subject)] = "us"
    for key, reference in report.BEFORE_TIMED.items():
        name = next(n for k, _, _, n in report.LOOKUPS if k == key) if key != "adddelete" else update(key, "{}")
        ns[name.format(report.LIB)], ns[name.format(reference)] = 10.0, 20.0
    times = {name: {"median": value, "cv": 0.01, "runs": 1, "unit": units.get(name, "ns")}
             for name, value in ns.items()}
    heaps = {report.HEAP_DENSE.format(s, n): (10.0, 500.0) for s in (report.LIB, report.SLOT)
             for n in report.HEAP_DENSE_SIZES}
    heaps["BM_HeapBytes<Library>/iterations:1"] = (96.0, 100.0)
    counts = {}
    for key, _, _ in report.DENSE_LOOKUPS + (report.ADD_DENSE,):
        for subject in (report.LIB, report.SLOT, report.LIMIT):
            counts[(key, subject)] = 40
    for key in report.BEFORE_TIMED:
        counts[(key, report.LIB)] = 40
    before = {arch: {"ns": {key: 10.0 for key in report.BEFORE_TIMED},
                     "reference_ns": {key: 20.0 for key in report.BEFORE_TIMED},
                     "instructions": {key: 40 for key in report.BEFORE_TIMED}, "heap_per_entry": 96.0}
              for arch in ("i386", "x86_64")}
    return times, heaps, counts, before


class DenseTargetVerdicts(unittest.TestCase):
    def verdicts(self, arch, times, heaps, counts, before):
        return {what: met for what, _, _, met, _ in report.dense_targets(arch, times, heaps, counts, before)}

    def test_every_target_met_by_the_base_figures(self):
        for arch in ("i386", "x86_64"):
            verdicts = self.verdicts(arch, *dense_figures())
            self.assertTrue(all(verdicts.values()), (arch, verdicts))
            # Two targets per lookup row, then add + delete, fill, three heap sizes, the
            # table, the thread, two per row from before (time, instructions), and its heap.
            self.assertEqual(len(verdicts), 2 * len(report.DENSE_LOOKUPS) + 7 + 2 * len(report.BEFORE_TIMED) + 1)

    def test_each_target_at_its_limit_and_past_it(self):
        lib = lambda key: next(n for k, _, n in report.DENSE_LOOKUPS if k == key).format(report.LIB)
        limit = lambda key: next(n for k, _, n in report.DENSE_LOOKUPS if k == key).format(report.LIMIT)
        adddense = report.ADD_DENSE[2].format(report.LIB)
        fill = report.FILL[2].format(report.LIB)
        thread, keys = report.THREAD_ROW.format(report.LIB), report.THREAD_ROW.format(report.PTHREAD_KEYS)
        locals_ = report.THREAD_ROW.format(report.THREAD_LOCALS)
        heap = lambda n: report.HEAP_DENSE.format(report.LIB, n)
        random, random_floor = lookup("random1024", report.LIB), lookup("random1024", report.FLOOR)
        live16, live16_pthread = lookup("live16", report.LIB), lookup("live16", report.PTHREAD)
        # (arch, {time, heap or count: new figure}, words of the target, met)
        cases = [
            ("i386", {lib("dense64-random"): 5.1}, "64 dense ids, at random: ≤ 1.02× the thread-local", True),
            ("i386", {lib("dense64-random"): 5.2}, "64 dense ids, at random: ≤ 1.02× the thread-local", False),
            ("x86_64", {limit("dense65536-inturn"): 4.5}, "65,536 dense ids, in turn: ≤ 1.02×", False),
            # The shutdown test's two instructions are allowed on top of the peer's.
            ("i386", {("dense33-inturn", report.LIB): 42}, "33 dense ids, in turn: ≤ the slot-array peer's", True),
            ("i386", {("dense33-inturn", report.LIB): 43}, "33 dense ids, in turn: ≤ the slot-array peer's", False),
            ("i386", {("dense33-inturn", report.SLOT): 37}, "33 dense ids, in turn: ≤ the slot-array peer's", False),
            ("x86_64", {adddense: 24.0}, "beside 16 dense: ≤ 1.2×", True),
            ("x86_64", {adddense: 24.1}, "beside 16 dense: ≤ 1.2×", False),
            ("i386", {fill: 30.0 * report.FILL_ENTRIES / 1e6}, "FreeThreadObjects, per entry: ≤ 1.5×", True),
            ("i386", {fill: 30.1 * report.FILL_ENTRIES / 1e6}, "FreeThreadObjects, per entry: ≤ 1.5×", False),
            ("i386", {heap(1 << 20): (12.5, 500.0)}, "1,048,576 entries: ≤ 12.5 B", True),
            ("i386", {heap(1 << 20): (12.6, 500.0)}, "1,048,576 entries: ≤ 12.5 B", False),
            ("x86_64", {heap(1 << 16): (20.6, 500.0)}, "65,536 entries: ≤ 20.5 B", False),
            ("x86_64", {heap(1 << 16): (20.5, 500.0)}, "65,536 entries: ≤ 20.5 B", True),
            ("i386", {heap(1 << 10): (10.0, 601.0)}, "per table (a thread's first store): ≤ 600 B", False),
            ("x86_64", {heap(1 << 10): (10.0, 1000.0)}, "per table (a thread's first store): ≤ 1,000 B", True),
            ("x86_64", {heap(1 << 10): (10.0, 1001.0)}, "per table (a thread's first store): ≤ 1,000 B", False),
            # The best of the two peers is the reference: pthread keys at 90 µs.
            ("i386", {thread: 103.4, keys: 90.0}, "1,024 objects, creation to join: ≤ 1.15×", True),
            ("i386", {thread: 103.6, keys: 90.0}, "1,024 objects, creation to join: ≤ 1.15×", False),
            ("i386", {thread: 120.0, keys: 90.0, locals_: 200.0}, "1,024 objects, creation to join", False),
            ("x86_64", {random: 10.5}, "random 32-bit ids, 1,024 entries: ≤ 1.05× before in t", True),
            ("x86_64", {random: 10.6}, "random 32-bit ids, 1,024 entries: ≤ 1.05× before in t", False),
            # The floor's time is given beside, never judged.
            ("x86_64", {random: 13.0, random_floor: 26.0}, "random 32-bit ids, 1,024 entries: ≤ 1.05× before in t",
             False),
            ("i386", {live16: 10.5, live16_pthread: 40.0}, "16 live ids (GetNextId) at random: ≤ 1.05× before in t",
             True),
            ("i386", {("random1024", report.LIB): 42}, "random 32-bit ids, 1,024 entries: ≤ 1.05× before in i",
             True),
            ("i386", {("random1024", report.LIB): 43}, "random 32-bit ids, 1,024 entries: ≤ 1.05× before in i",
             False),
            ("x86_64", {("hot16", report.LIB): 43}, "16 hot ids (GetNextId) among 1,024 entries: ≤ 1.05× before in i",
             False),
            ("x86_64", {update("adddelete", report.LIB): 10.6}, "new id + DeleteThreadObject: ≤ 1.05× before in t", False),
            ("i386", {"BM_HeapBytes<Library>/iterations:1": (101.0, 100.0)}, "random 32-bit id: ≤ 1.05× before",
             False),
        ]
        for arch, changes, words, met in cases:
            with self.subTest(arch=arch, changes=changes):
                times, heaps, counts, before = copy.deepcopy(dense_figures())
                for name, figure in changes.items():
                    if isinstance(name, tuple):
                        counts[name] = figure
                    elif name.startswith("BM_HeapBytes"):
                        heaps[name] = figure
                    else:
                        times[name]["median"] = figure
                verdicts = self.verdicts(arch, times, heaps, counts, before)
                chosen = [what for what in verdicts if words in what]
                self.assertEqual(len(chosen), 1, (words, list(verdicts)))
                self.assertIs(verdicts[chosen[0]], met)
                others = [v for what, v in verdicts.items() if what != chosen[0]]
                self.assertTrue(all(others), verdicts)

    def test_missing_figures_give_no_verdict(self):
        times, heaps, counts, before = dense_figures()
        del times[report.THREAD_ROW.format(report.SLOT)]  # not a reference of any target
        del counts[("dense1024-inturn", report.SLOT)]
        del heaps[report.HEAP_DENSE.format(report.LIB, 1 << 16)]
        del before["i386"]
        verdicts = report.dense_targets("i386", times, heaps, counts, before)
        missing = [what for what, _, _, met, _ in verdicts if met is None]
        self.assertEqual(len(missing), 2 + 2 * len(report.BEFORE_TIMED) + 1, missing)
        self.assertTrue(any("1,024 dense ids, in turn" in what and "instructions" in what for what in missing))
        self.assertTrue(any("65,536 entries" in what for what in missing))


def hash_figures():
    """(times, heaps, counts, recorded) with every target of the rows of random ids and of
    no regression from the recorded library met, and the figures at 1.0 of each limit's
    reference where that is 1.0 (offset rows: 1.3)."""
    ns, units, counters = {}, {}, {}
    for key, _, name in report.RANDOM_LOOKUPS:
        ns[name.format(report.LIB)], ns[name.format(report.HASH)] = 10.0, 10.0
    for key, _, name, from_zero in report.OFFSET_LOOKUPS:
        ns[name.format(report.LIB)], ns[name.format(report.HASH)] = 13.0, 5.0
        ns[next(n for k, _, n in report.DENSE_LOOKUPS if k == from_zero).format(report.LIB)] = 10.0
    name = report.ADD_RANDOM[2]
    ns[name.format(report.LIB)], ns[name.format(report.HASH)] = 20.0, 20.0
    for subject in (report.LIB, report.HASH):
        name = report.FILL_RANDOM.format(subject)
        ns[name], units[name] = 80.0 * (1 << 20) / 1e6, "ms"
        # The library's drop at most 0.85 times the peer's.
        counters[name] = {"fill_ns_per_entry": 50.0, "drop_ns_per_entry": 25.0 if subject == report.LIB else 30.0}
        for _, _, drop_name in report.DROP_ROWS:
            name = drop_name.format(subject)
            ns[name], units[name] = 80.0 * (1 << 14) / 1e6, "ms"
            counters[name] = {"fill_ns_per_entry": 50.0, "drop_ns_per_entry": 25.0 if subject == report.LIB else 30.0}
    name = report.ADD_DENSE[2]
    ns[name.format(report.LIB)], ns[name.format(report.SLOT)] = 20.0, 16.0
    for subject in (report.LIB, report.SLOT):
        name = report.FILL[2].format(subject)
        ns[name], units[name] = 20.0 * report.FILL_ENTRIES / 1e6, "ms"
    for subject in (report.LIB, report.PTHREAD_KEYS, report.THREAD_LOCALS):
        name = report.THREAD_ROW.format(subject)
        ns[name], units[name] = 100.0, "us"
    times = {name: {"median": value, "cv": 0.01, "runs": 1, "unit": units.get(name, "ns"),
                    "counters": counters.get(name, {})} for name, value in ns.items()}
    heaps = {report.HEAP_RANDOM.format(s, n): (30.0, 300.0) for s in (report.LIB, report.HASH)
             for n in report.HEAP_RANDOM_SIZES}
    heaps.update({report.HEAP_DENSE.format(report.LIB, n): (10.0, 400.0) for n in report.HEAP_DENSE_SIZES})
    counts = {}
    for key in [k for k, _, _ in report.RANDOM_LOOKUPS] + [k for k, _, _, _ in report.OFFSET_LOOKUPS] + ["addrandom"]:
        counts[(key, report.LIB)], counts[(key, report.HASH)] = 40, 40
    for subject in (report.LIB, report.HASH):
        counts[("fillrandom", subject)], counts[("fillrandom/drop", subject)] = 300, 200
        for key, _, _ in report.DROP_ROWS:
            counts[(key, subject)] = 200
    for key, _, _ in report.DENSE_LOOKUPS + (report.ADD_DENSE,):
        counts[(key, report.LIB)] = 40
    recorded = {arch: {"ns": {"random16": 10.0, "adddense": 20.0, "fill": 20.0, "thread": 100000.0},
                       "reference_ns": {"random16": 10.0, "adddense": 16.0, "fill": 20.0, "thread": 100000.0},
                       "instructions": dict({"random16": 40}, **{k: 40 for k, _, _ in report.DENSE_LOOKUPS}),
                       "heap_per_entry": {f"dense{n}": 10.0 for n in report.HEAP_DENSE_SIZES}}
                for arch in ("i386", "x86_64")}
    return times, heaps, counts, recorded


class HashTargetVerdicts(unittest.TestCase):
    def verdicts(self, arch, times, heaps, counts, recorded):
        return {what: met for what, _, _, met, _ in report.hash_targets(arch, times, heaps, counts, recorded)}

    def test_every_target_met_by_the_base_figures(self):
        for arch in ("i386", "x86_64"):
            verdicts = self.verdicts(arch, *hash_figures())
            self.assertTrue(all(verdicts.values()), (arch, verdicts))
            # Time and instructions per random row, the 16 ids against the recorded library
            # in both, the offset rows, add + delete, fill, drop, three heap sizes, the dense
            # lookups' instructions, dense add + delete, fill and the thread, three dense heaps.
            self.assertEqual(len(verdicts), 2 * len(report.RANDOM_LOOKUPS) + 2 + len(report.OFFSET_LOOKUPS) + 3 +
                             len(report.DROP_ROWS) + 3 +
                             len(report.DENSE_LOOKUPS) + 3 + 3)

    def test_each_target_at_its_limit_and_past_it(self):
        random = lambda n, s=report.LIB: f"BM_FindThreadObjectRandomIds<{s}>/{n}"
        offset = lambda order: f"BM_FindOffsetDenseIds{order}<{report.LIB}>"
        dense1024 = lambda order: next(n for k, _, n in report.DENSE_LOOKUPS if k == f"dense1024-{order}")
        fill_random = lambda s: report.FILL_RANDOM.format(s)
        add_random, add_dense = report.ADD_RANDOM[2].format(report.LIB), report.ADD_DENSE[2].format(report.LIB)
        fill_dense, thread = report.FILL[2].format(report.LIB), report.THREAD_ROW.format(report.LIB)
        per_ms = report.FILL_ENTRIES / 1e6
        # (arch, {time, ("counter", name, counter), count (row, subject), heap, or
        # ("recorded", kind, key): new figure}, words of the target, met)
        cases = [
            ("i386", {random(1024): 10.0}, "hit, random 32-bit ids, 1,024 entries: ≤ the hash-table peer's time", True),
            ("i386", {random(1024): 10.1}, "hit, random 32-bit ids, 1,024 entries: ≤ the hash-table peer's time", False),
            ("x86_64", {random(65536, report.HASH): 9.9}, "65,536 entries: ≤ the hash-table peer's time", False),
            ("x86_64", {("random65536", report.LIB): 41}, "65,536 entries: ≤ 1.03× the hash-table peer's instructions",
             True),
            ("x86_64", {("random65536", report.LIB): 42}, "65,536 entries: ≤ 1.03× the hash-table peer's instructions",
             False),
            ("i386", {("random16", report.HASH): 37}, "hit, random 32-bit ids, 16 entries: ≤ 1.06× the hash-table peer's instructions",
             False),
            ("i386", {("miss16", report.LIB): 42}, "miss, random 32-bit ids, 16 entries: ≤ 1.06× the hash-table peer's "
             "instructions", True),
            ("i386", {("miss16", report.LIB): 43}, "miss, random 32-bit ids, 16 entries: ≤ 1.06× the hash-table peer's "
             "instructions", False),
            ("x86_64", {"BM_FindThreadObjectMiss<Library>/1024": 10.1}, "miss, random 32-bit ids, 1,024 entries: ≤ the "
             "hash-table peer's time", False),
            ("i386", {random(16): 10.5, random(16, report.HASH): 10.5},
             "random 32-bit ids, 16 entries: ≤ 1.05× the recorded library in time", True),
            ("i386", {random(16): 10.6, random(16, report.HASH): 10.6},
             "random 32-bit ids, 16 entries: ≤ 1.05× the recorded library in time", False),
            # The hash table's time then and now is given beside, never judged.
            ("x86_64", {random(16): 10.6, random(16, report.HASH): 20.0},
             "16 entries: ≤ 1.05× the recorded library in time", False),
            ("x86_64", {("recorded", "instructions", "random16"): 39},
             "16 entries: ≤ the recorded library's instructions", False),
            ("i386", {offset("Random"): 13.1}, "from 1,000,000, at random: ≤ 1.3× the same ids from 0", False),
            ("i386", {dense1024("inturn").format(report.LIB): 9.9}, "from 1,000,000, in turn: ≤ 1.3×", False),
            ("x86_64", {dense1024("random").format(report.LIB): 13.0, offset("Random"): 16.9},
             "from 1,000,000, at random: ≤ 1.3×", True),
            ("x86_64", {add_random: 22.0}, "beside 1,024 random ids: ≤ 1.10× the hash-table peer", True),
            ("x86_64", {add_random: 22.1}, "beside 1,024 random ids: ≤ 1.10× the hash-table peer", False),
            ("i386", {("counter", fill_random(report.LIB), "fill_ns_per_entry"): 50.1},
             "random 32-bit ids stored, per entry: ≤ the hash-table peer's time", False),
            ("i386", {("counter", fill_random(report.HASH), "drop_ns_per_entry"): 29.4},
             "1,048,576 random 32-bit ids dropped (FreeThreadObjects), per entry: ≤ 0.85× the hash-table peer", False),
            ("x86_64", {("counter", fill_random(report.LIB), "drop_ns_per_entry"): 25.5},
             "1,048,576 random 32-bit ids dropped (FreeThreadObjects), per entry: ≤ 0.85× the hash-table peer", True),
            ("i386", {("counter", report.DROP_ROWS[0][2].format(report.LIB), "drop_ns_per_entry"): 25.6},
             "16,384 random 32-bit ids dropped (FreeThreadObjects), per entry: ≤ 0.85× the hash-table peer", False),
            # The row's own time (fill and drop together) is no target.
            ("i386", {fill_random(report.LIB): 1000.0}, "stored, per entry: ≤ the hash-table peer's time", True),
            ("x86_64", {report.HEAP_RANDOM.format(report.LIB, 1 << 20): (37.5, 300.0)},
             "random 32-bit id, 1,048,576 entries: ≤ 1.25×", True),
            ("x86_64", {report.HEAP_RANDOM.format(report.LIB, 1 << 20): (37.6, 300.0)},
             "random 32-bit id, 1,048,576 entries: ≤ 1.25×", False),
            ("i386", {report.HEAP_RANDOM.format(report.HASH, 1 << 10): (23.9, 300.0)},
             "random 32-bit id, 1,024 entries: ≤ 1.25×", False),
            ("i386", {("dense64-random", report.LIB): 41}, "64 dense ids, at random: ≤ the recorded library's", False),
            ("x86_64", {("dense1024-random", report.LIB): 39}, "1,024 dense ids, at random: ≤ the recorded", True),
            ("x86_64", {add_dense: 21.0}, "beside 16 dense: ≤ 1.05× the recorded library", True),
            ("x86_64", {add_dense: 21.1}, "beside 16 dense: ≤ 1.05× the recorded library", False),
            ("i386", {fill_dense: 21.1 * per_ms}, "dense ids stored, then FreeThreadObjects, per entry: ≤ 1.05×",
             False),
            ("i386", {thread: 105.0}, "1,024 objects, creation to join: ≤ 1.05×", True),
            ("i386", {thread: 105.1}, "1,024 objects, creation to join: ≤ 1.05×", False),
            ("x86_64", {("recorded", "ns", "thread"): 95000.0}, "1,024 objects, creation to join: ≤ 1.05×", False),
            ("x86_64", {report.HEAP_DENSE.format(report.LIB, 1 << 16): (10.6, 400.0)},
             "dense entry, 65,536 entries: ≤ 1.05× the recorded", False),
            ("i386", {("recorded", "heap_per_entry", "dense1024"): 9.5},
             "dense entry, 1,024 entries: ≤ 1.05× the recorded", False),
        ]
        for arch, changes, words, met in cases:
            with self.subTest(arch=arch, changes=changes):
                times, heaps, counts, recorded = copy.deepcopy(hash_figures())
                for name, figure in changes.items():
                    if isinstance(name, tuple) and name[0] == "recorded":
                        recorded[arch][name[1]][name[2]] = figure
                    elif isinstance(name, tuple) and name[0] == "counter":
                        times[name[1]]["counters"][name[2]] = figure
                    elif isinstance(name, tuple):
                        counts[name] = figure
                    elif name.startswith("BM_HeapBytes"):
                        heaps[name] = figure
                    else:
                        times[name]["median"] = figure
                verdicts = self.verdicts(arch, times, heaps, counts, recorded)
                chosen = [what for what in verdicts if words in what]
                self.assertEqual(len(chosen), 1, (words, list(verdicts)))
                self.assertIs(verdicts[chosen[0]], met)
                others = [v for what, v in verdicts.items() if what != chosen[0]]
                self.assertTrue(all(others), verdicts)

    def test_missing_figures_give_no_verdict(self):
        times, heaps, counts, recorded = hash_figures()
        del times[f"BM_FindThreadObjectRandomIds<{report.HASH}>/1024"]
        del counts[("fillrandom/drop", report.LIB)]  # the drop's count, and so the fill's
        del heaps[report.HEAP_RANDOM.format(report.HASH, 1 << 16)]
        del recorded["i386"]
        verdicts = report.hash_targets("i386", times, heaps, counts, recorded)
        missing = [what for what, _, _, met, _ in verdicts if met is None]
        recorded_targets = 2 + len(report.DENSE_LOOKUPS) + 3 + 3
        self.assertEqual(len(missing), 1 + 1 + recorded_targets, missing)
        self.assertTrue(any("hit, random 32-bit ids, 1,024 entries: ≤ the hash-table peer's time" in what for what in missing))
        self.assertTrue(any("random 32-bit id, 65,536 entries" in what for what in missing))
        # Without the instruction counts no target of time moves.
        self.assertFalse(any("stored, per entry" in what or "dropped" in what for what in missing))

    def test_recorded_figures_read_back_as_the_reference(self):
        """What --record writes from a run is what the targets of that same run compare
        with: every target against the recorded library is met at a ratio of 1."""
        times, heaps, counts, _ = hash_figures()
        for key, _, name in report.DENSE_LOOKUPS:
            times[name.format(report.LIB)] = {"median": 10.0, "cv": 0.01, "runs": 1}
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "recorded.json")
            report.record(path, {"i386": (times, heaps)}, {"i386": counts})
            recorded = report.load(path)
        self.assertIn("about", recorded)
        self.assertEqual(recorded["i386"]["ns"]["droprandom"], 25.0)
        self.assertEqual(recorded["i386"]["reference_ns"]["addrandom"], 20.0)
        self.assertEqual(recorded["i386"]["instructions"]["fillrandom"], 100)  # fill alone: 300 less the drop's 200
        self.assertEqual(recorded["i386"]["heap_per_entry"]["random65536"], 30.0)
        against = [(r, met) for what, _, r, met, key in report.hash_targets("i386", times, heaps, counts, recorded)
                   if key[0].startswith("recorded")]
        self.assertEqual(len(against), 2 + len(report.DENSE_LOOKUPS) + 3 + 3)
        for r, met in against:
            self.assertTrue(met)
            self.assertAlmostEqual(r, 1.0)

    def test_fill_and_drop_counters_are_the_medians_of_the_runs(self):
        name = report.FILL_RANDOM.format(report.LIB)
        runs = [{"run_name": name, "real_time": t, "time_unit": "ms", "fill_ns_per_entry": f,
                 "drop_ns_per_entry": d} for t, f, d in ((100.0, 50.0, 40.0), (90.0, 70.0, 30.0), (95.0, 60.0, 20.0))]
        median = {"run_name": name, "aggregate_name": "median", "real_time": 95.0, "time_unit": "ms",
                  "fill_ns_per_entry": 1.0, "drop_ns_per_entry": 1.0}
        times = report.aggregates({"benchmarks": runs + [median]})
        self.assertEqual(report.row_ns(times, "fillrandom", report.LIB), 60.0)
        self.assertEqual(report.row_ns(times, "droprandom", report.LIB), 30.0)
        self.assertEqual(times[name]["median"], 95.0)


class MeasuredReasons(unittest.TestCase):
    def test_what_each_kind_of_missed_target_is_told(self):
        times, _ = figures_meeting_every_target()
        counts = {("adddelete", report.LIB): 600, ("adddelete", report.FLOOR): 570,
                  ("addfree", report.LIB): 11400, ("addfree", report.FLOOR): 9800,
                  ("live16", report.LIB): 33, ("live16", report.PTHREAD): 30}
        # (target key, words the reason must hold)
        cases = [
            (("floor", "adddelete"), ["600 instructions", "floor's 570", "(1.05×)", "within the target",
                                      "spread of the times 1.0% / 1.0%"]),
            (("floor", "addfree"), ["11,400 instructions", "floor's 9,800", "(1.16×)"]),
            (("pthread", "live16"), ["33 instructions", "30 for `pthread_getspecific` alone", "(1.10×)"]),
            (("scaling", None), ["scales 8.00×", "library's 8.00× is 100%"]),
        ]
        for key, words in cases:
            with self.subTest(key=key):
                why = report.why_missed(key, times, counts)
                for word in words:
                    self.assertIn(word, why or "")

    def test_what_each_kind_of_missed_dense_target_is_told(self):
        times, _, counts, _ = dense_figures()
        counts.update({("dense1024-random", report.LIB): 154, ("dense1024-random", report.SLOT): 48,
                       ("dense1024-random", report.LIMIT): 40, ("adddense", report.LIB): 800,
                       ("adddense", report.SLOT): 100})
        times[report.THREAD_ROW.format(report.LIB)]["median"] = 230.0
        times[report.THREAD_ROW.format(report.THREAD_LOCALS)]["median"] = 80.0
        cases = [
            (("limit", "dense1024-random"), ["154 instructions", "slot-array peer's 48", "limit's 40",
                                             "1.0% / 1.0% / 1.0%"]),
            (("peer", "adddense"), ["800 instructions", "peer's 100 (8.00×)"]),
            (("thread", None), ["stores nothing takes 40 µs", "library takes 190 µs", "best peer 40 µs"]),
        ]
        for key, words in cases:
            with self.subTest(key=key):
                why = report.why_dense_missed(key, times, counts)
                for word in words:
                    self.assertIn(word, why or "")
        self.assertIsNone(report.why_dense_missed(("limit", "dense1024-random"), times, {}))

    def test_what_a_missed_target_of_the_random_ids_is_told(self):
        times, _, counts, _ = hash_figures()
        counts.update({("random1024", report.LIB): 90, ("random1024", report.HASH): 36})
        why = report.why_hash_missed(("hash", "random1024"), times, counts)
        for word in ("90 instructions", "peer's 36 (2.50×)", "1.0% / 1.0%"):
            self.assertIn(word, why)
        why = report.why_hash_missed(("hash", "droprandom"), times, counts)
        self.assertIn("200 instructions per call against the hash-table peer's 200", why)
        self.assertIsNone(report.why_hash_missed(("hash", "random1024"), times, {}))
        self.assertIsNone(report.why_hash_missed(("recorded", "thread"), times, counts))

    def test_nothing_is_said_without_counts(self):
        times, _ = figures_meeting_every_target()
        for key in (("floor", "adddelete"), ("pthread", "live16"), ("heap", "table")):
            self.assertIsNone(report.why_missed(key, times, {}), key)

    def test_counts_file_lines_are_read_by_row_and_subject(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("live16 Library 33\naddfree/rebalance Floor 0\nbroken line\nmiss16 Floor \n")
        try:
            counts = report.load_counts(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(counts, {("live16", "Library"): 33, ("addfree/rebalance", "Floor"): 0})


class Summary(unittest.TestCase):
    def summary(self, times, heaps):
        lines = []
        report.write_summary(lines.append, {"x86_64": (times, heaps)})
        return {line.split(" | ")[0][2:]: line.split(" | ")[1:] for line in lines if line.startswith("| ")}

    def test_each_row_gives_the_library_the_lowest_peer_and_the_library_over_it(self):
        times = {name: {"median": ns, "cv": None, "runs": 1} for name, ns in (
            (lookup("live16", report.LIB), 4.0), (lookup("live16", report.PTHREAD), 6.0),
            ("BM_GetSixteenLive<ThreadLocal>", 3.0), (report.TSP16, 20.0), (lookup("live16", report.FLOOR), 30.0),
            (lookup("random1024", report.LIB), 10.0), (lookup("random1024", report.HASH), 12.5),
            (lookup("random1024", report.FLOOR), 50.0))}
        heaps = {report.HEAP_RANDOM.format(report.LIB, 1 << 20): (30.0, 100.0),
                 report.HEAP_RANDOM.format(report.HASH, 1 << 20): (24.0, 100.0)}
        rows = self.summary(times, heaps)
        # row: (library, best peer, library ÷ peer)
        expected = {
            "Lookup, 16 ids from GetNextId, at random": ["4.00 ns", "`thread_local`: 3.00 ns", "1.33 |"],
            "Lookup, 1,024 random 32-bit ids": ["10.00 ns", "hash table: 12.50 ns", "0.80 |"],
            "Heap per entry, 1,048,576 random 32-bit ids": ["30.00 B", "hash table: 24.00 B", "1.25 |"],
            "Lookup, 1,024 dense ids, at random": ["–", "–", "– |"],
        }
        for row, cells in expected.items():
            with self.subTest(row=row):
                self.assertEqual(rows[row], cells)


class Scaling(unittest.TestCase):
    def test_thread_counts_past_the_cores_are_left_out_and_the_cores_are_said(self):
        times, heaps = figures_meeting_every_target()
        # cores: (threads the scaling panel shows, scaling target met, words of the caption)
        cases = {
            2: ((1, 2), None, ["on 2 cores", "above 2 are left out", "up to 2 threads"]),
            1: ((1,), None, ["on 1 core;", "above 1 are left out"]),
            8: ((1, 2, 4, 8), True, ["on 8 cores.", "up to 8 threads"]),
            16: ((1, 2, 4, 8), True, ["on 16 cores."]),
        }
        for cores, (threads, met, words) in cases.items():
            with self.subTest(cores=cores):
                self.assertEqual(report.scaled_threads(cores), threads)
                scaling = [v for v in report.targets("x86_64", times, heaps, cores) if v[3] == ("scaling", None)]
                self.assertEqual(scaling[0][2], met)
                caption = report.plot_caption(cores)
                for word in words:
                    self.assertIn(word, caption)
                self.assertEqual("speedup over one thread" in caption, len(threads) >= 2)


@unittest.skipUnless(os.environ.get("VEXATLS_BENCHMARK"), "VEXATLS_BENCHMARK not set")
class ReportFromARun(unittest.TestCase):
    def test_every_row_and_target_has_its_figure(self):
        program = os.environ["VEXATLS_BENCHMARK"]
        arch = os.environ.get("VEXATLS_ARCH", "x86_64")
        with tempfile.TemporaryDirectory() as out:
            times, heap = os.path.join(out, "times.json"), os.path.join(out, "heap.json")
            for selection, path in (("-BM_HeapBytes", times), ("BM_HeapBytes", heap)):
                subprocess.run([program, "--benchmark_min_time=0.0001", f"--benchmark_filter={selection}",
                                f"--benchmark_out={path}", "--benchmark_out_format=json"],
                               check=True, stdout=subprocess.DEVNULL)
            # Instruction counts as scripts/bench.sh writes them (values unchecked here).
            counts = os.path.join(out, "counts.txt")
            with open(counts, "w") as f:
                for key, _, _, _ in report.LOOKUPS:
                    for subject in (report.LIB, report.FLOOR, report.PTHREAD):
                        f.write(f"{key} {subject} 100\n")
                for key, _, _ in report.UPDATES:
                    for subject in (report.LIB, report.FLOOR):
                        f.write(f"{key} {subject} 100\n")
                for key, _, _ in report.DENSE_LOOKUPS + (report.ADD_DENSE,):
                    for subject in (report.LIB, report.SLOT, report.LIMIT):
                        f.write(f"{key} {subject} 100\n")
                hash_rows = [k for k, _, _ in report.RANDOM_LOOKUPS] + [k for k, _, _, _ in report.OFFSET_LOOKUPS]
                for key in hash_rows + ["addrandom", "fillrandom", "fillrandom/drop"] + [k for k, _, _ in report.DROP_ROWS]:
                    for subject in (report.LIB, report.HASH):
                        f.write(f"{key} {subject} {200 if key == 'fillrandom' else 100}\n")
            report.main(["--no-plot", "--cores", "8", out, f"{arch}={times},{heap},,{counts}"])
            with open(os.path.join(out, "benchmarks.md")) as f:
                text = f.read()
        self.assertLess(text.index("## Summary\n"), text.index("## How it was measured\n"))
        self.assertLess(text.index("(benchmarks.png)"), text.index(f"## {arch}\n"))
        for gone in ("cache slot", "rebalancing", "the tree's"):
            self.assertNotIn(gone, text)
        self.assertIn(f"## {arch}\n", text)
        self.assertIn(f"### {arch}: targets", text)
        self.assertIn(f"### {arch}: instructions per call", text)
        rows = [line for line in text.splitlines() if line.startswith("| ")]
        for row in rows:
            # The recorded library has no figures of the rows added since: misses beside the
            # hash-table peer, drops of fewer ids.
            unrecorded = [label for key, label, _ in report.RANDOM_LOOKUPS if key.startswith("miss")]
            unrecorded += [label for _, label, _ in report.DROP_ROWS]
            if any(row.startswith(f"| {label} |") for label in unrecorded):
                row = row.replace("| – |", "|", 1)
            self.assertNotIn("| – |", row)
            self.assertNotIn("no figure", row)
        # The nested drop's rows, one for each depth, against the same work without them.
        nested = [row for row in rows if "dropped by a FreeThreadObjects from the clean-up" in row]
        self.assertEqual(len(nested), len(report.NESTED_DEPTHS))
        self.assertTrue(any(row.startswith("| the 16 cleaned by the drop's next pass |") for row in rows))
        self.assertIn(f"### {arch}: dense ids\n", text)
        self.assertIn(f"### {arch}: dense ids, instructions per call", text)
        self.assertIn(f"### {arch}: targets of the dense rows", text)
        self.assertIn(f"### {arch}: random ids and dense ids far from 0", text)
        self.assertIn(f"### {arch}: targets of the random ids and of no regression from the recorded library", text)
        marks = [row for row in rows if row.endswith("met |") or row.endswith("missed |")]
        expected = len(report.targets(arch, *figures_meeting_every_target()))
        expected += len(report.dense_targets(arch, *dense_figures()))
        expected += len(report.hash_targets(arch, *hash_figures()))
        self.assertEqual(len(marks), expected)


if __name__ == "__main__":
    unittest.main()
