#include "binding/signal_check.h"

#include <Python.h>

#include "binding/captured_error.h"

namespace kavro::binding {

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw_pending_error();
}

const InterruptCheck& signal_interrupt_check() {
  static const InterruptCheck check{check_signals};
  return check;
}

}  // namespace kavro::binding
