#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of bench/report.py: the verdict on each target at and just past its limit, and a
report written from a short real run of the benchmark program with every figure found.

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
        marks = [row for row in rows if row.endswith("met |") or row.endswith("missed |")]
        expected = len(report.targets(arch, *figures_meeting_every_target()))
        self.assertEqual(len(marks), expected)


if __name__ == "__main__":
    unittest.main()
