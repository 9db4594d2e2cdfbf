#pragma once

#include "binding/py_ref.h"

namespace kavro::binding {

// A Python exception held outside the interpreter's error indicator: taken from
// the interpreter after a failed call, or made here with a type and no value
// (Python then shows it with an empty message).
class CapturedError {
 public:
  // Takes the pending exception and clears the indicator. A failure reported
  // without an exception becomes SystemError.
  static CapturedError fetch() noexcept;
  static CapturedError of_type(PyObject* type) noexcept;

  // Hands the exception back to the interpreter as the pending one.
  void restore() && noexcept;
  // Drops the exception unraised; its objects live until the call ends.
  void discard() && noexcept;

  PyObject* type() const noexcept { return type_.get(); }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Carries a captured error up through C++ frames of the binding to the entry
// that hands it back to the interpreter. Never crosses into the interpreter.
class PythonError {
 public:
  explicit PythonError(CapturedError error) noexcept : error_(std::move(error)) {}
  CapturedError take() && noexcept { return std::move(error_); }

 private:
  CapturedError error_;
};

// Throws the pending Python exception as a PythonError.
[[noreturn]] void throw_pending_error();
// Throws a binding-made error of `type`, without a message.
[[noreturn]] void throw_error_of_type(PyObject* type);

// Inside a catch handler: the exception being handled, as a Python exception.
// PythonError passes through; learner failures become ValueError with their
// message; memory exhaustion MemoryError (with the learner's message when it
// says how much could not be had); anything else SystemError.
CapturedError capture_current_exception() noexcept;

}  // namespace kavro::binding
