#pragma once

#include <Python.h>

#include <optional>

#include "common/row_matrix.h"

namespace kavro::binding {

// The rows of `x`, one matrix, read straight from its buffer when `x` is exactly a
// two-dimensional numpy.ndarray of 4- or 8-byte floats (native or little-endian
// byte order), or nullopt: the caller then takes `x` row by row. Never raises.
std::optional<RowMatrix> array_rows(PyObject* x);

}  // namespace kavro::binding
