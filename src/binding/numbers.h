#pragma once

#include <Python.h>

#include <cstdint>

namespace kavro::binding {

// Each conversion returns the value or throws PythonError.

// max_depth: a long (0 to 2^64 - 1), an int (not negative; bool included), or
// anything `long(o)` accepts, truncated toward zero before the sign is checked.
std::uint64_t convert_depth(PyObject* object);

// One feature value: float(o), rounded to the nearest single-precision value
// (ties to even); magnitudes beyond the float range become infinities.
float convert_feature(PyObject* object);

// One label: an integer within the signed 32-bit range.
std::int32_t convert_label(PyObject* object);

// A double rounded to single precision, with overflow to infinity as IEEE
// arithmetic gives it (a plain cast is undefined outside the float range).
float narrow_to_float(double value) noexcept;

}  // namespace kavro::binding
