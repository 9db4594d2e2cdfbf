"""Builds the kavro_decision_tree distribution with the interpreter's own
setuptools, for CPython 2.7 or CPython 3.8 and later: the extension module
kavro_decision_tree, the pure-Python package kavro_tree (python/kavro_tree) and
its native module kavro_tree._core.

    python2.7 -m pip install .
    /usr/bin/python3 -m venv --system-site-packages V    # Debian's python3
    V/bin/pip install --no-build-isolation --no-index .

The metadata is in setup.cfg; the version in python/kavro_tree/_version.py.

The sources and the floating-point flags are the ones of the CMake build: the
learner (src/common, src/model, src/learner, src/tree) and the binding
(src/binding: the class's module from src/lib/module.cpp and
kavro_decision_tree_type.cpp, the package's from core_*.cpp, and what both
share), C++20, with POSIX threads. Needs g++. The sources both modules share
compile once.
The sources compile in parallel, one job per CPU this process may run on, and
without debug information. Everything the build writes goes to a temporary
folder, removed when setup.py ends, so the checkout stays as it was (and
`build/` stays the CMake build's own folder); `build --build-base DIR` and
`egg_info --egg-base DIR` still put them where asked.
"""

import atexit
import glob
import os
import re
import shlex
import shutil
import sys
import sysconfig
import tempfile
from multiprocessing.pool import ThreadPool

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info
from distutils.command.build import build

if sys.version_info[:2] != (2, 7) and sys.version_info[:2] < (3, 8):
    sys.exit("kavro_decision_tree builds for CPython 2.7 or 3.8 and later, not %d.%d"
             % sys.version_info[:2])

HERE = os.path.dirname(os.path.abspath(__file__))


def read_version():
    """`__version__` of python/kavro_tree/_version.py, read without importing the
    package (its __init__ imports the extension module, not built yet)."""
    path = os.path.join(HERE, "python", "kavro_tree", "_version.py")
    with open(path) as source:
        found = re.search(r"""^__version__\s*=\s*['"]([^'"]+)['"]""", source.read(), re.M)
    if not found:
        sys.exit("no __version__ = \"...\" line in %s" % path)
    return found.group(1)


def project_files(*patterns):
    """Sorted paths, relative to this folder, of the files matching the patterns."""
    found = []
    for pattern in patterns:
        found.extend(sorted(glob.glob(os.path.join(HERE, pattern))))
    return [os.path.relpath(path, HERE) for path in found]


LEARNER_SOURCES = project_files(
    "src/common/*.cpp",
    "src/model/*.cpp",
    "src/learner/*.cpp",
    "src/tree/*.cpp",
)
# Forests: only the package's module grows them.
FOREST_SOURCES = project_files("src/forest/*.cpp")
CLASS_BINDING_SOURCES = ["src/lib/module.cpp", "src/binding/kavro_decision_tree_type.cpp"]
CORE_BINDING_SOURCES = project_files("src/binding/core_*.cpp")
SHARED_BINDING_SOURCES = [path for path in project_files("src/binding/*.cpp")
                          if path not in CLASS_BINDING_SOURCES and path not in CORE_BINDING_SOURCES]
HEADERS = project_files("src/*/*.h")


def float_flags():
    """The (required, forbidden) floating-point flags of src/float_flags.txt,
    which the CMake build reads too: costs are compared exactly, so every float
    operation must be one single-precision operation rounded on its own."""
    flags = {"required": [], "forbidden": []}
    with open(os.path.join(HERE, "src", "float_flags.txt")) as lines:
        for line in lines:
            kind, colon, flag = line.partition(":")
            if colon and kind in flags:
                flags[kind].append(flag.strip())
    return flags["required"], tuple(flags["forbidden"])


FLOAT_FLAGS, FORBIDDEN_FLAGS = float_flags()
# Flags of the interpreter's own (C) configuration that mean nothing to C++.
C_ONLY_FLAGS = ("-Wstrict-prototypes", "-Wdeclaration-after-statement", "-std=c99", "-std=gnu99")
# Debug information, which the interpreters' configurations ask for (-g): it
# makes the module several times larger and its compilation slower. Kept only
# when the user's own CFLAGS ask for it; a debug build is the CMake build's job.
DEBUG_FLAG = re.compile(r"-g(\d|gdb\d?|dwarf(-\d+)?)?$")

COMPILE_ARGS = [
    "-std=c++20",
] + FLOAT_FLAGS + [
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    # Thread-local storage set up with each thread, never allocated on demand
    # (glibc ends the process when that allocation fails): as in CMakeLists.txt.
    "-ftls-model=initial-exec",
]
if sys.version_info[0] == 2:
    COMPILE_ARGS.append("-Wno-register")  # Python 2.7's headers use `register`, removed in C++17


def cxx_command():
    """The C++ compiler: $CXX when set, else the interpreter's configured one, else g++."""
    command = os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "g++"
    return shlex.split(command)


def with_cxx(command, cxx):
    """`command` (a C compiler or linker command line) with its compiler replaced by `cxx`.

    The compiler is the first word, or the second after a launcher such as ccache."""
    command = list(command)
    at = 1 if len(command) > 1 and os.path.basename(command[0]) in ("ccache", "sccache") else 0
    return command[:at] + cxx + command[at + 1:]


