#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "binding/call_scope.h"
#include "binding/captured_error.h"
#include "binding/py_ref.h"

namespace kavro::binding {

// Converts the items of a sequence, in iteration order, with `convert_item`
// (PyObject* -> T, throwing PythonError). The object must pass the sequence
// check; its reported size serves only to reserve room, so a size that lies or
// fails changes nothing but speed. The first failing item ends the conversion:
// no further item is requested. Item references stay alive until the call ends.
template <typename T, typename ConvertItem>
std::vector<T> convert_sequence(PyObject* object, ConvertItem&& convert_item) {
  if (!PySequence_Check(object)) throw_error_of_type(PyExc_TypeError);

  std::vector<T> result;
  const Py_ssize_t reported_size = PySequence_Size(object);
  if (reported_size == -1) {
    CapturedError::fetch().discard();
  } else {
    try {
      result.reserve(static_cast<std::size_t>(reported_size));
    } catch (const std::bad_alloc&) {
      // A size beyond memory: convert what the iteration yields, unreserved.
    } catch (const std::length_error&) {
    }
  }

  const PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) {
    CapturedError::fetch().discard();
    throw_error_of_type(PyExc_TypeError);
  }
  while (true) {
    PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw_pending_error();
      break;
    }
    PyObject* const borrowed = item.get();
    park(std::move(item));
    result.push_back(convert_item(borrowed));
  }
  return result;
}

}  // namespace kavro::binding
