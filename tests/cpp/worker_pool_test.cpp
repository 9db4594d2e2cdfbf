#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/worker_pool.h"

namespace kavro {
namespace {

TEST(WorkerPool, ParsesOnlyPositiveIntegers) {
  const std::vector<std::pair<const char*, std::optional<int>>> cases = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {"0", std::nullopt},
      {"-2", std::nullopt},    {"+2", std::nullopt},    {"2x", std::nullopt},
      {"1.5", std::nullopt},   {"two", std::nullopt},   {"1", 1},
      {"3", 3},                {" 8 ", 8},              {"1024", 1024},
      {"1025", kMaxThreads},   {"2147483648", kMaxThreads},
      {"99999999999999999999999", kMaxThreads},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_num_threads(text), expected) << (text ? text : "(unset)");
  }
}

TEST(WorkerPool, DefaultSizeFollowsTheAffinityMask) {
  // sched_setaffinity(0, ...) binds only the calling thread, which is what the
  // mask query reads: run on a thread of our own so the test process keeps its mask.
  int seen = 0;
  bool pinned = false;
  std::thread probe([&] {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
    int first_cpu = 0;
    while (first_cpu < CPU_SETSIZE && !CPU_ISSET(first_cpu, &mask)) ++first_cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_cpu, &one);
    pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
    seen = available_processors();
  });
  probe.join();
  if (!pinned) GTEST_SKIP() << "this sandbox does not let a thread change its affinity";
  EXPECT_EQ(seen, 1);
  EXPECT_GE(available_processors(), 1);
}

TEST(WorkerPool, RunsALoopOnAllItsThreadsAndNoMore) {
  // The first units to arrive wait for each other until as many are inside as
  // the pool has threads: that meeting happens only if every thread takes part
  // (else the test hangs). After it, no more units than threads are ever inside.
  for (const int n_threads : {1, 3, 8}) {
    WorkerPool pool(n_threads);
    std::mutex mutex;
    std::condition_variable met;
    bool meeting_over = false;
    int inside = 0;
    int most_inside = 0;
    pool.for_each_index(256, [&](std::size_t) {
      std::unique_lock<std::mutex> lock(mutex);
      most_inside = std::max(most_inside, ++inside);
      if (!meeting_over) {
        if (inside == n_threads) {
          meeting_over = true;
          met.notify_all();
        }
        met.wait(lock, [&] { return meeting_over; });
      }
      --inside;
    });
    EXPECT_EQ(most_inside, n_threads);
    EXPECT_EQ(pool.running_workers(), n_threads - 1);
  }
}

TEST(WorkerPool, VisitsEveryIndexOnceAndPassesExceptionsOn) {
  WorkerPool pool(2);
  std::vector<std::atomic<int>> visits(10'000);
  pool.for_each_index(visits.size(), [&](std::size_t i) { ++visits[i]; });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
  EXPECT_THROW(pool.for_each_index(100,
                                   [](std::size_t i) {
                                     if (i == 42) throw std::length_error("body failed");
                                   }),
               std::length_error);
}

}  // namespace
}  // namespace kavro
