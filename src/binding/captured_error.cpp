#include "binding/captured_error.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "binding/call_scope.h"
#include "binding/py_compat.h"
#include "common/errors.h"

namespace kavro::binding {

CapturedError CapturedError::fetch() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  CapturedError error;
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    error.type_ = PyRef::borrow(PyExc_SystemError);
    return error;
  }
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  return error;
}

CapturedError CapturedError::of_type(PyObject* type) noexcept {
  CapturedError error;
  error.type_ = PyRef::borrow(type);
  return error;
}

void CapturedError::restore() && noexcept {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void CapturedError::discard() && noexcept {
  compat::forget_traceback(value_.get());
  try {
    park(std::move(type_));
    park(std::move(value_));
    park(std::move(traceback_));
  } catch (...) {
    // No room to park: the references are released right here instead.
  }
}

void throw_pending_error() { throw PythonError(CapturedError::fetch()); }

void throw_error_of_type(PyObject* type) { throw PythonError(CapturedError::of_type(type)); }

CapturedError capture_current_exception() noexcept {
  try {
    throw;
  } catch (PythonError& error) {
    return std::move(error).take();
  } catch (const LearnerError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const OutOfMemoryError& error) {
    // What could not be had, and for what.
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& error) {
    // A parameter the learner has no rule for, past the binding's own checks.
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: memory, as far as the
    // caller can tell.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in kavro_decision_tree");
  }
  return CapturedError::fetch();
}

}  // namespace kavro::binding
