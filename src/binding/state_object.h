#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "binding/py_ref.h"

namespace kavro::binding {

// The Python object that carries a model's saved state in a pickle. Python 3
// gets bytes. Python 2 gets a bytearray: a Python 2 str pickled at protocol 2
// loads as text in Python 3's default unpickler (ASCII), which fails on the
// state's binary bytes, while Python 2 pickles a bytearray as latin-1 text and
// its codec name, which Python 3 turns back into the same bytes.
PyRef state_to_python(std::span<const unsigned char> state);

// The bytes of a bytes-like state object (str or bytes, bytearray, buffer,
// memoryview: anything with a contiguous buffer), held for the life of the
// view. Text is refused with TypeError, like any object without a buffer.
class StateView {
 public:
  explicit StateView(PyObject* state);
  ~StateView();
  StateView(const StateView&) = delete;
  StateView& operator=(const StateView&) = delete;

  std::span<const unsigned char> bytes() const noexcept;

 private:
  Py_buffer view_{};
};

}  // namespace kavro::binding
