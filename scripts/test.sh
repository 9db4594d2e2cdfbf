#!/usr/bin/env bash
# The whole test suite on a fresh machine: install what is missing, build the
# module for CPython 2.7 and 3, run ctest (every Python suite under both
# interpreters); then everything again under the sanitizers
# (scripts/test-sanitized.sh), and the concurrency tests under ThreadSanitizer
# (scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its sanitizer runtimes build the sanitized suites and the fuzz
# targets; llvm brings llvm-symbolizer, which puts source lines in their reports.
scripts/install-deps.sh clang libclang-rt-dev llvm
build_dir=${BUILD_DIR:-build}
# Both interpreters must be found: a module missing for one would skip its suites.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKAVRO_REQUIRED_PYTHONS="2;3"
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
echo "regular build and tests: ${SECONDS} s"

start=$SECONDS
status=0
scripts/test-sanitized.sh || status=$?
echo "sanitized build and tests: $((SECONDS - start)) s (whole run: ${SECONDS} s)"

start=$SECONDS
scripts/test-tsan.sh || status=$?
echo "ThreadSanitizer build and tests: $((SECONDS - start)) s (whole run: ${SECONDS} s)"
exit "$status"
