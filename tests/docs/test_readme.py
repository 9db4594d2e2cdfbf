"""The README's examples run and print what it says, and its headline
figure is the one the benchmark page's CSV holds.

    PYTHONPATH=BUILD/python3.X:python python3 tests/docs/test_readme.py
"""
import contextlib
import csv
import io
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def read(*path):
    with io.open(os.path.join(ROOT, *path), encoding="utf-8") as source:
        return source.read()


def python_blocks(markdown):
    return re.findall(r"```python\n(.*?)```", markdown, re.S)


class ReadmeTest(unittest.TestCase):
    def test_examples_print_what_the_readme_says(self):
        blocks = python_blocks(read("README.md"))
        # Per example: what it prints, and the README's comment that says so.
        expected = [
            [("held-out accuracy: 0.822", "# 0.822"), ("x[12] < 915", "# x[12] < 915")],
            [("[3, 7]", "# [3, 7]")],
        ]
        self.assertEqual(len(blocks), len(expected), "the README's Python examples changed")
        for block, pairs in zip(blocks, expected):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(block, "README.md", "exec"), {"__name__": "readme"})
            for printed, said in pairs:
                self.assertIn(said, block)
                self.assertIn(printed, out.getvalue(), block)

    def test_headline_figure_is_the_measured_one(self):
        with io.open(os.path.join(ROOT, "docs", "benchmarks", "threads.csv")) as source:
            rows = list(csv.DictReader(source))
        one_thread = dict((r["library"], r) for r in rows if r["threads"] == "1")
        ours = float(one_thread["ours"]["fit_s_median"])
        sklearn = float(one_thread["sklearn"]["fit_s_median"])
        hist = float(one_thread["hist"]["fit_s_median"])
        readme = read("README.md")
        for figure in ("%.2f s on one thread" % ours, "%.2f s for scikit-learn" % sklearn,
                       "(%.1f × as fast)" % (sklearn / ours), "%.2f s for one round" % hist,
                       one_thread["ours"]["date"]):
            self.assertTrue(figure in readme, "the README lacks %r (docs/benchmarks/threads.csv)"
                            % figure)


if __name__ == "__main__":
    unittest.main()
