#include "binding/buffer_path.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "binding/buffer_format.h"
#include "binding/buffer_view.h"
#include "binding/captured_error.h"
#include "binding/numbers.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace kavro::binding {

namespace {

// The formats that every exporter's buffer is copied in, bit for bit: 4-byte
// floats for rows and 4-byte signed integers for labels ("i", "=l", "<l"; native
// "l" is 8 bytes here and is read with the other integers).
bool is_float32(const ItemType& type) { return type.kind == ItemKind::float32; }
bool is_int32(const ItemType& type) {
  return type.kind == ItemKind::signed_integer && type.size == 4;
}

// Python 2's str, buffer and memoryview export bytes but yield one-character
// strings as their items, which no element conversion accepts: only the
// 4-byte formats above are read from their buffers, as they always were.
bool items_are_byte_strings(PyObject* object) noexcept {
#if KAVRO_PYTHON3
  static_cast<void>(object);
  return false;
#else
  return PyString_Check(object) || PyBuffer_Check(object) || PyMemoryView_Check(object);
#endif
}

// A one-dimensional view with shape and strides, its item type, and whether
// its items are laid out plainly (no indirection) for a direct read.
struct LineView {
  BufferView view;
  ItemType type{};
  bool direct = false;

  bool acquire(PyObject* object) {
    if (!view.acquire(object)) return false;
    const Py_buffer& v = view.get();
    // An exporter must report shape and strides when asked; one that does not
    // is not trusted with the strided copy.
    if (v.ndim != 1 || v.shape == nullptr || v.strides == nullptr || v.len < 0) return false;
    const std::optional<ItemType> item = item_type(v.format);
    if (!item || item->size != v.itemsize) return false;
    type = *item;
    direct = v.suboffsets == nullptr && v.shape[0] >= 0 && v.len == v.shape[0] * v.itemsize &&
             !items_are_byte_strings(object);
    return true;
  }
};

// The items in index order through PyBuffer_ToContiguous, their bits unchanged.
template <typename T>
std::optional<std::vector<T>> contiguous_copy(Py_buffer& v) {
  const std::size_t n_items = static_cast<std::size_t>(v.len / v.itemsize);
  std::vector<T> items(n_items);
  if (n_items != 0 &&
      PyBuffer_ToContiguous(items.data(), &v, static_cast<Py_ssize_t>(n_items * sizeof(T)),
                            'C') == -1) {
    CapturedError::fetch().discard();
    return std::nullopt;
  }
  return items;
}

// An item outside the label range goes through the element conversion as the
// Python int it stands for, so that it fails exactly as that number would:
// OverflowError without a message within a C long, the interpreter's own
// OverflowError beyond it.
template <typename Integer>
std::int32_t label_beyond_range(Integer value) {
  const PyRef number = PyRef::steal(std::is_signed_v<Integer>
                                        ? PyLong_FromLongLong(static_cast<long long>(value))
                                        : PyLong_FromUnsignedLongLong(value));
  if (!number) throw_pending_error();
  return convert_label(number.get());
}

template <typename Integer>
std::vector<std::int32_t> read_labels(const Py_buffer& v) {
  using Limits = std::numeric_limits<std::int32_t>;
  const char* const first = static_cast<const char*>(v.buf);
  const Py_ssize_t stride = v.strides[0];
  std::vector<std::int32_t> labels(static_cast<std::size_t>(v.shape[0]));
  for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
    const Integer value = load_item<Integer>(first + i * stride);
    const bool in_range =
        std::is_signed_v<Integer>
            ? static_cast<long long>(value) >= Limits::min() &&
                  static_cast<long long>(value) <= Limits::max()
            : static_cast<unsigned long long>(value) <= static_cast<unsigned long long>(Limits::max());
    labels[static_cast<std::size_t>(i)] =
        in_range ? static_cast<std::int32_t>(value) : label_beyond_range(value);
  }
  return labels;
}

template <typename Signed, typename Unsigned>
std::vector<std::int32_t> read_labels_of(const Py_buffer& v, ItemKind kind) {
  return kind == ItemKind::signed_integer ? read_labels<Signed>(v) : read_labels<Unsigned>(v);
}

}  // namespace

void read_features(const char* first, Py_ssize_t stride, Py_ssize_t n_items, bool float64,
                   float* out) noexcept {
  if (n_items <= 0) return;  // `out` may then be null, which memcpy must not get
  if (!float64) {
    if (stride == static_cast<Py_ssize_t>(sizeof(float))) {
      std::memcpy(out, first, static_cast<std::size_t>(n_items) * sizeof(float));
    } else {
      for (Py_ssize_t i = 0; i < n_items; ++i) out[i] = load_item<float>(first + i * stride);
    }
    return;
  }
  for (Py_ssize_t i = 0; i < n_items; ++i) {
    out[i] = narrow_to_float(load_item<double>(first + i * stride));
  }
}

bool float_buffer(PyObject* object, std::vector<float>& row) {
  LineView line;
  if (!line.acquire(object)) return false;
  Py_buffer& v = line.view.get();
  if (is_float32(line.type)) {
    const std::size_t n_items = static_cast<std::size_t>(v.len / v.itemsize);
    row.resize(n_items);
    if (n_items != 0 &&
        PyBuffer_ToContiguous(row.data(), &v, static_cast<Py_ssize_t>(n_items * sizeof(float)),
                              'C') == -1) {
      CapturedError::fetch().discard();
      return false;
    }
    return true;
  }
  if (line.type.kind != ItemKind::float64 || !line.direct) return false;
  row.resize(static_cast<std::size_t>(v.shape[0]));
  read_features(static_cast<const char*>(v.buf), v.strides[0], v.shape[0], true, row.data());
  return true;
}

std::optional<std::vector<std::int32_t>> label_buffer(PyObject* object) {
  LineView line;
  if (!line.acquire(object)) return std::nullopt;
  Py_buffer& v = line.view.get();
  if (is_int32(line.type)) return contiguous_copy<std::int32_t>(v);
  if (!line.direct) return std::nullopt;
  switch (line.type.kind) {
    case ItemKind::float32:
    case ItemKind::float64:
      return std::nullopt;  // float labels are truncated or refused item by item
    case ItemKind::signed_integer:
    case ItemKind::unsigned_integer:
      break;
  }
  switch (line.type.size) {
    case 1: return read_labels_of<std::int8_t, std::uint8_t>(v, line.type.kind);
    case 2: return read_labels_of<std::int16_t, std::uint16_t>(v, line.type.kind);
    case 4: return read_labels_of<std::int32_t, std::uint32_t>(v, line.type.kind);
    case 8: return read_labels_of<std::int64_t, std::uint64_t>(v, line.type.kind);
    default: return std::nullopt;
  }
}

}  // namespace kavro::binding
