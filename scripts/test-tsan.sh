#!/usr/bin/env bash
# The concurrency tests (thread counts, interruption, concurrent calls; once
# per pool size) built by clang with ThreadSanitizer. Any report fails the run.
# Only the learner and that suite are built: the interpreter is not
# instrumented, so the module cannot run under ThreadSanitizer, and the
# Python suites test threads against the regular and the sanitized builds.
# scripts/test.sh runs this after the other builds, having installed clang.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ctest-jobs.sh

build_dir=${TSAN_BUILD_DIR:-build-tsan}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_TSAN=ON -DKAVRO_REQUIRED_PYTHONS=""
cmake --build "$build_dir" -j"$(nproc)" --target thread_count_tests
echo "ThreadSanitizer build: ${SECONDS} s"

# Nothing is suppressed: the pool is the project's own, built on the standard
# library's threads, locks and atomics, all of which ThreadSanitizer sees.
# A thread-count test under ThreadSanitizer peaks at 120 MiB (2 threads) to
# 240 MiB (32 threads) here: 512 MiB a job leaves room.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build_dir" --output-on-failure -j"$(ctest_jobs 512)" -R '^thread_count_'
