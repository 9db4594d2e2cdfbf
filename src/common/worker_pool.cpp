#include "common/worker_pool.h"

#include <tbb/info.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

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

WorkerPool::WorkerPool(int num_threads) : num_threads_(std::clamp(num_threads, 1, kMaxThreads)) {
  if (num_threads_ > tbb::info::default_concurrency()) {
    parallelism_.emplace(tbb::global_control::max_allowed_parallelism,
                         static_cast<std::size_t>(num_threads_));
  }
  // The first loop's arena, made now so that a pool that cannot run at all
  // fails here rather than in the first loop.
  idle_arenas_.push_back(make_arena());
}

std::unique_ptr<tbb::task_arena> WorkerPool::make_arena() const {
  auto arena = std::make_unique<tbb::task_arena>(num_threads_);
  // Set the arena up now: should that fail (no memory), this throws and the
  // arena is dropped, so the next loop makes another. Left to its first loop,
  // a failed set-up stays marked as under way, and every later loop in that
  // arena waits for it forever.
  try {
    arena->initialize();
  } catch (...) {
    throw std::bad_alloc();
  }
  return arena;
}

WorkerPool::ArenaLease::ArenaLease(WorkerPool& pool) : pool_(pool) {
  {
    const std::lock_guard<std::mutex> lock(pool.idle_mutex_);
    if (!pool.idle_arenas_.empty()) {
      arena_ = std::move(pool.idle_arenas_.back());
      pool.idle_arenas_.pop_back();
      return;
    }
  }
  arena_ = pool.make_arena();
}

WorkerPool::ArenaLease::~ArenaLease() {
  const std::lock_guard<std::mutex> lock(pool_.idle_mutex_);
  try {
    pool_.idle_arenas_.push_back(std::move(arena_));
  } catch (...) {
    // No room to keep it (no memory): the arena goes, and a later loop makes another.
  }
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
