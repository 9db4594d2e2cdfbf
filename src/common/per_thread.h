#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kavro {

// One T per thread that asks, made on its first request and kept as long as
// this object: scratch that units of a loop reuse from one unit to the next
// on the same thread, while no two threads ever share one.
//
// The thread's latest object is remembered in a thread-local slot, so asking
// again costs a comparison; a thread that moves between objects (a worker that
// serves two fits at once) finds its own under a lock.
template <typename T>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& local() {
    Remembered& last = remembered();
    if (last.owner == id_) return *last.value;
    T* const value = find_or_make();
    last = Remembered{id_, value};
    return *value;
  }

 private:
  struct Remembered {
    std::uint64_t owner = 0;  // the id of the PerThread it belongs to; 0 for none
    T* value = nullptr;
  };

  static Remembered& remembered() noexcept {
    thread_local Remembered last;
    return last;
  }

  static std::uint64_t next_id() noexcept {
    // Ids are never reused, unlike addresses: a slot left by an object that is
    // gone never matches a new one.
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  T* find_or_make() {
    const std::thread::id me = std::this_thread::get_id();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [owner, value] : values_) {
      if (owner == me) return value.get();
    }
    values_.reserve(values_.size() + 1);
    auto made = std::make_unique<T>();
    T* const value = made.get();
    values_.emplace_back(me, std::move(made));
    return value;
  }

  const std::uint64_t id_ = next_id();
  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> values_;
};

}  // namespace kavro
