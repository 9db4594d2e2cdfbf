#pragma once

#include <optional>
#include <utility>

#include "binding/call_scope.h"
#include "binding/captured_error.h"
#include "binding/py_ref.h"

namespace kavro::binding {

// The frame of every function the interpreter calls: opens the call's reference
// scope, runs `work` (which returns the owned result or throws), and turns any
// C++ exception into the pending Python exception. The scope closes before the
// error is handed back, so the Python code that releasing may run never sees a
// pending exception. Returns a new reference, or NULL with an exception set.
template <typename Work>
PyObject* run_entry(Work&& work) noexcept {
  PyObject* result = nullptr;
  std::optional<CapturedError> error;
  {
    CallScope scope;
    try {
      result = std::forward<Work>(work)().release();
    } catch (...) {
      error.emplace(capture_current_exception());
    }
  }
  if (error) std::move(*error).restore();
  return result;
}

}  // namespace kavro::binding
