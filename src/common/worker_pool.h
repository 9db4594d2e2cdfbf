#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <memory>
#include <optional>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "common/interruption.h"
#include "common/tuning.h"

namespace kavro {

// The environment variable that sets the size of the process-wide pool.
inline constexpr const char* kNumThreadsVariable = "KAVRO_NUM_THREADS";

// The most threads a pool will start, whatever is asked: each costs a stack and
// arena slots, and millions of them exhaust memory before a loop runs.
inline constexpr int kMaxThreads = 1024;

// The count that `value` asks for when it is a positive decimal integer
// (surrounding blanks allowed), capped at kMaxThreads; nullopt for anything
// else, NULL included.
std::optional<int> parse_num_threads(const char* value) noexcept;

// The processors in this process's affinity mask; the online count where the mask
// cannot be read; never less than 1.
int available_processors() noexcept;

// ThreadSanitizer does not see the synchronisation inside TBB's library (it
// is not instrumented): the pool states the fork and the join that a loop
// provides, so that the units' results read by the caller, and the caller's
// data read by the units, are not reported as races. Anything else the units
// share is still checked.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KAVRO_TSAN 1
#endif
#if defined(KAVRO_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace pool_detail {
// Happens-before edges from `before` to `after` through `sync` (TSan only).
inline void fork_join_release([[maybe_unused]] void* sync) noexcept {
#if defined(KAVRO_TSAN)
  __tsan_release(sync);
#endif
}
inline void fork_join_acquire([[maybe_unused]] void* sync) noexcept {
#if defined(KAVRO_TSAN)
  __tsan_acquire(sync);
#endif
}

// Whether this thread is running units of a loop (or waiting for one it started).
inline thread_local bool in_loop = false;
}  // namespace pool_detail

// A work-stealing pool: each loop runs on at most `num_threads` threads, its
// caller included, in a task arena of that size; loops that several threads run
// at once share the pool's workers. An arena larger than TBB's default
// concurrency (which follows the affinity mask) also needs a global_control to
// lift the process-wide limit; a smaller one needs none, and must not impose one
// on other TBB users in the process.
class WorkerPool {
 public:
  explicit WorkerPool(int num_threads);  // clamped to [1, kMaxThreads]
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool: sized from KAVRO_NUM_THREADS or the affinity mask the
  // first time it is asked for, and kept until the process ends.
  static WorkerPool& shared();

  int num_threads() const noexcept { return num_threads_; }

  // Below this many elementary steps a loop runs on the calling thread (tuning.h).
  static constexpr std::size_t kParallelGrain = tuning::kParallelGrain;

