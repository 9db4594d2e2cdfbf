"""The examples as a user runs them: examples/train.py takes every bundled
dataset by name and says what is wrong with an option or a data file in one
line; examples/plot_tree.py writes its picture where it is told, and the
picture kept with the sources only when asked.

Each example runs under this suite's interpreter, with its module path. The
pictures need matplotlib (Debian's Python 3 here); without it the example
must say why there is none.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from suite_helpers import sanitizer_loaded

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "examples"))
TRACKED_PICTURE = os.path.join(EXAMPLES, "tree.png")
BUNDLED = [("digits", "digits.csv"), ("wine", "wine_data.csv"), ("iris", "iris.csv"),
           ("breast_cancer", "breast_cancer.csv")]

try:
    import matplotlib  # noqa: F401
except ImportError:
    matplotlib = None


def run(script, args, cwd=None):
    """(exit status, stdout, stderr) of an example under this interpreter."""
    environment = dict(os.environ)
    if "LSAN_OPTIONS" in environment:
        # Under the sanitizers: their leak check stays, its tally of the
        # interpreter's suppressed allocations leaves the example's output alone.
        environment["LSAN_OPTIONS"] += ":print_suppressions=0"
    process = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script)] + list(args),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                               universal_newlines=True, env=environment)
    out, err = process.communicate()
    return process.returncode, out, err


def stamp(path):
    status = os.stat(path)
    with open(path, "rb") as picture:
        return status.st_mtime, picture.read()


class TrainTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kavro-examples-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            out.write(text)
        return path

    def test_every_bundled_dataset_and_a_file(self):
        small = self.write("small.csv", "x,y,label\n0,1,0\n1,0,1\n0,0,0\n1,1,1\n")
        for name, shown in BUNDLED + [(small, small)]:
            status, out, err = run("train.py", ["--data", name, "--max-depth", "3"])
            self.assertEqual((status, err), (0, ""), name)
            self.assertIn("data:          %s" % (
                shown if name == small else "%s (examples/data/%s)" % (name, shown)), out)
            self.assertIn("accuracy:", out)

    def test_what_is_wrong_in_one_line(self):
        cases = [
            (["--data", "no_such_data"], "no bundled dataset of that name (breast_cancer, "
                                         "digits, iris, wine) and no such file"),
            (["--data", self.folder], "no such file"),
            (["--data", self.write("bad.csv", "1,2,0\n1,x,1\n")], "bad.csv:2: not a row of "
                                                                  "numbers"),
            (["--data", self.write("empty.csv", "a,b,label\n")], "empty.csv: no data rows"),
            (["--data", self.write("two.csv", "a,b\nc,d\n1,2,0\n")], "two.csv:2: not a row of "
                                                                     "numbers"),
            (["--max-depth", "-1"], "--max-depth -1: it is 0 (no limit) or a number of levels"),
            (["--max-depth", str(2 ** 64)], "--max-depth %d: it is 0" % 2 ** 64),
        ]
        for args, message in cases:
            status, out, err = run("train.py", args)
            self.assertEqual(status, 2, (args, err))
            self.assertEqual(out, "", args)
            # One line, no traceback.
            self.assertTrue(err.startswith("train.py: ") and err.endswith("\n"), err)
            self.assertEqual(err.count("\n"), 1, err)
            self.assertIn(message, err)
        # The largest depth limit the class takes is taken.
        status, out, err = run("train.py", ["--data", "iris", "--max-depth", str(2 ** 64 - 1)])
        self.assertEqual((status, err), (0, ""))

    def test_usage_names_the_interpreter(self):
        for script in ("train.py", "plot_tree.py"):
            status, out, err = run(script, ["--help"])
            self.assertEqual(status, 0)
            self.assertIn("Running under %s (Python %d.%d)." % (
                (sys.executable,) + tuple(sys.version_info[:2])), out.replace("\n", " "))


class PlotTreeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kavro-examples-")
        self.tracked = stamp(TRACKED_PICTURE)

    def tearDown(self):
        shutil.rmtree(self.folder)
        self.assertEqual(stamp(TRACKED_PICTURE), self.tracked, "examples/tree.png was written")

    def test_bad_depth_in_one_line(self):
        status, out, err = run("plot_tree.py", ["--max-depth", "-1"], cwd=self.folder)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "plot_tree.py: --max-depth -1: it is 0 (no limit) or a number of "
                              "levels up to %d\n" % (2 ** 64 - 1))

    def test_no_picture_unless_told(self):
        status, out, err = run("plot_tree.py", [], cwd=self.folder)
        self.assertEqual(status, 0, err)
        self.assertIn("|--- ", out)  # the text dump
        self.assertIn("--png FILE", err)
        self.assertEqual(os.listdir(self.folder), [])

    @unittest.skipIf(sanitizer_loaded(), "matplotlib is not instrumented for the sanitizers")
    def test_picture_where_told(self):
        picture = os.path.join(self.folder, "drawn.png")
        status, out, err = run("plot_tree.py", ["--png", picture, "--max-depth", "3"],
                               cwd=self.folder)
        if matplotlib is None:
            self.assertEqual(status, 1)
            self.assertIn("no picture: it needs matplotlib", err)
            if sys.version_info[0] == 2:
                self.assertIn("Python 2.7", err)
                self.assertIn("matplotlib for 2.7 is 2.2", err)
            self.assertFalse(os.path.exists(picture))
            return
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "picture: %s\n" % picture)
        with open(picture, "rb") as drawn:
            self.assertEqual(drawn.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(os.listdir(self.folder), ["drawn.png"])


if __name__ == "__main__":
    unittest.main()
