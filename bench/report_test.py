#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of bench/report.py: the verdict on each target at and just past its limit (the
dense rows' targets too), and a report written from a short real run of the benchmark
program with every figure found.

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
            # thread_specific_ptr at 40 ns: 3x as fast is 13.33 ns.
            ("x86_64", {hot16: 13.4, hot16_pthread: 11.0}, "16 hot ids (GetNextId) among 1,024 entries: ≥ 3×",
             False),
            ("i386", {live16: 13.4, live16_pthread: 13.4}, "16 live ids (GetNextId) at random: ≥ 3×", False),
            ("x86_64", {live16: 12.0, report.TSP16: 36.0}, "16 live ids (GetNextId) at random: ≥ 3×", True),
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
            ("i386", {lib("dense64-random"): 5.5}, "64 dense ids, at random: ≤ 1.10× the thread-local", True),
            ("i386", {lib("dense64-random"): 5.6}, "64 dense ids, at random: ≤ 1.10× the thread-local", False),
            ("x86_64", {limit("dense65536-inturn"): 4.5}, "65,536 dense ids, in turn: ≤ 1.10×", False),
            ("x86_64", {lib("sharers"): 5.6}, "sharing a cache slot, alternately, among 1,024 dense: ≤ 1.10×", False),
            ("i386", {("dense33-inturn", report.LIB): 41}, "33 dense ids, in turn: ≤ the slot-array peer's", False),
            ("i386", {("dense33-inturn", report.SLOT): 39}, "33 dense ids, in turn: ≤ the slot-array peer's", False),
            ("x86_64", {("sharers", report.LIB): 39}, "alternately, among 1,024 dense: ≤ the slot-array peer's", True),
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
            ("i386", {thread: 108.0, keys: 90.0}, "1,024 objects, creation to join", True),
            ("i386", {thread: 108.1, keys: 90.0}, "1,024 objects, creation to join", False),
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
        del counts[("sharers", report.SLOT)]
        del heaps[report.HEAP_DENSE.format(report.LIB, 1 << 16)]
        del before["i386"]
        verdicts = report.dense_targets("i386", times, heaps, counts, before)
        missing = [what for what, _, _, met, _ in verdicts if met is None]
        self.assertEqual(len(missing), 2 + 2 * len(report.BEFORE_TIMED) + 1, missing)
        self.assertTrue(any("sharing a cache slot" in what and "instructions" in what for what in missing))
        self.assertTrue(any("65,536 entries" in what for what in missing))


class MeasuredReasons(unittest.TestCase):
    def test_what_each_kind_of_missed_target_is_told(self):
        times, _ = figures_meeting_every_target()
        counts = {("adddelete", report.LIB): 600, ("adddelete", report.FLOOR): 570,
                  ("addfree", report.LIB): 11400, ("addfree", report.FLOOR): 9800,
                  ("addfree/rebalance", report.LIB): 1000, ("addfree/rebalance", report.FLOOR): 100,
                  ("live16", report.LIB): 33, ("live16", report.PTHREAD): 30}
        # (target key, words the reason must hold)
        cases = [
            (("floor", "adddelete"), ["600 instructions", "floor's 570", "(1.05×)", "within the target",
                                      "spread of the times 1.0% / 1.0%"]),
            (("floor", "addfree"), ["11,400 instructions", "(1.16×)", "900 of the 1,600 more",
                                    "rebalancing on erase"]),
            (("pthread", "live16"), ["33 instructions", "30 for `pthread_getspecific` alone", "(1.10×)"]),
            (("scaling", None), ["scales 8.00×", "library's 8.00× is 100%"]),
        ]
        for key, words in cases:
            with self.subTest(key=key):
                why = report.why_missed(key, times, counts)
                for word in words:
                    self.assertIn(word, why or "")
        self.assertNotIn("rebalancing", report.why_missed(("floor", "adddelete"), times, counts))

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
            report.main(["--no-plot", out, f"{arch}={times},{heap},,{counts}"])
            with open(os.path.join(out, "benchmarks.md")) as f:
                text = f.read()
        self.assertIn(f"## {arch}\n", text)
        self.assertIn(f"### {arch}: targets", text)
        self.assertIn(f"### {arch}: instructions per call", text)
        rows = [line for line in text.splitlines() if line.startswith("| ")]
        for row in rows:
            self.assertNotIn("| – |", row)
            self.assertNotIn("no figure", row)
        self.assertIn(f"### {arch}: dense ids\n", text)
        self.assertIn(f"### {arch}: dense ids, instructions per call", text)
        self.assertIn(f"### {arch}: targets of the dense rows", text)
        marks = [row for row in rows if row.endswith("met |") or row.endswith("missed |")]
        expected = len(report.targets(arch, *figures_meeting_every_target()))
        expected += len(report.dense_targets(arch, *dense_figures()))
        self.assertEqual(len(marks), expected)


if __name__ == "__main__":
    unittest.main()
