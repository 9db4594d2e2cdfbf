"""`pip install` of the project, offline: the installed extension module imports
and trains, the installed kavro_tree imports, and the installed metadata carries
the version of python/kavro_tree/_version.py, the licence and the extras.
Python 2.7: `python2.7 -m pip install --prefix` into a temporary prefix.
Python 3: into a new virtual environment (`python3 -m venv --system-site-packages`,
then its pip with --no-build-isolation --no-index), as the README says; and
`pip wheel` of the project, whose wheel then installs offline into a bare
virtual environment.

pip builds a copy of the project (what the install needs, see PROJECT_FILES)
made in a temporary folder, so the source tree and its CMake build folder stay
untouched; the copy itself must be left as it was by the install."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zipfile

from suite_helpers import PY3

PROJECT_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# What `pip install .` reads: setup.cfg names LICENSE and README.md.
PROJECT_FILES = ("setup.py", "setup.cfg", "LICENSE", "README.md")
PROJECT_FOLDERS = ("src", "python")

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

# Run in a fresh interpreter: what the installed distribution says of itself.
INSTALLED_METADATA = r"""
import json, sys
import kavro_tree

try:
    from importlib import metadata
    meta = metadata.metadata("kavro_decision_tree")
    found = {"version": meta["Version"], "license": meta["License"],
             "requires_python": meta["Requires-Python"],
             "extras": sorted(meta.get_all("Provides-Extra") or []),
             "requires": sorted(metadata.requires("kavro_decision_tree") or [])}
except ImportError:  # Python 2
    import pkg_resources
    dist = pkg_resources.get_distribution("kavro_decision_tree")
    pkg_info = dict(line.split(": ", 1) for line in dist.get_metadata_lines("PKG-INFO")
                    if ": " in line and not line.startswith(" "))
    found = {"version": dist.version, "license": pkg_info.get("License"),
             "requires_python": pkg_info.get("Requires-Python"),
             "extras": sorted(dist.extras),
             "requires": sorted("%s; extra == %s" % (r.project_name, extra)
                                for extra in dist.extras for r in dist.requires([extra])
                                if r not in dist.requires())}
found["kavro_tree_version"] = kavro_tree.__version__
found["kavro_tree_file"] = kavro_tree.__file__
json.dump(found, sys.stdout)
"""


# The file name of an extension module for this interpreter.
MODULE_FILE = 'kavro_decision_tree' + (sysconfig.get_config_var('EXT_SUFFIX') or
                                       sysconfig.get_config_var('SO'))


def run_python(args, env, cwd, python=None):
    process = subprocess.Popen([python or sys.executable] + args, env=env, cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0].decode('utf-8', 'replace')
    return process.returncode, output


def clean_environment(pythonpath=None, tmpdir=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("PYTHONHOME", None)
    env["PYTHONNOUSERSITE"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    if tmpdir is not None:
        env["TMPDIR"] = tmpdir
    return env


def elf_section_names(data):
    """The section names of a 64-bit little-endian ELF file's bytes."""
    assert data[:4] == b"\x7fELF" and data[4:6] == b"\x02\x01", "not a 64-bit little-endian ELF file"
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<I20xQQ", data, section_offset + i * entry_size)
               for i in range(count)]
    names_offset = headers[names_index][1]
    return [data[names_offset + name:data.index(b"\0", names_offset + name)].decode("ascii")
            for name, _, _ in headers]


def source_version():
    with open(os.path.join(PROJECT_ROOT, "python", "kavro_tree", "_version.py")) as source:
        return re.search(r"""^__version__ = ['"]([^'"]+)['"]""", source.read(), re.M).group(1)


def folder_listing(top):
    """Every file and folder under `top`, with the size and modification time of each file."""
    listing = set()
    for folder, folders, files in os.walk(top):
        for name in folders:
            listing.add(os.path.relpath(os.path.join(folder, name), top) + "/")
        for name in files:
            info = os.stat(os.path.join(folder, name))
            listing.add((os.path.relpath(os.path.join(folder, name), top), info.st_size,
                         info.st_mtime))
    return listing


class PipInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kavro-pip-")
        code, output = run_python(["-m", "pip", "--version"], clean_environment(), cls.work)
        cls.missing = None
        if code != 0 and "No module named pip" in output:
            cls.missing = "pip is not installed for %s" % sys.executable
        elif not cls.imports("import setuptools"):
            cls.missing = ("setuptools is not installed for %s: pip cannot build the project "
                           "without build isolation" % sys.executable)
        if cls.missing:
            return
        source = cls.source = os.path.join(cls.work, "project")
        os.mkdir(source)
        for name in PROJECT_FILES:
            shutil.copy(os.path.join(PROJECT_ROOT, name), source)
        for name in PROJECT_FOLDERS:
            shutil.copytree(os.path.join(PROJECT_ROOT, name), os.path.join(source, name),
                            ignore=shutil.ignore_patterns("*.pyc", "__pycache__", "*.o", "*.so",
                                                          "*.egg-info"))
        cls.source_before = folder_listing(source)
        # pip and setup.py put their temporary files here, where the test sees
        # what they leave behind.
        cls.tmp = os.path.join(cls.work, "tmp")
        os.mkdir(cls.tmp)
        env = clean_environment(tmpdir=cls.tmp)
        pip_options = ["--no-index", "--no-build-isolation", "--no-cache-dir",
                       "--disable-pip-version-check"]
        # Each route: (name, install exit code, pip's output, site folder, python
        # that finds the installation by itself or None, PYTHONPATH it needs).
        cls.routes = []
        if PY3:
            # Debian's interpreter refuses installs outside a virtual environment.
            # The environments are made outside the watched temporary folder:
            # the ensurepip of 3.8 and 3.9 leaves a copy of pip's certificates
            # behind in it (pip's own, fixed in pip 23.3).
            venv = os.path.join(cls.work, "venv")
            code, output = run_python(["-m", "venv", "--system-site-packages", venv],
                                      clean_environment(), cls.work)
            assert code == 0, "python3 -m venv failed:\n" + output
            python = os.path.join(venv, "bin", "python")
            code, output = run_python(["-m", "pip", "install"] + pip_options + [source],
                                      env, cls.work, python)
            cls.routes.append(("pip install .", code, output, cls.site_of(python), python))

            # `pip wheel`, then the wheel alone into an environment that sees
            # nothing else; setuptools makes wheels from 70.1 on, before with
            # the `wheel` package.
            cls.wheel_missing = not cls.imports(
                "try:\n    import setuptools.command.bdist_wheel\n"
                "except ImportError:\n    import wheel.bdist_wheel")
        if PY3 and not cls.wheel_missing:
            wheels = os.path.join(cls.work, "wheels")
            code, output = run_python(["-m", "pip", "wheel", "--no-deps", "-w", wheels]
                                      + pip_options + [source], env, cls.work, python)
            cls.wheel_code, cls.wheel_output = code, output
            cls.wheels = sorted(os.listdir(wheels)) if os.path.isdir(wheels) else []
            bare = os.path.join(cls.work, "bare-venv")
            run_python(["-m", "venv", bare], clean_environment(), cls.work)
            bare_python = os.path.join(bare, "bin", "python")
            if code == 0 and len(cls.wheels) == 1:
                code, output = run_python(
                    ["-m", "pip", "install", "--no-index", "--no-cache-dir",
                     "--disable-pip-version-check", os.path.join(wheels, cls.wheels[0])],
                    env, cls.work, bare_python)
            cls.routes.append(("pip wheel, then the wheel", code, output,
                               cls.site_of(bare_python), bare_python))
        if not PY3:
            from distutils import sysconfig as distutils_sysconfig
            prefix = os.path.join(cls.work, "prefix")
            code, output = run_python(["-m", "pip", "install"] + pip_options
                                      + ["--prefix", prefix, source], env, cls.work)
            site = distutils_sysconfig.get_python_lib(plat_specific=True, prefix=prefix)
            cls.routes.append(("pip install --prefix", code, output, site, None))
        cls.source_after = folder_listing(source)

    @classmethod
    def imports(cls, code):
        """Whether `code` (imports) runs in this interpreter as pip's build would."""
        return run_python(["-c", code], clean_environment(), cls.work)[0] == 0

    @classmethod
    def site_of(cls, python):
        return run_python(["-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          clean_environment(), cls.work, python)[1].strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        if self.missing:
            self.skipTest(self.missing)

    def installed_run(self, pythonpath, python=None, script=TRAIN_AND_PREDICT):
        code, output = run_python(["-c", script], clean_environment(pythonpath), self.work, python)
        self.assertEqual(code, 0, output)
        return json.loads(output)

    def installed_routes(self):
        """Each route that installed, with what runs its installation: the
        environment's own interpreter, or this one with the prefix on PYTHONPATH."""
        for name, code, output, site, python in self.routes:
            self.assertEqual(code, 0, "%s failed:\n%s" % (name, output))
            yield name, site, (None if python else site), python

    def test_installed_module_imports_and_trains(self):
        for route, site, pythonpath, python in self.installed_routes():
            self.assertTrue(os.path.isfile(os.path.join(site, MODULE_FILE)),
                            "%s: no %s in %s" % (route, MODULE_FILE, site))
            result = self.installed_run(pythonpath, python)
            self.assertTrue(os.path.realpath(result["file"]).startswith(os.path.realpath(site)),
                            (route, result["file"]))
            self.assertEqual(result["separable"], [3, 7, 7, 3, 7], route)
            unlimited, one_split, _ = result["learned"]
            self.assertEqual(unlimited, result["labels"], route)  # equal rows have equal labels
            self.assertEqual(len(set(one_split)), 2, route)

    def test_installed_package_and_metadata_carry_one_version(self):
        expected_requires = {
            "numpy": ["numpy"], "plot": ["matplotlib"], "sklearn": ["numpy", "scikit-learn"],
            "dask": ["dask", "distributed", "numpy", "scikit-learn"]}
        for route, site, pythonpath, python in self.installed_routes():
            found = self.installed_run(pythonpath, python, INSTALLED_METADATA)
            self.assertTrue(os.path.realpath(found["kavro_tree_file"]).startswith(
                os.path.realpath(site)), (route, found["kavro_tree_file"]))
            self.assertEqual(found["version"], found["kavro_tree_version"], route)
            self.assertEqual(found["version"], source_version(), route)
            self.assertEqual(found["license"], "BSD-3-Clause", route)
            self.assertEqual(sorted(found["extras"]), sorted(expected_requires), route)
            # Each extra's requirements, however the metadata spells the marker.
            requires = {}
            for line in found["requires"]:
                name, extra = re.match(r"([\w.-]+).*extra == ['\"]?(\w+)", line).groups()
                requires.setdefault(extra, []).append(name)
            self.assertEqual(dict((k, sorted(v)) for k, v in requires.items()),
                             expected_requires, route)
            for marker in ("!=3.7.*", ">=2.7"):
                self.assertIn(marker, found["requires_python"], route)

    def test_install_leaves_the_project_and_no_temporary_files_behind(self):
        for name, code, output, site, python in self.routes:
            self.assertEqual(code, 0, "%s failed:\n%s" % (name, output))
        self.assertEqual(sorted(map(str, self.source_after - self.source_before)), [])
        self.assertEqual(sorted(map(str, self.source_before - self.source_after)), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), [])

    def test_installed_module_has_no_debug_information(self):
        for route, site, pythonpath, python in self.installed_routes():
            with open(os.path.join(site, MODULE_FILE), "rb") as module:
                sections = elf_section_names(module.read())
            self.assertIn(".text", sections, route)
            self.assertEqual([name for name in sections if name.startswith(".debug")], [],
                             route)

    def test_wheel_holds_both_layers_and_the_licence(self):
        if not PY3:
            self.skipTest("Python 2.7 has no `wheel` package here: pip installs from the source")
        if self.wheel_missing:
            self.skipTest("neither setuptools 70.1 or later nor the `wheel` package is "
                          "installed for %s: pip cannot make a wheel" % sys.executable)
        self.assertEqual(self.wheel_code, 0, self.wheel_output)
        self.assertEqual(len(self.wheels), 1, self.wheels)
        name = self.wheels[0]
        self.assertTrue(name.startswith("kavro_decision_tree-%s-cp3" % source_version()), name)
        with zipfile.ZipFile(os.path.join(self.work, "wheels", name)) as wheel:
            names = wheel.namelist()
        dist_info = "kavro_decision_tree-%s.dist-info/" % source_version()
        self.assertIn(MODULE_FILE, names)
        self.assertIn("kavro_tree/__init__.py", names)
        self.assertIn("kavro_tree/_version.py", names)
        self.assertIn(dist_info + "LICENSE", names)
        self.assertEqual([n for n in names if n.endswith((".c", ".cpp", ".h", ".o"))], [])

    def test_installed_module_learns_the_same_trees_as_the_cmake_build(self):
        # The CMake build folder is on PYTHONPATH when CTest runs this suite.
        cmake_path = os.environ.get("PYTHONPATH")
        code, where = run_python(["-c", "import kavro_decision_tree as m; print(m.__file__)"],
                                 clean_environment(cmake_path), self.work)
        if not cmake_path or code != 0:
            self.skipTest("no CMake-built kavro_decision_tree on PYTHONPATH to compare with")
        cmake_built = self.installed_run(cmake_path)
        for route, site, pythonpath, python in self.installed_routes():
            installed = self.installed_run(pythonpath, python)
            self.assertNotEqual(os.path.realpath(installed["file"]),
                                os.path.realpath(cmake_built["file"]), route)
            self.assertEqual(installed["learned"], cmake_built["learned"], route)


if __name__ == "__main__":
    unittest.main()
