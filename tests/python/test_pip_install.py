"""`pip install` of the project, offline, and the installed module imports and
trains. Python 2.7: `python2.7 -m pip install --prefix` into a temporary prefix.
Python 3: into a new virtual environment (`python3 -m venv --system-site-packages`,
then its pip with --no-build-isolation --no-index), as the README says.

pip builds a copy of the project (setup.py and src/) made in a temporary folder,
so the source tree and its CMake build folder stay untouched."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

from suite_helpers import PY3

PROJECT_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Run in a fresh interpreter: trains, predicts, prints where the module came from.
TRAIN_AND_PREDICT = r"""
import json, sys
import kavro_decision_tree

rows, labels = [], []
state = 12345
for i in range(300):
    row = []
    for j in range(4):
        state = (state * 1103515245 + 12345) % 2**31
        row.append(float(state % 7))  # few distinct values: many ties
    rows.append(row)
    labels.append(int(row[0] + row[2] > 6) + 2 * int(row[1] < 2))

separable = kavro_decision_tree.KavroDecisionTree(0)
separable.fit([[0.0], [1.0], [2.0], [10.0], [11.0], [12.0]], (3, 3, 3, 7, 7, 7))

learned = []
for depth in (0, 2, 4):
    model = kavro_decision_tree.KavroDecisionTree(depth)
    model.fit(rows, labels)
    learned.append(model.predict(rows))

json.dump({
    "file": kavro_decision_tree.__file__,
    "separable": separable.predict([[0.5], [11.5], [100.0], [6.0], [10.0]]),
    "learned": learned,
    "labels": labels,
}, sys.stdout)
"""


# The file name of an extension module for this interpreter.
MODULE_FILE = 'kavro_decision_tree' + (sysconfig.get_config_var('EXT_SUFFIX') or
                                       sysconfig.get_config_var('SO'))


def run_python(args, env, cwd, python=None):
    process = subprocess.Popen([python or sys.executable] + args, env=env, cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0].decode('utf-8', 'replace')
    return process.returncode, output


def clean_environment(pythonpath=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("PYTHONHOME", None)
    env["PYTHONNOUSERSITE"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return env


class PipInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kavro-pip-")
        code, output = run_python(["-m", "pip", "--version"], clean_environment(), cls.work)
        cls.pip_missing = code != 0 and ("No module named pip" in output)
        if cls.pip_missing:
            return
        source = os.path.join(cls.work, "project")
        os.mkdir(source)
        shutil.copy(os.path.join(PROJECT_ROOT, "setup.py"), source)
        shutil.copytree(os.path.join(PROJECT_ROOT, "src"), os.path.join(source, "src"),
                        ignore=shutil.ignore_patterns("*.pyc", "*.o", "*.so"))
        pip_options = ["--no-index", "--no-build-isolation", "--no-cache-dir",
                       "--disable-pip-version-check"]
        cls.python = sys.executable
        if PY3:
            # Debian's interpreter refuses installs outside a virtual environment.
            venv = os.path.join(cls.work, "venv")
            code, output = run_python(["-m", "venv", "--system-site-packages", venv],
                                      clean_environment(), cls.work)
            assert code == 0, "python3 -m venv failed:\n" + output
            cls.python = os.path.join(venv, "bin", "python")
            cls.install_code, cls.install_output = run_python(
                ["-m", "pip", "install"] + pip_options + [source],
                clean_environment(), cls.work, cls.python)
            cls.site = run_python(["-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                                  clean_environment(), cls.work, cls.python)[1].strip()
        else:
            from distutils import sysconfig as distutils_sysconfig
            cls.prefix = os.path.join(cls.work, "prefix")
            cls.install_code, cls.install_output = run_python(
                ["-m", "pip", "install"] + pip_options + ["--prefix", cls.prefix, source],
                clean_environment(), cls.work)
            cls.site = distutils_sysconfig.get_python_lib(plat_specific=True, prefix=cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        if self.pip_missing:
            self.skipTest("pip is not installed for %s" % sys.executable)

    def installed_run(self, pythonpath, python=None):
        code, output = run_python(["-c", TRAIN_AND_PREDICT], clean_environment(pythonpath),
                                  self.work, python)
        self.assertEqual(code, 0, output)
        return json.loads(output)

    def test_installed_module_imports_and_trains(self):
        self.assertEqual(self.install_code, 0, self.install_output)
        self.assertTrue(os.path.isfile(os.path.join(self.site, MODULE_FILE)),
                        "no %s in %s:\n%s" % (MODULE_FILE, self.site, self.install_output))
        if PY3:  # the environment's own interpreter finds it with no PYTHONPATH
            result = self.installed_run(None, self.python)
        else:
            result = self.installed_run(self.site)
        self.assertTrue(os.path.realpath(result["file"]).startswith(os.path.realpath(self.site)),
                        result["file"])
        self.assertEqual(result["separable"], [3, 7, 7, 3, 7])
        unlimited, one_split, _ = result["learned"]
        self.assertEqual(unlimited, result["labels"])  # equal rows have equal labels
        self.assertEqual(len(set(one_split)), 2)

    def test_installed_module_learns_the_same_trees_as_the_cmake_build(self):
        # The CMake build folder is on PYTHONPATH when CTest runs this suite.
        cmake_path = os.environ.get("PYTHONPATH")
        code, where = run_python(["-c", "import kavro_decision_tree as m; print(m.__file__)"],
                                 clean_environment(cmake_path), self.work)
        if not cmake_path or code != 0:
            self.skipTest("no CMake-built kavro_decision_tree on PYTHONPATH to compare with")
        self.assertEqual(self.install_code, 0, self.install_output)
        installed = self.installed_run(self.site)
        cmake_built = self.installed_run(cmake_path)
        self.assertNotEqual(os.path.realpath(installed["file"]),
                            os.path.realpath(cmake_built["file"]))
        self.assertEqual(installed["learned"], cmake_built["learned"])


if __name__ == "__main__":
    unittest.main()
