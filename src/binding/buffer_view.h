#pragma once

#include <Python.h>

#include <cstring>
#include <utility>

#include "binding/captured_error.h"
#include "binding/py_ref.h"

namespace kavro::binding {

// Owns one granted view and releases it exactly once, on every path.
class BufferView {
 public:
  BufferView() noexcept = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // Asks for a read-only view with format, shape and strides. A refusal is
  // dropped unraised: the caller then reads the object another way.
  bool acquire(PyObject* object) noexcept {
    // A type without the buffer interface would refuse the request with a
    // TypeError that nobody sees; asking the type first saves making it for
    // every row of a list of lists.
    if (!PyObject_CheckBuffer(object)) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) == -1) {
      CapturedError::fetch().discard();
      return false;
    }
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  Py_buffer& get() noexcept { return view_; }
  // Also holds a weak reference to `object` as long as the view. A numpy
  // array keeps the memory of a view it exported only by counting references
  // in resize, a count that resize(..., refcheck=False) skips; an array with a
  // weak reference it refuses to resize in any case. A type that takes no
  // weak references (or memory running out) leaves the view as it was.
  void pin(PyObject* object) noexcept {
    PyObject* const weak = PyWeakref_NewRef(object, nullptr);
    if (weak == nullptr) {
      CapturedError::fetch().discard();
      return;
    }
    pin_ = PyRef::steal(weak);
  }
  // Exchanges the views of the two (the pointers into a view's own shape and
  // strides stay valid: they point into the exporter's memory).
  void swap(BufferView& other) noexcept {
    std::swap(view_, other.view_);
    std::swap(held_, other.held_);
    std::swap(pin_, other.pin_);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  PyRef pin_;  // released after the view
};

// One item of type T at `address`, which need not be aligned for T.
template <typename T>
T load_item(const char* address) noexcept {
  T value;
  std::memcpy(&value, address, sizeof(T));
  return value;
}

}  // namespace kavro::binding
