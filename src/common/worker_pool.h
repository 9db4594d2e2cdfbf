#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <pthread.h>

#include "common/interruption.h"
#include "common/tuning.h"

namespace kavro {

// The environment variable that sets the size of the process-wide pool.
inline constexpr const char* kNumThreadsVariable = "KAVRO_NUM_THREADS";

// The most threads a pool will start, whatever is asked: each costs a stack,
// and millions of them exhaust memory before a loop runs.
inline constexpr int kMaxThreads = 1024;

// The count that `value` asks for when it is a positive decimal integer
// (surrounding blanks allowed), capped at kMaxThreads; nullopt for anything
// else, NULL included.
std::optional<int> parse_num_threads(const char* value) noexcept;

// The processors in this process's affinity mask; the online count where the mask
// cannot be read; never less than 1.
int available_processors() noexcept;

namespace pool_detail {
// Whether this thread is running units of a loop (or waiting for one it
// started). Always true on the pool's own threads.
inline thread_local bool in_loop = false;
}  // namespace pool_detail

// A pool of threads of its own: each loop runs on at most `num_threads`
// threads, its caller included; loops that several threads run at once share
// the pool's workers.
//
// The pool starts its threads itself, from the thread that calls a loop, and
// only there: a thread the system refuses (an address-space limit, a limit on
// processes, a cgroup's pids.max) is simply not there, and the loop runs on
// the threads the pool has, down to its caller alone. The pool tries again
// after a number of loops that doubles with every refusal, so a limit that
// passes gives the threads back while one that stays costs almost nothing.
// Nothing a thread does can end the process: every failure is the caller's
// exception, or a thread fewer.
class WorkerPool {
 public:
  explicit WorkerPool(int num_threads);  // clamped to [1, kMaxThreads]
  ~WorkerPool();                         // stops and joins its threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool: sized from KAVRO_NUM_THREADS or the affinity mask the
  // first time it is asked for, and kept until the process ends. A child made by
  // fork() starts its own threads again, when it first needs them.
  static WorkerPool& shared();

  // The threads a loop may use, its caller included: what was asked for.
  int num_threads() const noexcept { return num_threads_; }
  // The workers running now (at most num_threads() - 1): they start with the
  // first loop that can use them, and fewer run when the system refused some.
  int running_workers() const noexcept { return started_.load(std::memory_order_acquire); }

  // Below this many elementary steps a loop runs on the calling thread (tuning.h).
  static constexpr std::size_t kParallelGrain = tuning::kParallelGrain;

  // Calls body(i) for every i in [0, n), spread over the pool; blocks until all
  // are done. An exception thrown by a body reaches the caller (the first one
  // caught; the loop stops handing out units then). Bodies must write only their
  // own results: the order in which indices run is not fixed.
  //
  // After each unit it runs, the calling thread makes a check point of
  // `steps_per_unit` steps (interruption.h); an exception from it stops the
  // loop like a body's.
  //
  // A loop started from inside a loop (by a body, or by a check's hook, which
  // runs arbitrary code and may fit or predict on the calling thread) runs on
  // its thread alone. Results do not depend on the number of threads, nor on
  // how many loops run at once: those change only the speed.
  template <typename Body>
  void for_each_index(std::size_t n, const Body& body,
                      std::size_t steps_per_unit = kStepsPerClockRead) {
    if (pool_detail::in_loop || num_threads_ == 1 || n < 2) {
      const InLoop in_loop;
      for (std::size_t i = 0; i < n; ++i) {
        body(i);
        interruption_point(steps_per_unit);
      }
      return;
    }
    Loop loop(n, steps_per_unit, &call_body<Body>, &body);
    run(loop);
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

  template <typename Body>
  static void call_body(const void* body, std::size_t i) {
    (*static_cast<const Body*>(body))(i);
  }

  // One loop, on its caller's stack while it runs. Its units are handed out
  // from `next_unit`; the fields below the pool's mutex say how many workers
  // may still join it and how many are in it.
  struct Loop {
    Loop(std::size_t n_units, std::size_t steps, void (*call)(const void*, std::size_t),
         const void* body_ptr) noexcept
        : n(n_units), steps_per_unit(steps), call_body(call), body(body_ptr) {}
    // Units from the shared counter until none is left or a unit failed.
    void run_shared_units(bool on_caller) noexcept;
    // One unit; its exception (or its check point's, on the caller) is kept.
    void run_unit(std::size_t i, bool on_caller) noexcept;

    const std::size_t n;
    const std::size_t steps_per_unit;
    void (*const call_body)(const void*, std::size_t);
    const void* const body;
    std::atomic<std::size_t> next_unit{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Under the pool's mutex:
    std::size_t seats = 0;    // workers that may still join
    std::size_t joined = 0;   // workers running its units now
    Loop* next_open = nullptr;  // the next loop with seats
    std::condition_variable left;  // the last worker in it has left
  };

  // What the pool's threads wait on. Made anew in a child after fork(): the
  // parent's threads do not exist there, and their waits must not be inherited.
  // Nothing in it allocates, so it can be remade anywhere.
  struct Sync {
    std::mutex mutex;
    std::condition_variable work;  // a loop has opened seats, or the pool stops
    // Loops with seats, oldest first, linked through Loop::next_open.
    Loop* first_open = nullptr;
    Loop* last_open = nullptr;
    int sleeping = 0;              // workers waiting on `work`
    bool stopping = false;
    void open(Loop& loop) noexcept;
    void close(Loop& loop) noexcept;  // when it is open
  };

  void run(Loop& loop);
  // Starts the workers missing, if the back-off allows; never throws.
  void start_missing_workers() noexcept;
  static void* worker_entry(void* pool) noexcept;
  void work() noexcept;
  void after_fork_in_child() noexcept;
  static void register_fork_handlers() noexcept;

  const int num_threads_;
  std::atomic<int> started_{0};
  // How many seats a worker that finds no work may find by spinning before it
  // sleeps: the count of open seats, read without the mutex.
  std::atomic<std::size_t> open_seats_{0};
  Sync sync_;
  // Under start_mutex_: the threads started, and the back-off after a refusal.
  std::mutex start_mutex_;
  std::vector<pthread_t> threads_;
  std::uint64_t loops_until_retry_ = 0;
  std::uint64_t retry_interval_ = 0;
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
