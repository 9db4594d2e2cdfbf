#include "common/worker_pool.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <thread>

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

namespace {

// Worker threads need little stack: nothing the learner runs on them recurses
// with the tree's depth, and their largest frames hold a few counters. A small
// stack is what lets a pool start under a tight address-space limit: the
// system's default (the stack limit, often 8 MiB) is reserved per thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;  // their frames are larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;
#else
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;
#endif
#else
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;
#endif

// After the first refusal to start a thread, the loops to run before trying
// again; doubled at each further refusal up to the last.
constexpr std::uint64_t kFirstRetryInterval = 16;
constexpr std::uint64_t kLastRetryInterval = std::uint64_t{1} << 16;

// Rounds of polling for a new loop before an idle worker sleeps (and of the
// caller's polling for the workers to leave its loop): waking a sleeping
// thread takes tens of microseconds, while a fit opens its loops one after
// another with little serial work between them. 2,000 pauses take 20 to 70 us,
// as processors differ in how long one pauses.
constexpr int kSpinRounds = 2000;

// The process-wide pool, once made (for the fork handlers).
WorkerPool* shared_pool = nullptr;

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Rounds of trying the pool's mutex before sleeping on it. The pool holds it
// for a few instructions at a time, but a contended std::mutex sleeps at once,
// and then every hand-over waits for a sleeping thread to be woken: when a
// loop opens, the workers that join it would take turns at that pace.
constexpr int kLockSpinRounds = 200;

inline void lock_spinning(std::unique_lock<std::mutex>& lock) noexcept {
  for (int round = 0; round < kLockSpinRounds; ++round) {
    if (lock.try_lock()) return;
    spin_pause();
  }
  lock.lock();
}

}  // namespace

WorkerPool::WorkerPool(int num_threads)
    : num_threads_(std::clamp(num_threads, 1, kMaxThreads)) {}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> lock(sync_.mutex);
    sync_.stopping = true;
  }
  sync_.work.notify_all();
  const std::lock_guard<std::mutex> lock(start_mutex_);
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void WorkerPool::Sync::open(Loop& loop) noexcept {
  loop.next_open = nullptr;
  if (last_open == nullptr) {
    first_open = &loop;
  } else {
    last_open->next_open = &loop;
  }
  last_open = &loop;
}

void WorkerPool::Sync::close(Loop& loop) noexcept {
  Loop* before = nullptr;
  for (Loop* at = first_open; at != nullptr; before = at, at = at->next_open) {
    if (at != &loop) continue;
    (before == nullptr ? first_open : before->next_open) = at->next_open;
    if (last_open == at) last_open = before;
    return;
  }
}

void WorkerPool::Loop::run_unit(std::size_t i, bool on_caller) noexcept {
  try {
    call_body(body, i);
    if (on_caller) interruption_point(steps_per_unit);
  } catch (...) {
    const std::lock_guard<std::mutex> lock(failure_mutex);
    if (!failure) failure = std::current_exception();
    failed.store(true, std::memory_order_relaxed);
  }
}

void WorkerPool::Loop::run_shared_units(bool on_caller) noexcept {
  while (!failed.load(std::memory_order_relaxed)) {
    const std::size_t i = next_unit.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    run_unit(i, on_caller);
  }
}

void WorkerPool::run(Loop& loop) {
  const InLoop in_loop;
  start_missing_workers();
  // The calling thread starts on its own share, the first ceil(n / threads)
  // units, at once; the rest are handed out one at a time from a shared
  // counter to whichever thread is free, the caller too once its share is
  // done. A worker that arrives late, or loses its processor, holds up the
  // loop by at most the one unit it is running, never by a part of the loop
  // claimed in advance; and the caller's share is what guarantees it check
  // points (workers have none), however fast idle workers are.
  const std::size_t threads = static_cast<std::size_t>(num_threads_);
  const std::size_t callers_share = std::min(loop.n, (loop.n + threads - 1) / threads);
  loop.next_unit.store(callers_share, std::memory_order_relaxed);
  const std::size_t seats = std::min(static_cast<std::size_t>(running_workers()),
                                     loop.n - callers_share);
  Sync& sync = sync_;
  if (seats > 0) {
    int to_wake = 0;
    int sleeping = 0;
    {
      const std::lock_guard<std::mutex> lock(sync.mutex);
      loop.seats = seats;
      sync.open(loop);
      open_seats_.fetch_add(seats, std::memory_order_relaxed);
      sleeping = sync.sleeping;
      to_wake = std::min(static_cast<int>(seats), sleeping);
    }
    if (to_wake == sleeping) {
      sync.work.notify_all();
    } else {
      for (int k = 0; k < to_wake; ++k) sync.work.notify_one();
    }
  }
  for (std::size_t i = 0; i < callers_share; ++i) {
    if (loop.failed.load(std::memory_order_relaxed)) break;
    loop.run_unit(i, true);
  }
  loop.run_shared_units(true);
  if (seats > 0) {
    // No unit is left: close the seats nobody took, and wait for the workers
    // still in a unit. The loop lives on this stack until the last has left.
    std::unique_lock<std::mutex> lock(sync.mutex, std::defer_lock);
    lock_spinning(lock);
    if (loop.seats > 0) {
      open_seats_.fetch_sub(loop.seats, std::memory_order_relaxed);
      loop.seats = 0;
      sync.close(loop);
    }
    // The workers still in a unit are about to leave, most often: look for
    // them to have left for a while before sleeping, since being woken takes
    // longer than their last unit (tens of microseconds, more on a virtual
    // machine). No worker joins any more: the seats are closed.
    for (int round = 0; round < kSpinRounds && loop.joined > 0; ++round) {
      lock.unlock();
      spin_pause();
      lock_spinning(lock);
    }
    loop.left.wait(lock, [&] { return loop.joined == 0; });
  }
  if (loop.failure) std::rethrow_exception(loop.failure);
}

