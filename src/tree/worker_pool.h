#pragma once

#include <cstddef>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace kavro {

// The environment variable that sets the size of the process-wide pool.
inline constexpr const char* kNumThreadsVariable = "KAVRO_NUM_THREADS";

// The count that `value` asks for when it is a positive decimal integer that fits
// an int (surrounding blanks allowed); nullopt for anything else, NULL included.
std::optional<int> parse_num_threads(const char* value) noexcept;

// The processors in this process's affinity mask; the online count where the mask
// cannot be read; never less than 1.
int available_processors() noexcept;

// A work-stealing pool of exactly `num_threads` threads (the caller included).
// Loops run inside a task arena of that size; a global_control lets the arena
// exceed the default limit, which follows the affinity mask.
class WorkerPool {
 public:
  explicit WorkerPool(int num_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool: sized from KAVRO_NUM_THREADS or the affinity mask the
  // first time it is asked for, and kept until the process ends.
  static WorkerPool& shared();

  int num_threads() const noexcept { return num_threads_; }

  // Calls body(i) for every i in [0, n), spread over the pool; blocks until all
  // are done. An exception thrown by a body reaches the caller. Bodies must write
  // only their own results: the order in which indices run is not fixed.
  template <typename Body>
  void for_each_index(std::size_t n, const Body& body) {
    arena_.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                        });
    });
  }

 private:
  int num_threads_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
};

}  // namespace kavro
