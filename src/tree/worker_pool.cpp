#include "tree/worker_pool.h"

#include <tbb/info.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace kavro {

std::optional<int> parse_num_threads(const char* value) noexcept {
  if (value == nullptr) return std::nullopt;
  while (*value == ' ' || *value == '\t') ++value;
  if (*value < '0' || *value > '9') return std::nullopt;  // no sign, no empty text
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(value, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || parsed < 1) return std::nullopt;
  if (errno == ERANGE || parsed > kMaxThreads) return kMaxThreads;
  return static_cast<int>(parsed);
}

int available_processors() noexcept {
  // The mask may be wider than cpu_set_t on very large machines: grow until it fits.
  for (int n_cpus = CPU_SETSIZE; n_cpus <= (1 << 20); n_cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(n_cpus);
    if (mask == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n_cpus);
    CPU_ZERO_S(size, mask);
    const int rc = sched_getaffinity(0, size, mask);
    const int count = rc == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (rc == 0 && count > 0) return count;
    if (rc != 0 && errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online > INT_MAX ? INT_MAX : static_cast<int>(online);
}

WorkerPool::WorkerPool(int num_threads)
    : num_threads_(std::clamp(num_threads, 1, kMaxThreads)), arena_(num_threads_) {
  if (num_threads_ > tbb::info::default_concurrency()) {
    parallelism_.emplace(tbb::global_control::max_allowed_parallelism,
                         static_cast<std::size_t>(num_threads_));
  }
  // Set the arena up now: should that fail (no memory), the constructor throws
  // and the next caller tries again. Left to the first loop, a failed set-up
  // stays marked as under way, and every later loop waits for it forever.
  arena_.initialize();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: worker threads may outlive static destruction at exit, and
  // the pool is meant to live as long as the process.
  static WorkerPool* const pool = [] {
    const std::optional<int> requested = parse_num_threads(std::getenv(kNumThreadsVariable));
    return new WorkerPool(requested ? *requested : available_processors());
  }();
  return *pool;
}

}  // namespace kavro
