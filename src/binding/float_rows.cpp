#include "binding/float_rows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "binding/numbers.h"
#include "common/worker_pool.h"

namespace kavro::binding {

namespace {

// Below this many values the row-by-row way is as fast, and the pool is not woken.
constexpr std::size_t kPooledValuesFrom = std::size_t{1} << 16;
// Rows per unit of work on the pool.
constexpr std::size_t kRowsPerUnit = 2048;

bool is_list_or_tuple(PyObject* object) noexcept {
  return PyList_CheckExact(object) || PyTuple_CheckExact(object);
}

// The row's values into `out` when it is a plain row of `width` exact floats.
// Reads the objects' memory only (no call into the interpreter): the pool's
// threads run it while the calling thread holds the lock.
bool read_row(PyObject* row, std::size_t width, float* out) noexcept {
  if (!is_list_or_tuple(row) || static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row)) != width) {
    return false;
  }
  PyObject* const* const items = PySequence_Fast_ITEMS(row);
  for (std::size_t i = 0; i < width; ++i) {
    if (!PyFloat_CheckExact(items[i])) return false;
  }
  for (std::size_t i = 0; i < width; ++i) out[i] = narrow_to_float(PyFloat_AS_DOUBLE(items[i]));
  return true;
}

}  // namespace

std::optional<RowMatrix> float_rows(PyObject* object) {
  if (!is_list_or_tuple(object)) return std::nullopt;
  const std::size_t n_rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object));
  if (n_rows == 0) return std::nullopt;
  PyObject* const* const rows = PySequence_Fast_ITEMS(object);
  if (!is_list_or_tuple(rows[0])) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(rows[0]));
  if (width == 0 || n_rows < kPooledValuesFrom / width) return std::nullopt;

  RowMatrix matrix = RowMatrix::of_width(width);
  float* const values = matrix.extend_rows(n_rows);
  std::atomic<bool> all_plain{true};
  const std::size_t n_units = (n_rows + kRowsPerUnit - 1) / kRowsPerUnit;
  for_each_unit(n_units, n_rows * width, [&](std::size_t unit) {
    const std::size_t end = std::min(n_rows, (unit + 1) * kRowsPerUnit);
    for (std::size_t r = unit * kRowsPerUnit; r < end; ++r) {
      if (!all_plain.load(std::memory_order_relaxed)) return;
      if (!read_row(rows[r], width, values + r * width)) {
        all_plain.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (!all_plain.load()) return std::nullopt;
  return matrix;
}

}  // namespace kavro::binding
