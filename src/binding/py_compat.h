#pragma once

// What differs between the C APIs of CPython 2.7 and CPython 3 (3.8 and later),
// and nothing else. The rest of the binding is written once against these names.
//
// Two kinds of difference live here:
//  - names that moved: the text type (`str` is bytes in 2, text in 3) and the
//    one integer type of Python 3;
//  - the few rules where Python 3 has no equivalent of a Python 2 one, each
//    chosen to be the Python 3 rule closest to the Python 2 behaviour.
// Module initialisation, the one piece written twice, is in src/lib/module.cpp.

#include <Python.h>

#include "binding/py_ref.h"

#if PY_MAJOR_VERSION >= 3
#define KAVRO_PYTHON3 1
#else
#define KAVRO_PYTHON3 0
#endif

namespace kavro::binding::compat {

// A new `str` (the interpreter's native text type) from UTF-8 / ASCII bytes.
inline PyObject* new_str(const char* text, Py_ssize_t length) {
#if KAVRO_PYTHON3
  return PyUnicode_FromStringAndSize(text, length);
#else
  return PyString_FromStringAndSize(text, length);
#endif
}

// A new `int`, as predict() returns its labels.
inline PyObject* new_int(long value) {
#if KAVRO_PYTHON3
  return PyLong_FromLong(value);
#else
  return PyInt_FromLong(value);
#endif
}

// Python 2's fixed-size `int` (bool and subclasses included). Python 3 has one
// integer type, which follows the rules of Python 2's `long`: no object is a
// short int there.
inline bool is_short_int(PyObject* object) noexcept {
#if KAVRO_PYTHON3
  static_cast<void>(object);
  return false;
#else
  return PyInt_Check(object);
#endif
}

inline bool is_exact_short_int(PyObject* object) noexcept {
#if KAVRO_PYTHON3
  static_cast<void>(object);
  return false;
#else
  return PyInt_CheckExact(object);
#endif
}

// The C long a short int holds; only for objects that is_short_int accepts.
inline long short_int_value(PyObject* object) noexcept {
#if KAVRO_PYTHON3
  static_cast<void>(object);
  return 0;
#else
  return PyInt_AS_LONG(object);
#endif
}

// An integer-like number as a C long, as a label is read: an int (bool
// included), or a number converted through its own int(): __int__ (a float is
// truncated toward zero) and, in Python 3, __index__. Text is never parsed.
// Returns -1 with an exception set on failure.
//
// Python 2's PyLong_AsLong does exactly this through nb_int. Python 3's reads
// __index__ only (3.10 on), so a float label would be refused; the Python 3
// rule below keeps the Python 2 behaviour for floats and __int__, and adds
// __index__, which Python 3 numbers (numpy's integers among them) rely on.
inline long integer_as_long(PyObject* object) {
#if KAVRO_PYTHON3
  if (PyLong_Check(object)) return PyLong_AsLong(object);
  const PyNumberMethods* const number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || (number->nb_int == nullptr && number->nb_index == nullptr)) {
    // Raises the TypeError that PyLong_AsLong raises here from 3.10 on
    // ("'str' object cannot be interpreted as an integer"); 3.8 and 3.9 would
    // word it as "an integer is required (got type str)".
    const PyRef index = PyRef::steal(PyNumber_Index(object));
    return index ? PyLong_AsLong(index.get()) : -1;
  }
  // PyNumber_Long calls nb_int, else nb_index; without either it would parse
  // text and buffers, which never reach it here.
  const PyRef as_long = PyRef::steal(PyNumber_Long(object));
  if (!as_long) return -1;
  return PyLong_AsLong(as_long.get());
#else
  return PyLong_AsLong(object);
#endif
}

// Type flags of a static class that is neither a base type nor collected.
// Python 2 must be told that binary operators may meet other types
// (CHECKTYPES); Python 3 always assumes it and has no such flag.
#if KAVRO_PYTHON3
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
#else
inline constexpr long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_CHECKTYPES;
#endif

// The reference count of a static object before the interpreter has seen it
// (Py_REFCNT is no longer assignable from Python 3.10 on).
inline void set_refcount(PyObject* object, Py_ssize_t count) noexcept {
#if KAVRO_PYTHON3 && PY_VERSION_HEX >= 0x030900A4
  Py_SET_REFCNT(object, count);
#else
  Py_REFCNT(object) = count;
#endif
}

// Lets go of the traceback that raising `value` attached to it, for an
// exception the binding drops unraised. From 3.12 on the interpreter keeps the
// traceback on the exception object itself (before, it came apart from the
// object and went with the dropped error); its frames keep their variables,
// and the calling frames theirs (a call's arguments), alive for as long as the
// exception lives, which may be long: an object may raise one saved instance.
inline void forget_traceback(PyObject* value) noexcept {
#if KAVRO_PYTHON3 && PY_VERSION_HEX >= 0x030C0000
  if (value != nullptr && PyExceptionInstance_Check(value)) {
    PyException_SetTraceback(value, Py_None);  // cannot fail for None
  }
#else
  static_cast<void>(value);
#endif
}

}  // namespace kavro::binding::compat