def cleaned(command):
    """`command` without the flags the learner must not see, the C-only ones, and
    debug information the user did not ask for in CFLAGS."""
    wanted = set(shlex.split(os.environ.get("CFLAGS", "")))
    kept = []
    for word in command:
        if word in FORBIDDEN_FLAGS:
            if word == "-Ofast":
                kept.append("-O3")
            continue
        if word in C_ONLY_FLAGS:
            continue
        if DEBUG_FLAG.match(word) and word not in wanted:
            continue
        kept.append(word)
    return kept


def cpu_count():
    """The number of CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # Python 2, or no affinity on this system
        import multiprocessing
        return multiprocessing.cpu_count()


_compiled = set()


def compile_in_parallel(compiler, jobs):
    """Makes `compiler.compile` run up to `jobs` compiler processes at a time.

    distutils compiles the sources of an extension one after another (its own
    `parallel` option only spreads whole extensions, and there is one). This is
    its own `compile`, with the loop over objects given to a thread pool: each
    thread waits on one compiler process. The largest sources start first, so
    the last job to finish is a short one. An object this run compiled already
    (a source both modules share, with the same flags) is not compiled again."""

    def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                extra_preargs=None, extra_postargs=None, depends=None):
        macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
            output_dir, macros, include_dirs, sources, depends, extra_postargs)
        cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

        def compile_one(obj):
            source, extension = build[obj]
            compiler._compile(obj, source, extension, cc_args, extra_postargs, pp_opts)

        order = sorted((obj for obj in build if obj not in _compiled),
                       key=lambda obj: -os.path.getsize(build[obj][0]))
        pool = ThreadPool(max(1, min(jobs, len(order))))
        try:
            # A timeout keeps Python 2's wait interruptible by Ctrl-C; the first
            # failure is raised once the jobs already started are done.
            pool.map_async(compile_one, order, chunksize=1).get(24 * 3600)
        finally:
            pool.close()
            pool.join()
        _compiled.update(order)
        return objects

    compiler.compile = compile


_scratch = []


def scratch_folder():
    """A temporary folder for what the build writes, removed when setup.py ends."""
    if not _scratch:
        _scratch.append(tempfile.mkdtemp(prefix="kavro-setup-"))
        atexit.register(shutil.rmtree, _scratch[0], True)
    return _scratch[0]


class Build(build):
    """build whose folder is a temporary one unless --build-base names one: the
    checkout's `build/` is the CMake build's."""

    def initialize_options(self):
        build.initialize_options(self)
        self.build_base = None

    def finalize_options(self):
        if self.build_base is None:
            self.build_base = os.path.join(scratch_folder(), "build")
        build.finalize_options(self)


class EggInfo(egg_info):
    """egg_info that writes its folder to a temporary one when it runs as a step
    of another command (build, install, bdist_wheel, sdist) and --egg-base names
    none. Run by itself, or by an editable install (develop), it keeps the usual
    place: pip reads it from there, and an editable install links to it."""

    def finalize_options(self):
        asked = set(self.distribution.commands) & set(("egg_info", "develop"))
        if self.egg_base is None and not asked:
            self.egg_base = scratch_folder()
        egg_info.finalize_options(self)


class BuildExt(build_ext):
    """build_ext that compiles and links with the C++ compiler, with safe flags."""

    def build_extensions(self):
        compiler = self.compiler
        if compiler.compiler_type == "unix":
            cxx = cxx_command()
            for attribute in ("compiler", "compiler_so", "compiler_cxx", "linker_so"):
                command = getattr(compiler, attribute, None)
                if command:
                    if attribute != "compiler_cxx":
                        command = with_cxx(command, cxx)
                    compiler.set_executable(attribute, cleaned(command))
            self._check_flags(compiler.compiler_so + compiler.linker_so)
        compile_in_parallel(compiler, self._jobs())
        # One extension after the other, whatever --parallel says (it spreads
        # the compiler jobs here): the second reuses the objects they share.
        serial = getattr(self, "_build_extensions_serial", None)
        if serial is not None:
            serial()
        else:
            build_ext.build_extensions(self)

    def _jobs(self):
        """build_ext's --parallel N when given (Python 3), else one job per CPU."""
        parallel = getattr(self, "parallel", None)
        if parallel and parallel is not True:
            return int(parallel)
        return cpu_count()

    def _check_flags(self, words):
        bad = sorted(set(words) & set(FORBIDDEN_FLAGS))
        if bad:
            raise RuntimeError("refusing to build with %s" % " ".join(bad))


def extension(name, sources):
    return Extension(
        name,
        sources=sources,
        depends=HEADERS,
        include_dirs=["src"],
        libraries=["pthread"],
        extra_compile_args=COMPILE_ARGS,
        # The C++ runtime inside the module, its per-thread state in the
        # module's static thread-local block: as in CMakeLists.txt.
        extra_link_args=["-static-libstdc++"],
        language="c++",
    )


setup(
    # Everything else is in setup.cfg.
    version=read_version(),
    ext_modules=[
        extension("kavro_decision_tree",
                  LEARNER_SOURCES + CLASS_BINDING_SOURCES + SHARED_BINDING_SOURCES),
        extension("kavro_tree._core",
                  LEARNER_SOURCES + FOREST_SOURCES + CORE_BINDING_SOURCES + SHARED_BINDING_SOURCES),
    ],
    cmdclass={"build": Build, "build_ext": BuildExt, "egg_info": EggInfo},
)
