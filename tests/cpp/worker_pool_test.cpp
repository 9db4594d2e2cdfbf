#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Numbers that are too large saturate at kMaxThreads instead of being refused, even when they
  // overflow a 32-bit int. Surrounding spaces are accepted, but a plus sign is not.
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
  // Stays false if either affinity call fails, which turns the test into a skip. Plain variables
  // suffice because they are read only after join().
  bool pinned = false;
  std::thread probe([&] {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
    // Takes the first CPU already allowed, since CPU 0 may be outside the mask.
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

// The most units of one loop of `pool` that were ever running at once. The
// first units to arrive wait for each other until as many are inside as the
// pool has threads: that meeting happens only if every thread takes part (else
// the loop hangs). After it, no more units than threads may be inside.
int most_units_at_once(WorkerPool& pool) {
  const int n_threads = pool.num_threads();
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
  return most_inside;
}

TEST(WorkerPool, RunsALoopOnAllItsThreadsAndNoMore) {
  for (const int n_threads : {1, 3, 8}) {
    WorkerPool pool(n_threads);
    EXPECT_EQ(most_units_at_once(pool), n_threads);
    EXPECT_EQ(pool.running_workers(), n_threads - 1);
  }
}

TEST(WorkerPool, AChildOfForkStartsThreadsOfItsOwn) {
  // The parent's workers do not exist in the child: its pool must start its
  // own, and run a loop on all of them (a hang ends the child by SIGALRM).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
#endif
  WorkerPool& pool = WorkerPool::shared();
  if (pool.num_threads() < 2) GTEST_SKIP() << "the shared pool has one thread";
  ASSERT_EQ(most_units_at_once(pool), pool.num_threads());
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);
    const bool all = most_units_at_once(pool) == pool.num_threads() &&
                     pool.running_workers() == pool.num_threads() - 1;
    _exit(all ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(most_units_at_once(pool), pool.num_threads());
}

TEST(WorkerPool, VisitsEveryIndexOnceAndPassesExceptionsOn) {
  WorkerPool pool(2);
  // Atomic counters let a doubled visit from two threads count as 2 instead of racing.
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
