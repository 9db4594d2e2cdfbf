/*
 * Carries a model's state across the Python boundary: outward by copying the bytes into a new
 * object, inward by viewing an existing object's buffer without a copy.
 */
#include "binding/state_object.h"

#include "binding/captured_error.h"

namespace kavro::binding {

PyRef state_to_python(std::span<const unsigned char> state) {
  const char* const data = reinterpret_cast<const char*>(state.data());
  const Py_ssize_t size = static_cast<Py_ssize_t>(state.size());
#if PY_MAJOR_VERSION >= 3
  PyRef object = PyRef::steal(PyBytes_FromStringAndSize(data, size));
#else
  PyRef object = PyRef::steal(PyByteArray_FromStringAndSize(data, size));
#endif
  if (!object) throw_pending_error();
  return object;
}

StateView::StateView(PyObject* state) {
  if (PyUnicode_Check(state) || !PyObject_CheckBuffer(state)) {
    PyErr_Format(PyExc_TypeError, "a model state must be a bytes-like object, not '%.200s'",
                 Py_TYPE(state)->tp_name);
    throw_pending_error();
  }
  // The exporter's own failure (a non-contiguous view, say) passes on unchanged.
  if (PyObject_GetBuffer(state, &view_, PyBUF_SIMPLE) < 0) throw_pending_error();
}

StateView::~StateView() {
  // obj is set only while a buffer is held; releasing it lets an exporter such as a bytearray be
  // resized again.
  if (view_.obj != nullptr) PyBuffer_Release(&view_);
}

std::span<const unsigned char> StateView::bytes() const noexcept {
  // Points into the exporter's own memory, so the span must not be used after this view is
  // destroyed.
  return {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

}  // namespace kavro::binding
