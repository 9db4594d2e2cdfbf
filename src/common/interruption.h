#pragma once

// Stopping a long fit or predict from its own thread. The caller gives a hook;
// while the call runs, its thread runs the hook every so often, at points where
// nothing is half-done, and a hook that throws stops the call: the call unwinds,
// the model stays as it was, and the hook's exception reaches the caller.
//
// Check points lie between units of work: after each loop of a node's search
// or partition, after each unit that the calling thread runs on the pool, every
// few thousand rows of the set-up, and after every row that predict walks
// alone or every block of rows it walks on the pool. No unit's
// per-thread scratch is in use there, so the hook may itself fit or predict,
// with this model or another one, on this very thread. Only the thread that
// installed a check runs it: pool workers never do.

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/tuning.h"

namespace kavro {

struct InterruptCheck {
  // Runs on the calling thread; may throw to stop the call. Empty: no checks.
  std::function<void()> hook;
  // The least time between two runs of the hook, so that a costly hook costs
  // little; the most is this plus the longest stretch between check points.
  std::chrono::nanoseconds interval = std::chrono::milliseconds(5);
};

// Steps of work (entries or rows touched, roughly) between two readings of the
// clock (tuning.h).
inline constexpr std::size_t kStepsPerClockRead = tuning::kStepsPerClockRead;

// Makes `check` the calling thread's check while the scope lives, in place of
// an outer call's (a hook that calls the learner opens a scope of its own);
// the outer check is back when the scope closes.
class InterruptScope {
 public:
  explicit InterruptScope(const InterruptCheck& check) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  void add_steps(std::size_t steps) {
    steps_ += steps;
    if (steps_ >= kStepsPerClockRead) poll();
  }

 private:
  void poll();

  const InterruptCheck* check_;
  InterruptScope* outer_;
  std::size_t steps_ = 0;
  std::chrono::steady_clock::time_point last_run_;
  bool running_ = false;
};

namespace interruption_detail {
// The innermost scope with a hook on this thread; null on pool workers.
inline thread_local InterruptScope* current_scope = nullptr;
}  // namespace interruption_detail

// A check point: `steps` steps of work done since the previous one. May run
// the hook, and throws what it throws.
inline void interruption_point(std::size_t steps) {
  if (InterruptScope* const scope = interruption_detail::current_scope) scope->add_steps(steps);
}

// Whether item `i` (counting from 0) of a loop closes a run of `n` items: loops
// that check once per run of items test this after each item.
constexpr bool closes_run(std::size_t i, std::size_t n) noexcept { return i % n == n - 1; }

}  // namespace kavro