  // Calls body(i) for every i in [0, n), spread over the pool; blocks until all
  // are done. An exception thrown by a body reaches the caller. Bodies must write
  // only their own results: the order in which indices run is not fixed.
  //
  // After each unit it runs, the calling thread makes a check point of
  // `steps_per_unit` steps (interruption.h); an exception from it stops the
  // loop like a body's.
  //
  // Every loop runs in a task arena of its own, taken from a list of idle
  // arenas (or made when none is idle) and given back at its end, so that
  // loops of different threads run side by side, sharing the pool's workers:
  // each calling thread always works on its own loop, and never waits for an
  // arena slot that another thread's loop holds. A loop started from inside a
  // loop (by a body, or by a check's hook, which runs arbitrary code and may
  // fit or predict on the calling thread) runs on its thread alone: it never
  // waits inside an arena where its thread could take up units of the loop it
  // interrupted. Results do not depend on the number of threads, nor on how
  // many loops run at once: those change only the speed.
  template <typename Body>
  void for_each_index(std::size_t n, const Body& body,
                      std::size_t steps_per_unit = kStepsPerClockRead) {
    if (pool_detail::in_loop) {
      for (std::size_t i = 0; i < n; ++i) {
        body(i);
        interruption_point(steps_per_unit);
      }
      return;
    }
    const InLoop in_loop;
    const ArenaLease lease(*this);

    // A body's exception is kept and rethrown; anything else that escapes is
    // the pool failing to run (it could not start a thread), which only
    // happens when the process is out of memory or of threads.
    std::exception_ptr body_failure;
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    // The calling thread starts on its own share, the first ceil(n / threads)
    // units, at once; the rest are handed out one at a time from a shared
    // counter to whichever thread is free, the caller too once its share is
    // done. Waking a sleeping worker can take tens of milliseconds on these
    // machines: a worker that arrives late, or loses its processor, holds up
    // the loop by at most the one unit it is running, never by a part of the
    // loop claimed in advance. The caller's share is what guarantees it
    // check points (workers have none), however fast idle workers are.
    const std::size_t callers_share = (n + static_cast<std::size_t>(num_threads_) - 1) /
                                      static_cast<std::size_t>(num_threads_);
    std::atomic<std::size_t> next_unit{callers_share};
    // The fork and join edges go through an address of their own: ThreadSanitizer
    // treats the store to `failed` as a release that replaces what the units
    // that ended before it had released there, so the join would lose them.
    char fork_join = 0;
    const auto run_unit = [&](std::size_t i) {
      try {
        body(i);
        interruption_point(steps_per_unit);  // the calling thread only
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!body_failure) body_failure = std::current_exception();
        failed = true;
      }
    };
    const auto run_shared_units = [&] {
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t i = next_unit.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        run_unit(i);
      }
    };
    pool_detail::fork_join_release(&fork_join);
    try {
      lease.arena().execute([&] {
        // One helper per other thread that could share the work. Helpers wait
        // in this thread's queue for workers to take them; those still there
        // when this thread has run out of units it runs itself, finding
        // nothing left, so it never waits for a worker to wake.
        tbb::task_group helpers;
        const std::size_t n_helpers = std::min(static_cast<std::size_t>(num_threads_ - 1),
                                               n - std::min(n, callers_share));
        for (std::size_t h = 0; h < n_helpers; ++h) {
          helpers.run([&] {
            pool_detail::fork_join_acquire(&fork_join);
            struct Joined {
              void* sync;
              ~Joined() { pool_detail::fork_join_release(sync); }
            } joined{&fork_join};
            const InLoop worker_in_loop;
            run_shared_units();
          });
        }
        for (std::size_t i = 0; i < callers_share && i < n; ++i) {
          if (failed.load(std::memory_order_relaxed)) break;
          run_unit(i);
        }
        run_shared_units();
        helpers.wait();
      });
    } catch (...) {
      throw std::bad_alloc();
    }
    pool_detail::fork_join_acquire(&fork_join);
    if (body_failure) std::rethrow_exception(body_failure);
  }

 private:
  // Marks the thread as running units of a loop while it lives.
  struct InLoop {
    bool outer = pool_detail::in_loop;
    InLoop() noexcept { pool_detail::in_loop = true; }
    ~InLoop() { pool_detail::in_loop = outer; }
    InLoop(const InLoop&) = delete;
    InLoop& operator=(const InLoop&) = delete;
  };

  // An idle arena for one loop, given back when the loop ends. Making an arena
  // that cannot be set up (no memory) throws std::bad_alloc.
  class ArenaLease {
   public:
    explicit ArenaLease(WorkerPool& pool);
    ~ArenaLease();
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;
    tbb::task_arena& arena() const noexcept { return *arena_; }

   private:
    WorkerPool& pool_;
    std::unique_ptr<tbb::task_arena> arena_;
  };

  std::unique_ptr<tbb::task_arena> make_arena() const;

  int num_threads_;
  std::optional<tbb::global_control> parallelism_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<tbb::task_arena>> idle_arenas_;
};

// Calls body(i) for every i in [0, n_units): on the shared pool when the units
// together take at least kParallelGrain steps (`total_work`), else in order on
// the calling thread. Bodies must write only their own results. Check points
// (interruption.h) come between units, never inside one.
template <typename Body>
void for_each_unit(std::size_t n_units, std::size_t total_work, const Body& body) {
  if (n_units > 1 && total_work >= WorkerPool::kParallelGrain) {
    WorkerPool::shared().for_each_index(n_units, body, total_work / n_units);
  } else {
    for (std::size_t i = 0; i < n_units; ++i) body(i);
    interruption_point(total_work);
  }
}

}  // namespace kavro
