#include "common/interruption.h"

namespace kavro {

InterruptScope::InterruptScope(const InterruptCheck& check) noexcept
    : check_(check.hook ? &check : nullptr),
      outer_(interruption_detail::current_scope),
      last_run_(std::chrono::steady_clock::now()) {
  interruption_detail::current_scope = check_ != nullptr ? this : nullptr;
}

InterruptScope::~InterruptScope() { interruption_detail::current_scope = outer_; }

void InterruptScope::poll() {
  steps_ = 0;
  // A hook that reaches a check point of this scope again (it cannot through
  // the learner, which opens a scope per call) must not run itself.
  if (running_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_run_ < check_->interval) return;
  running_ = true;
  struct Done {
    InterruptScope& scope;
    ~Done() {
      scope.running_ = false;
      // Time spent in the hook (a nested fit, say) is not work of this call.
      scope.last_run_ = std::chrono::steady_clock::now();
    }
  } done{*this};
  check_->hook();
}

}  // namespace kavro
