// Why reading a 2-D array as one buffer yields the very rows that iterating it
// yields.
//
// Iterating an object of the exact type numpy.ndarray with two dimensions gives
// x[0], x[1], ..., x[shape[0] - 1]: for each i a one-dimensional view of the
// same dtype, shape[1] items long, whose item j sits at byte offset
// i * strides[0] + j * strides[1] from the array's first item. numpy exports
// that view as a one-dimensional buffer of the array's format with stride
// strides[1], so each row would be read by float_buffer: 4-byte floats bit for
// bit, 8-byte floats rounded by narrow_to_float. Here the same items at the same
// offsets go through the same reads (read_features), with no view object per row.
// It holds for every layout: C or Fortran order, slices, negative or zero
// strides, read-only arrays; with no rows both give no rows, and with no
// columns both give shape[0] empty rows.
//
// Where that argument does not hold, nothing is read here and x goes row by row:
// - a subclass (np.matrix iterates as 2-D rows; any subclass may override
//   __iter__ or __getitem__), hence the exact type;
// - another number of dimensions, another format (other byte orders, half and
//   long double, integers, objects, records), a view with indirection;
// - a process where numpy's module is not the one that made the type.
// numpy is not linked: its ndarray type is recognised by name first, then by
// identity with the `ndarray` attribute of the module sys.modules holds as
// "numpy". Neither lookup runs Python code or leaves an exception.
#include "binding/array_rows.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "binding/allow_threads.h"
#include "binding/buffer_format.h"
#include "binding/buffer_path.h"
#include "binding/buffer_view.h"
#include "binding/captured_error.h"
#include "binding/sequence_path.h"
#include "binding/signal_check.h"
#include "common/interruption.h"

namespace kavro::binding {

namespace {

// A dictionary lookup by a C string; a key that cannot be made (memory
// exhausted) counts as absent and leaves no exception behind.
PyObject* borrowed_item(PyObject* dictionary, const char* key) noexcept {
  PyObject* const item = PyDict_GetItemString(dictionary, key);
  if (item == nullptr && PyErr_Occurred()) CapturedError::fetch().discard();
  return item;
}

// Values of an array below which it is copied with the lock held: a copy of
// fewer takes a few tens of microseconds at most.
constexpr std::size_t kValuesPerLockedRead = std::size_t{1} << 16;

bool is_exact_ndarray(PyObject* object) noexcept {
  PyTypeObject* const type = Py_TYPE(object);
  if (type->tp_name == nullptr || std::string_view(type->tp_name) != "numpy.ndarray") {
    return false;
  }
  PyObject* const modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr || !PyDict_Check(modules)) return false;
  PyObject* const numpy = borrowed_item(modules, "numpy");
  if (numpy == nullptr || !PyModule_Check(numpy)) return false;
  PyObject* const attributes = PyModule_GetDict(numpy);  // borrowed
  return attributes != nullptr && PyDict_Check(attributes) &&
         borrowed_item(attributes, "ndarray") == reinterpret_cast<PyObject*>(type);
}

// The kind of float that `x`'s items are when `x` is exactly a numpy.ndarray
// whose buffer, taken into `view`, is two-dimensional, strided, without
// suboffsets and of 4- or 8-byte floats; nullopt otherwise. Never raises.
std::optional<ItemKind> float_matrix(PyObject* x, BufferView& view) {
  if (!is_exact_ndarray(x)) return std::nullopt;
  if (!view.acquire(x)) return std::nullopt;
  const Py_buffer& v = view.get();
  if (v.ndim != 2 || v.shape == nullptr || v.strides == nullptr || v.suboffsets != nullptr) {
    return std::nullopt;
  }
  const std::optional<ItemType> item = item_type(v.format);
  if (!item || item->size != v.itemsize ||
      (item->kind != ItemKind::float32 && item->kind != ItemKind::float64)) {
    return std::nullopt;
  }
  // Read without the lock (in place for the whole call, or copied): no
  // resize, refcheck=False included, may move the memory meanwhile.
  view.pin(x);
  return item->kind;
}

}  // namespace

std::optional<RowMatrix> array_rows(PyObject* x) {
  BufferView view;
  const std::optional<ItemKind> kind = float_matrix(x, view);
  if (!kind) return std::nullopt;
  const Py_buffer& v = view.get();
  const Py_ssize_t n_rows = v.shape[0];
  const Py_ssize_t n_columns = v.shape[1];
  if (n_rows < 0 || n_columns < 0) return std::nullopt;

  RowMatrix rows = RowMatrix::of_width(static_cast<std::size_t>(n_columns));
  // The shape alone vouches for no memory: a broadcast array (stride 0) of
  // 2**59 rows takes a few bytes. Reserve as the sequence path does, and let
  // the rows that really come in grow the rest.
  rows.reserve_rows(std::min(static_cast<std::size_t>(n_rows), kMaxReservation));
  const char* const first = static_cast<const char*>(v.buf);
  const bool float64 = *kind == ItemKind::float64;
  if (static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_columns) <
      kValuesPerLockedRead) {
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
      // Ctrl-C stops a long read as it stops the sequence path. The view is
      // held (and pinned) meanwhile, so a handler cannot resize the array.
      if (closes_run(static_cast<std::size_t>(i), kItemsPerSignalCheck)) check_signals();
      read_features(first + i * v.strides[0], v.strides[1], n_columns, float64, rows.append_row());
    }
    return rows;
  }
  // Copying touches no Python object: other threads run meanwhile, and the
  // main thread takes the lock back every few milliseconds to run signal
  // handlers. The view is held and pinned all along, so neither a handler
  // nor another thread can resize the array; another thread may write
  // its values meanwhile, and the rows then hold some mix of old and new
  // values, each read once.
  const InterruptScope checks(signal_interrupt_check());
  const AllowThreads unlocked;
  for (Py_ssize_t i = 0; i < n_rows; ++i) {
    read_features(first + i * v.strides[0], v.strides[1], n_columns, float64, rows.append_row());
    interruption_point(static_cast<std::size_t>(n_columns) + 1);
  }
  return rows;
}

std::optional<RowMatrix> array_rows_in_place(PyObject* x, BufferView& view) {
  BufferView taken;
  if (float_matrix(x, taken) != ItemKind::float32) return std::nullopt;
  const Py_buffer& v = taken.get();
  const Py_ssize_t n_rows = v.shape[0];
  const Py_ssize_t n_columns = v.shape[1];
  constexpr Py_ssize_t kItem = sizeof(float);
  // Items of a row side by side, rows a whole number of items apart (0 for a
  // broadcast array, whose rows share their memory) and every item aligned.
  // Rows a negative stride apart (x[::-1]) are copied instead: a borrowed
  // matrix steps forward from its first row, and reaching earlier memory by
  // an unsigned stride would be pointer arithmetic that wraps, undefined even
  // where it happens to land on the right row.
  if (n_rows < 0 || n_columns < 0 || (n_columns > 1 && v.strides[1] != kItem) ||
      v.strides[0] < 0 || v.strides[0] % kItem != 0 ||
      reinterpret_cast<std::uintptr_t>(v.buf) % alignof(float) != 0) {
    return std::nullopt;
  }
  RowMatrix rows = RowMatrix::borrowed(
      static_cast<const float*>(v.buf), static_cast<std::size_t>(n_rows),
      static_cast<std::size_t>(n_columns), static_cast<std::size_t>(v.strides[0] / kItem));
  view.swap(taken);  // the buffer stays exported, with the same memory, until `view` goes
  return rows;
}

}  // namespace kavro::binding
