#include "binding/signal_check.h"

#include <Python.h>

#include "binding/allow_threads.h"
#include "binding/captured_error.h"

namespace kavro::binding {

void check_signals() {
  if (AllowThreads* const released = AllowThreads::current()) {
    // Only the thread that runs signal handlers takes the lock back, for as
    // long as the handlers run; the exception a handler raises leaves with
    // the lock let go again.
    if (!released->handles_signals()) return;
    const AllowThreads::Reacquire held(*released);
    if (PyErr_CheckSignals() != 0) throw_pending_error();
    return;
  }
  if (PyErr_CheckSignals() != 0) throw_pending_error();
}

const InterruptCheck& signal_interrupt_check() {
  static const InterruptCheck check{check_signals};
  return check;
}

}  // namespace kavro::binding
