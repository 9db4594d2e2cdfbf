#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <limits>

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
// Inline: it runs once per value of every row converted.
inline float narrow_to_float(double value) noexcept {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (std::fabs(value) <= kFloatMax || std::isnan(value)) return static_cast<float>(value);
  // Beyond the largest float: values less than half an ulp (2^103) above it
  // round down to it; from the halfway point on (ties go to even, and FLT_MAX is
  // odd) they round to infinity.
  constexpr double kHalfwayToInfinity = kFloatMax + 0x1p103;
  const float magnitude = std::fabs(value) < kHalfwayToInfinity
                              ? std::numeric_limits<float>::max()
                              : std::numeric_limits<float>::infinity();
  return std::signbit(value) ? -magnitude : magnitude;
}

}  // namespace kavro::binding
