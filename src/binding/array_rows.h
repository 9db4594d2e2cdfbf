#pragma once

#include <Python.h>

#include <optional>
#include <vector>

namespace kavro::binding {

// The rows of `x` read straight from its buffer when `x` is exactly a
// two-dimensional numpy.ndarray of 4- or 8-byte floats (native or little-endian
// byte order), or nullopt: the caller then takes `x` row by row. Never raises.
std::optional<std::vector<std::vector<float>>> array_rows(PyObject* x);

}  // namespace kavro::binding
