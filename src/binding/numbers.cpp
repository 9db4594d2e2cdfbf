/*
 * Converts Python numbers to fixed-width C++ values through the C API. Where a return value could
 * also mean failure, the interpreter's error state decides, and failures leave as exceptions.
 */
#include "binding/numbers.h"

#include <limits>

#include "binding/captured_error.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace kavro::binding {

namespace {

std::uint64_t unsigned_from_long(PyObject* long_object) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(long_object);
  // 2^64 - 1 is both a legal value and the error return, so only a pending error tells the two
  // apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending_error();
  return value;
}

// Python 2's short int only: Python 3 has none (compat::is_short_int).
std::uint64_t unsigned_from_int(PyObject* int_object) {
  const long value = compat::short_int_value(int_object);
  if (value < 0) throw_error_of_type(PyExc_OverflowError);
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t convert_depth(PyObject* object) {
  if (PyLong_Check(object)) return unsigned_from_long(object);
  if (compat::is_short_int(object)) return unsigned_from_int(object);
  // Truncation comes before the sign check: -0.5 becomes 0 and passes, -1.5 becomes -1 and
  // unsigned_from_long refuses it.
  const PyRef as_long = PyRef::steal(PyNumber_Long(object));
  if (!as_long) throw_pending_error();
  return unsigned_from_long(as_long.get());
}

float convert_feature(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw_pending_error();
  return narrow_to_float(value);
}

std::int32_t convert_label(PyObject* object) {
  const long value = compat::integer_as_long(object);
  if (value == -1 && PyErr_Occurred()) throw_pending_error();
  // Where long has 64 bits, 2147483648 gets this far and must be refused, or the cast would change
  // its value.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw_error_of_type(PyExc_OverflowError);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace kavro::binding
