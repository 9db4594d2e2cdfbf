#!/usr/bin/env bash
# The C++ and Python suites again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, plus the fuzz targets' bounded runs where fuzz/
# has them. Any sanitizer report fails its test. scripts/test.sh runs this after
# the regular build, having installed clang, libclang-rt-dev and llvm.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
fuzz=OFF
[ -f fuzz/CMakeLists.txt ] && fuzz=ON

# Optimised, with debug information for the reports' stacks.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_SANITIZE=ON -DKAVRO_FUZZ="$fuzz" -DKAVRO_REQUIRED_PYTHONS="2;3"
cmake --build "$build_dir" -j"$(nproc)"
echo "sanitized build: ${SECONDS} s"

# The pip suites build and test their own uninstrumented modules, as in the
# regular run: nothing of them is sanitized, and they are the slowest suites.
# The suites of the estimator, Dask, the exporters and plotting mostly run
# scikit-learn, Dask, matplotlib and Graphviz's dot, whose own code is not
# instrumented and leaves its allocations at exit (the preloaded runtime would
# report them as leaks, in dot too); the module's calls under them are those of
# the tree view's suite, which does run here.
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" \
  -E '^python[23]_test_(pip_install|estimator|estimator_checks|dask|export|plot)$'
