#include "binding/convert.h"

#include <optional>

#include "binding/array_rows.h"
#include "binding/buffer_path.h"
#include "binding/captured_error.h"
#include "binding/numbers.h"
#include "binding/py_compat.h"
#include "binding/sequence_path.h"

namespace kavro::binding {

namespace {

std::vector<float> convert_row(PyObject* object) {
  if (std::optional<std::vector<float>> items = float_buffer(object)) return std::move(*items);
  return convert_sequence<float>(object, convert_feature);
}

}  // namespace

// A 2-D numpy array of floats is read as one buffer, which gives the rows that
// taking it row by row gives (array_rows.cpp says why); any other `x` is taken
// row by row.
std::vector<std::vector<float>> convert_rows(PyObject* object) {
  if (std::optional<std::vector<std::vector<float>>> rows = array_rows(object)) {
    return std::move(*rows);
  }
  return convert_sequence<std::vector<float>>(object, convert_row);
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
