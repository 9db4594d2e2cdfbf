#include "binding/convert.h"

#include <algorithm>
#include <optional>

#include "binding/array_rows.h"
#include "binding/buffer_path.h"
#include "binding/captured_error.h"
#include "binding/numbers.h"
#include "binding/py_compat.h"
#include "binding/sequence_path.h"

namespace kavro::binding {

namespace {

// The values of one row into `row`, whose earlier contents go.
void convert_row(PyObject* object, std::vector<float>& row) {
  if (float_buffer(object, row)) return;
  row.clear();
  read_sequence(
      object, [&](std::size_t n) { row.reserve(n); },
      [&](PyObject* item) { row.push_back(convert_feature(item)); });
}

// Gathers rows in one matrix while they share the first row's length; from the
// first row of another length on, every row is a vector of its own.
class RowsBuilder {
 public:
  void reserve(std::size_t n_rows) { reserved_ = n_rows; }

  // Appends `object` when it is a list or tuple of exactly n_columns() exact
  // floats and the rows are still one matrix: each value goes straight into
  // the matrix, as convert_feature would give it. False, with nothing added,
  // for anything else, which then goes the general way.
  bool add_floats(PyObject* object) {
    if (ragged_ || !matrix_ || !(PyList_CheckExact(object) || PyTuple_CheckExact(object))) {
      return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
    if (static_cast<std::size_t>(n) != matrix_->n_columns()) return false;
    PyObject* const* const items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!PyFloat_CheckExact(items[i])) return false;
    }
    // Nothing below runs Python code: the items stay as they were checked.
    float* const out = matrix_->append_row();
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = narrow_to_float(PyFloat_AS_DOUBLE(items[i]));
    return true;
  }

  void add(const std::vector<float>& row) {
    if (!ragged_) {
      if (!matrix_) {
        matrix_ = RowMatrix::of_width(row.size());
        matrix_->reserve_rows(reserved_);
      }
      if (row.size() == matrix_->n_columns()) {
        std::copy(row.begin(), row.end(), matrix_->append_row());
        return;
      }
      std::vector<std::vector<float>> rows = matrix_->to_rows(matrix_->n_rows());
      rows.reserve(std::max(reserved_, rows.size() + 1));
      matrix_.reset();
      ragged_ = std::move(rows);
    }
    ragged_->push_back(row);
  }

  ConvertedRows finish() {
    if (ragged_) {
      shrink_if_overstated(*ragged_);
      return std::move(*ragged_);
    }
    return matrix_ ? std::move(*matrix_) : RowMatrix();
  }

 private:
  std::size_t reserved_ = 0;
  std::optional<RowMatrix> matrix_;
  std::optional<std::vector<std::vector<float>>> ragged_;
};

}  // namespace

// A 2-D numpy array of floats is read as one buffer, which gives the rows that
// taking it row by row gives (array_rows.cpp says why); any other `x` is taken
// row by row, each row converted into one reused vector before it is stored.
ConvertedRows convert_rows(PyObject* object) {
  if (std::optional<RowMatrix> rows = array_rows(object)) return std::move(*rows);
  RowsBuilder rows;
  std::vector<float> row;
  read_sequence(
      object, [&](std::size_t n) { rows.reserve(n); },
      [&](PyObject* item) {
        // A plain row need not wait for the call's end to be released (the
        // fast path took only such rows).
        if (rows.add_floats(item)) return true;
        convert_row(item, row);
        rows.add(row);
        return is_plain_row(item);
      });
  return rows.finish();
}

std::vector<std::int32_t> convert_labels(PyObject* object) {
  if (std::optional<std::vector<std::int32_t>> items = label_buffer(object)) {
    return std::move(*items);
  }
  return convert_sequence<std::int32_t>(object, convert_label);
}

PyRef labels_to_list(const std::vector<std::int32_t>& labels) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) throw_pending_error();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    PyObject* item = compat::new_int(labels[i]);
    if (item == nullptr) throw_pending_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // takes the reference
  }
  return list;
}

PyRef none_result() noexcept { return PyRef::borrow(Py_None); }

}  // namespace kavro::binding
