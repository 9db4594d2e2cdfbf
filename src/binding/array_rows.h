#pragma once

#include <Python.h>

#include <optional>

#include "binding/buffer_view.h"
#include "common/row_matrix.h"

namespace kavro::binding {

// The rows of `x`, one matrix, read straight from its buffer when `x` is exactly a
// two-dimensional numpy.ndarray of 4- or 8-byte floats (native or little-endian
// byte order), or nullopt: the caller then takes `x` row by row. Never raises.
std::optional<RowMatrix> array_rows(PyObject* x);

// The rows of `x` where they are, nothing copied, when `x` is exactly a
// two-dimensional numpy.ndarray of 4-byte floats (native byte order) whose
// rows each lie in one run of memory, aligned: a borrowed matrix, valid as
// long as `view` holds the buffer, which it takes. The same values as
// array_rows, bit for bit. Otherwise nullopt, `view` left empty. Never raises.
std::optional<RowMatrix> array_rows_in_place(PyObject* x, BufferView& view);

}  // namespace kavro::binding
