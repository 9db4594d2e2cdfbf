#pragma once

#include "binding/py_ref.h"

namespace kavro::binding {

// The call reference pool. References that a call gathers during conversion
// (the items of every iteration, the exceptions of discarded errors) are parked
// here and released together when the call's scope closes, after the result is
// built. Scopes nest per thread: a conversion may run Python code that enters
// the module again, on this thread or, once the lock is released, on another
// one, and each call must release exactly its own references.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::size_t mark_;
};

// Keeps `ref` alive until the innermost open scope of this thread closes.
void park(PyRef ref);

}  // namespace kavro::binding
