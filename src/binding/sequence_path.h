#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "binding/call_scope.h"
#include "binding/captured_error.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"
#include "binding/signal_check.h"

namespace kavro::binding {

// Exactly a float, int or long: immutable, and its release runs no Python code.
inline bool is_plain_number(PyObject* object) noexcept {
  return PyFloat_CheckExact(object) || compat::is_exact_short_int(object) ||
         PyLong_CheckExact(object);
}

// Exactly a list or tuple of plain numbers: its release runs no Python code
// either, and nothing can take a weak reference to it.
inline bool is_plain_row(PyObject* object) noexcept {
  if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return false;
  PyObject* const* const items = PySequence_Fast_ITEMS(object);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
    if (!is_plain_number(items[i])) return false;
  }
  return true;
}

// Gives `item` to add, then parks it, unless add says that it is a plain row,
// whose release nobody can observe: millions of rows would otherwise keep a
// reference each alive, 8 bytes a row, for the whole fit.
template <typename Add>
void add_held(PyRef item, Add& add) {
  PyObject* const borrowed = item.get();
  try {
    if constexpr (std::is_same_v<decltype(add(borrowed)), bool>) {
      if (add(borrowed)) return;  // `item` goes here, as a built-in number would
    } else {
      add(borrowed);
    }
  } catch (...) {
    park(std::move(item));
    throw;
  }
  park(std::move(item));
}

// The most elements reserved up front from a reported length.
inline constexpr std::size_t kMaxReservation = std::size_t{1} << 16;

// Reads the items of a sequence, in iteration order: reserve(n) is told the
// reported size first, when there is one (at most kMaxReservation), then
// add(item) gets each item (and may throw PythonError). The object must pass
// the sequence check; its reported size serves only to reserve room, so a size
// that lies or fails changes nothing but speed. The first failing item ends the
// reading: no further item is requested. Item references stay alive until the
// call ends, except where nothing can tell when they go: built-in numbers, and
// items for which add returns true (an add returning bool returns true only
// for an item that is_plain_row). Every
// kItemsPerSignalCheck items, before the next item is taken, the signal
// handlers run if a signal arrived: Ctrl-C stops a long conversion too.
template <typename Reserve, typename Add>
void read_sequence(PyObject* object, Reserve&& reserve, Add&& add) {
  if (!PySequence_Check(object)) throw_error_of_type(PyExc_TypeError);

  const Py_ssize_t reported_size = PySequence_Size(object);
  if (reported_size == -1) {
    CapturedError::fetch().discard();
  } else {
    // Only a hint: a lying length must not claim memory, so the reservation is
    // capped and anything longer grows as it is read.
    reserve(std::min(static_cast<std::size_t>(reported_size), kMaxReservation));
  }

  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // What their iterators do, without the iterator: the length is read anew
    // at every step, because converting an item may run Python code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
      if (closes_run(static_cast<std::size_t>(i), kItemsPerSignalCheck)) {
        check_signals();
        // A handler may have shortened the list: look at the length again.
        if (i >= PySequence_Fast_GET_SIZE(object)) break;
      }
      PyObject* const item = PySequence_Fast_GET_ITEM(object, i);
      if (is_plain_number(item)) {
        add(item);  // runs no Python code
      } else {
        // Held while add runs: Python code it runs may drop the item from the list.
        add_held(PyRef::borrow(item), add);
      }
    }
  } else {
    const PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) {
      CapturedError::fetch().discard();
      throw_error_of_type(PyExc_TypeError);
    }
    for (std::size_t i = 0;; ++i) {
      if (closes_run(i, kItemsPerSignalCheck)) check_signals();
      PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
      if (!item) {
        if (PyErr_Occurred()) throw_pending_error();
        break;
      }
      if (is_plain_number(item.get())) {
        // Nothing can observe when a built-in number is released: no Python code
        // runs for it. Release it now instead of holding millions until the end.
        add(item.get());
      } else {
        add_held(std::move(item), add);
      }
    }
  }
}

// The items of a sequence converted with `convert_item` (PyObject* -> T,
// throwing PythonError), as read_sequence reads them.
// A length that overstated the items leaves unused room in a vector filled
// from it: gives it back, since a list of such rows would otherwise hold all of
// it until training ends.
template <typename Vector>
void shrink_if_overstated(Vector& v) {
  if (v.capacity() > 2 * v.size() + 16) v.shrink_to_fit();
}

template <typename T, typename ConvertItem>
std::vector<T> convert_sequence(PyObject* object, ConvertItem&& convert_item) {
  std::vector<T> result;
  read_sequence(
      object, [&](std::size_t n) { result.reserve(n); },
      [&](PyObject* item) { result.push_back(convert_item(item)); });
  shrink_if_overstated(result);
  return result;
}

}  // namespace kavro::binding
