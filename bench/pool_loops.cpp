// What a loop on the worker pool costs beyond its work: loops of `units`
// units of `unit_ns` of busy work each, with `gap_ns` of serial work on the
// calling thread between loops, as a fit runs them (a node's features, then
// the choice of its split). Prints the median time per loop over 9 batches
// and the least the loop could take (the caller's share of the units plus the
// gap). No learner code runs: only the pool.
//
//   KAVRO_NUM_THREADS=8 bench/pool_loops [units unit_ns gap_ns loops_per_batch]
//
// (defaults 20 2000 5000 300). The same file builds against an earlier
// version of the pool: g++ -O2 -std=c++20 -I<its src> bench/pool_loops.cpp
// <its build>/libkavro_learner.a -pthread (plus -ltbb for the oneTBB pool).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

void busy(long ns) {
  const auto end = Clock::now() + std::chrono::nanoseconds(ns);
  while (Clock::now() < end) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t units = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const long unit_ns = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
  const long gap_ns = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 5000;
  const int loops = argc > 4 ? std::atoi(argv[4]) : 300;
  if (units == 0 || loops <= 0) {
    std::fprintf(stderr, "usage: %s [units unit_ns gap_ns loops_per_batch]\n", argv[0]);
    return 2;
  }
  kavro::WorkerPool& pool = kavro::WorkerPool::shared();
  pool.for_each_index(units, [](std::size_t) {}, 1);  // starts the threads
  std::vector<double> per_loop;
  for (int batch = 0; batch < 9; ++batch) {
    const auto start = Clock::now();
    for (int k = 0; k < loops; ++k) {
      pool.for_each_index(units, [&](std::size_t) { busy(unit_ns); }, 1);
      busy(gap_ns);
    }
    per_loop.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                       loops);
  }
  std::sort(per_loop.begin(), per_loop.end());
  const std::size_t threads = static_cast<std::size_t>(pool.num_threads());
  const double least = static_cast<double>((units + threads - 1) / threads) * unit_ns / 1000.0 +
                       gap_ns / 1000.0;
  std::printf("threads %zu, %zu units of %ld ns, gap %ld ns: %.1f us a loop (fastest batch "
              "%.1f), at least %.1f\n",
              threads, units, unit_ns, gap_ns, per_loop[4], per_loop[0], least);
  return 0;
}
