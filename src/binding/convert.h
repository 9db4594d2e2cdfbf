#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "binding/py_ref.h"
#include "common/row_matrix.h"

namespace kavro::binding {

// Converted rows: one matrix while they share a length, else one vector each.
using ConvertedRows = std::variant<RowMatrix, std::vector<std::vector<float>>>;

// `x` of fit and predict: a sequence of rows (or a 2-D numpy array of floats);
// each row a buffer of 4- or 8-byte floats or a sequence of numbers. Throws
// PythonError.
ConvertedRows convert_rows(PyObject* object);

// `y` of fit: a buffer of integers or a sequence of integers.
std::vector<std::int32_t> convert_labels(PyObject* object);

// A new list of int, one per label.
PyRef labels_to_list(const std::vector<std::int32_t>& labels);

// A new reference to None.
PyRef none_result() noexcept;

}  // namespace kavro::binding
