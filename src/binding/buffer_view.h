#pragma once

#include <Python.h>

#include <cstring>
#include <utility>

#include "binding/captured_error.h"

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
  // Exchanges the views of the two (the pointers into a view's own shape and
  // strides stay valid: they point into the exporter's memory).
  void swap(BufferView& other) noexcept {
    std::swap(view_, other.view_);
    std::swap(held_, other.held_);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// One item of type T at `address`, which need not be aligned for T.
template <typename T>
T load_item(const char* address) noexcept {
  T value;
  std::memcpy(&value, address, sizeof(T));
  return value;
}

}  // namespace kavro::binding
