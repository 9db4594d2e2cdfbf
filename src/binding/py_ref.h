#pragma once

#include <Python.h>

#include <utility>

namespace kavro::binding {

// An owned reference to a Python object (or none). Whether a raw pointer is
// taken over or shared is said at construction: PyRef::steal for a new
// reference the caller owns, PyRef::borrow for one that must be counted anew.
// Move-only, so that no copy can release a reference twice.
class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyObject* previous = std::exchange(object_, std::exchange(other.object_, nullptr));
    Py_XDECREF(previous);  // after the new value is in place: a destructor may look at us
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference out; the caller now owns it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kavro::binding
