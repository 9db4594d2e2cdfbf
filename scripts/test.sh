#!/usr/bin/env bash
# The whole test suite on a fresh machine: install what is missing, build the
# module for CPython 2.7 and 3 and every other Python 3 found, run ctest (every
# Python suite under each interpreter; an interpreter that lacks what a suite
# needs skips it); then everything again under the sanitizers
# (scripts/test-sanitized.sh), and the concurrency tests under ThreadSanitizer
# (scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/ctest-jobs.sh

# clang and its sanitizer runtimes build the sanitized suites and the fuzz
# targets; llvm brings llvm-symbolizer, which puts source lines in their reports.
scripts/install-deps.sh clang libclang-rt-dev llvm
# The documentation site's tests: Sphinx and its extensions build it, and
# Chromium opens the built pages (where Chromium cannot be installed, that one
# test skips, saying so).
scripts/install-deps.sh python3-sphinx python3-numpydoc python3-sphinx-gallery \
  python3-pydata-sphinx-theme python3-myst-parser
scripts/install-deps.sh chromium || echo "chromium could not be installed: docs_browser will skip"
# Node.js and npm run the exported ONNX models (onnxruntime-node, which ctest
# installs from npm into the build); Debian's only where none is there already.
# Without them those tests skip, saying so.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  scripts/install-deps.sh nodejs npm || echo "Node.js and npm could not be installed: the ONNX runtime tests will skip"
fi
build_dir=${BUILD_DIR:-build}
# Both interpreters must be found: a module missing for one would skip its
# suites. The other Python 3 interpreters are those found here, or those that
# KAVRO_EXTRA_PYTHONS names; a supported version not found is skipped with a
# message.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKAVRO_REQUIRED_PYTHONS="2;3" \
  -DKAVRO_EXTRA_PYTHONS="${KAVRO_EXTRA_PYTHONS:-auto}"
cmake --build "$build_dir" -j"$(nproc)"
# A job's memory (peak resident size of each test's processes, one at a time):
# the heaviest suites, the pip suites, take 2.1 to 2.4 GiB here (one compiler
# per processor each, so less on fewer processors), the pickle suites 0.6 to
# 0.9 GiB, the median test 34 MiB; the 15 heaviest take 1.1 GiB each. CTest
# starts the longest tests, the pip suites, first and side by side: 1.25 GiB a
# job holds the 15 heaviest at once with some room.
ctest --test-dir "$build_dir" --output-on-failure -j"$(ctest_jobs 1280)"
echo "regular build and tests: ${SECONDS} s"

start=$SECONDS
status=0
scripts/test-sanitized.sh || status=$?
echo "sanitized build and tests: $((SECONDS - start)) s (whole run: ${SECONDS} s)"

start=$SECONDS
scripts/test-tsan.sh || status=$?
echo "ThreadSanitizer build and tests: $((SECONDS - start)) s (whole run: ${SECONDS} s)"
exit "$status"