void WorkerPool::start_missing_workers() noexcept {
  const int wanted = num_threads_ - 1;
  if (running_workers() >= wanted) return;
  const std::lock_guard<std::mutex> lock(start_mutex_);
  if (loops_until_retry_ > 0) {
    --loops_until_retry_;
    return;
  }
  try {
    threads_.reserve(static_cast<std::size_t>(wanted));
  } catch (...) {
    return;  // no memory for the list: the loop runs on the threads there are
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  // Workers take no signal: the interpreter's handlers run on its main thread,
  // and a signal that interrupts a system call should interrupt the caller's.
  // A new thread inherits the mask of the thread that starts it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
  bool refused = false;
  while (running_workers() < wanted) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &worker_entry, this) != 0) {
      refused = true;
      break;
    }
    threads_.push_back(thread);  // within the room reserved above
    started_.fetch_add(1, std::memory_order_release);
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (refused) {
    retry_interval_ = retry_interval_ == 0 ? kFirstRetryInterval
                                           : std::min(2 * retry_interval_, kLastRetryInterval);
    loops_until_retry_ = retry_interval_;
  } else {
    retry_interval_ = 0;
  }
}

void* WorkerPool::worker_entry(void* pool) noexcept {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() noexcept {
  // A loop that a unit starts runs on this thread alone.
  pool_detail::in_loop = true;
  // The C++ runtime's per-thread exception state is allocated on its first
  // use, and glibc ends the process when that allocation fails: have it now,
  // while memory is there for the thread just started, rather than with the
  // first exception, which is most often an allocation failing.
  (void)std::uncaught_exceptions();
  Sync& sync = sync_;
  std::unique_lock<std::mutex> lock(sync.mutex);
  for (;;) {
    if (sync.stopping) return;
    if (sync.first_open != nullptr) {
      Loop& loop = *sync.first_open;
      if (--loop.seats == 0) sync.close(loop);
      open_seats_.fetch_sub(1, std::memory_order_relaxed);
      ++loop.joined;
      lock.unlock();
      loop.run_shared_units(false);
      lock_spinning(lock);
      // Under the mutex: the caller cannot see `joined` fall to zero, and
      // leave with the loop, before this notification is done.
      if (--loop.joined == 0) loop.left.notify_one();
      continue;
    }
    lock.unlock();
    for (int round = 0; round < kSpinRounds; ++round) {
      if (open_seats_.load(std::memory_order_relaxed) > 0) break;
      // Now and then give the processor to a thread that has work, when the
      // machine has more of those than processors: this one has none.
      if (round % 64 == 63) {
        sched_yield();
      } else {
        spin_pause();
      }
    }
    lock_spinning(lock);
    if (sync.first_open == nullptr && !sync.stopping) {
      ++sync.sleeping;
      sync.work.wait(lock);
      --sync.sleeping;
    }
  }
}

void WorkerPool::after_fork_in_child() noexcept {
  // Only the thread that forked exists in the child, holding the locks (the
  // handler took them before the fork). The waits of the parent's threads are
  // gone with them: the child makes its Sync anew over the old one, which
  // allocated nothing, and starts threads of its own when a loop needs them.
  new (&sync_) Sync;
  threads_.clear();
  started_.store(0, std::memory_order_relaxed);
  open_seats_.store(0, std::memory_order_relaxed);
  loops_until_retry_ = 0;
  retry_interval_ = 0;
}

void WorkerPool::register_fork_handlers() noexcept {
  // The shared pool's locks are taken before a fork, so that the child never
  // inherits them in the middle of a change, and given back after it.
  pthread_atfork(
      [] {
        shared_pool->start_mutex_.lock();
        shared_pool->sync_.mutex.lock();
      },
      [] {
        shared_pool->sync_.mutex.unlock();
        shared_pool->start_mutex_.unlock();
      },
      [] {
        shared_pool->after_fork_in_child();
        shared_pool->start_mutex_.unlock();
      });
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: the process may end while a loop of another thread runs,
  // and the pool is meant to live as long as the process.
  static WorkerPool* const pool = [] {
    const std::optional<int> requested = parse_num_threads(std::getenv(kNumThreadsVariable));
    shared_pool = new WorkerPool(requested ? *requested : available_processors());
    register_fork_handlers();
    return shared_pool;
  }();
  return *pool;
}

}  // namespace kavro
