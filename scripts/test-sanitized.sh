#!/usr/bin/env bash
# The C++ and Python suites again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, plus the fuzz targets' bounded runs where fuzz/
# has them. Any sanitizer report fails its test. scripts/test.sh runs this after
# the regular build, having installed clang, libclang-rt-dev and llvm.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/ctest-jobs.sh

build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
fuzz=OFF
[ -f fuzz/CMakeLists.txt ] && fuzz=ON

# Optimised, with debug information for the reports' stacks; every
# interpreter of the regular run (see scripts/test.sh).
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_SANITIZE=ON -DKAVRO_FUZZ="$fuzz" -DKAVRO_REQUIRED_PYTHONS="2;3" \
  -DKAVRO_EXTRA_PYTHONS="${KAVRO_EXTRA_PYTHONS:-auto}"
cmake --build "$build_dir" -j"$(nproc)"
echo "sanitized build: ${SECONDS} s"

# The pip suites build and test their own uninstrumented modules, as in the
# regular run: nothing of them is sanitized, and they are the slowest suites.
# The suites of the estimator, Dask, the exporters and plotting mostly run
# scikit-learn, Dask, matplotlib and Graphviz's dot, whose own code is not
# instrumented and leaves its allocations at exit (the preloaded runtime would
# report them as leaks, in dot too); the module's calls under them are those of
# the tree view's suite, which does run here. The forests' Dask suite grows
# them in worker processes, which load OpenSSL: its allocations stay at exit
# too; the forests' own suites run here.
# A job's memory (peak resident size of each test's processes, one at a time):
# under the sanitizers the heaviest tests (the thread-count runs, the pickle
# suites) take 1.0 to 1.2 GiB, the 4 heaviest 1.15 GiB each, the 15 heaviest
# 0.94 GiB each, the median test 0.1 GiB (three times the regular build's).
# 1.5 GiB a job leaves room for the heaviest side by side, as CTest starts the
# longest tests first, and for ASan's quarantine on a busier machine.
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_dir" --output-on-failure -j"$(ctest_jobs 1536)" \
  -E '^python[23][.0-9]*_test_(pip_install|estimator|estimator_checks|dask|forest_dask|export|plot)$'
