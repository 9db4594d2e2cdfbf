"""Builds the kavro_decision_tree extension module with the interpreter's own
setuptools, for CPython 2.7 or CPython 3.8 and later:

    python2.7 -m pip install .
    python3 -m venv --system-site-packages V
    V/bin/pip install --no-build-isolation --no-index .

The sources and the floating-point flags are the ones of the CMake build: the
learner (src/common, src/model, src/learner, src/tree) and the binding (src/lib/module.cpp,
src/binding), C++20, linked against oneTBB (Debian: libtbb-dev). Needs g++.
"""

import glob
import os
import shlex
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

if sys.version_info[:2] != (2, 7) and sys.version_info[:2] < (3, 8):
    sys.exit("kavro_decision_tree builds for CPython 2.7 or 3.8 and later, not %d.%d"
             % sys.version_info[:2])

HERE = os.path.dirname(os.path.abspath(__file__))


def project_files(*patterns):
    """Sorted paths, relative to this folder, of the files matching the patterns."""
    found = []
    for pattern in patterns:
        found.extend(sorted(glob.glob(os.path.join(HERE, pattern))))
    return [os.path.relpath(path, HERE) for path in found]


SOURCES = project_files(
    "src/common/*.cpp",
    "src/model/*.cpp",
    "src/learner/*.cpp",
    "src/tree/*.cpp",
    "src/lib/module.cpp",
    "src/binding/*.cpp",
)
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

COMPILE_ARGS = [
    "-std=c++20",
] + FLOAT_FLAGS + [
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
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
    """`command` without the flags the learner must not see or that are C-only."""
    kept = []
    for word in command:
        if word in FORBIDDEN_FLAGS:
            if word == "-Ofast":
                kept.append("-O3")
            continue
        if word in C_ONLY_FLAGS:
            continue
        kept.append(word)
    return kept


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
        build_ext.build_extensions(self)

    def _check_flags(self, words):
        bad = sorted(set(words) & set(FORBIDDEN_FLAGS))
        if bad:
            raise RuntimeError("refusing to build with %s" % " ".join(bad))


setup(
    name="kavro_decision_tree",
    version="0.1.0",
    description="A binary decision-tree classifier (Gini, exhaustive split search) in C++",
    ext_modules=[
        Extension(
            "kavro_decision_tree",
            sources=SOURCES,
            depends=HEADERS,
            include_dirs=["src"],
            libraries=["tbb"],
            extra_compile_args=COMPILE_ARGS,
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildExt},
    zip_safe=False,
)
