#pragma once

#include <Python.h>

#include <optional>

#include "common/row_matrix.h"

namespace kavro::binding {

// `object` as one matrix when it is an exact list or tuple of many rows, each
// an exact list or tuple of exact floats, all as long as the first: the rows
// are read on the worker pool, straight into the matrix. Nullopt, with nothing
// kept, for anything else (a single row not like that included), which then
// takes the row-by-row way. The calling thread must hold the interpreter's
// lock; it keeps it and runs no Python code until the rows are read, so that
// no other thread can change or free them meanwhile. Throws std::bad_alloc.
std::optional<RowMatrix> float_rows(PyObject* object);

}  // namespace kavro::binding
