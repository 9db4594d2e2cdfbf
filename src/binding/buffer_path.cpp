#include "binding/buffer_path.h"

#include <cstring>

#include "binding/captured_error.h"

namespace kavro::binding {

namespace {

enum class ElementType { float32, int32 };

// Whether a buffer format denotes 4-byte items of `type`. One character: a type
// code with native sizes. Two: a byte order ('@' native; '=' '<' standard,
// little-endian) and a type code. Anything else is refused, big-endian included.
bool format_accepted(const char* format, ElementType type) {
  if (format == nullptr) return false;  // no format means unsigned bytes
  const std::size_t length = std::strlen(format);
  bool native = true;
  char code = '\0';
  if (length == 1) {
    code = format[0];
  } else if (length == 2 && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
    native = format[0] == '@';
    code = format[1];
  } else {
    return false;
  }
  if (type == ElementType::float32) return code == 'f';
  return code == 'i' || (code == 'l' && !native);  // native long is 8 bytes here
}

// Owns one granted view and releases it exactly once, on every path.
class BufferView {
 public:
  bool acquire(PyObject* object) noexcept {
    // A type without the buffer interface would refuse the request with a
    // TypeError that nobody sees; asking the type first saves making it for
    // every row of a list of lists.
    if (!PyObject_CheckBuffer(object)) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) == -1) {
      CapturedError::fetch().discard();
      return false;
    }
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  Py_buffer& get() noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

template <typename T>
std::optional<std::vector<T>> buffer_items(PyObject* object, ElementType type) {
  BufferView view;
  if (!view.acquire(object)) return std::nullopt;
  const Py_buffer& v = view.get();
  // An exporter must report shape and strides when asked; one that does not is
  // not trusted with the strided copy.
  if (v.ndim != 1 || v.shape == nullptr || v.strides == nullptr || v.itemsize != 4 ||
      v.len < 0 || !format_accepted(v.format, type)) {
    return std::nullopt;
  }
  const std::size_t n_items = static_cast<std::size_t>(v.len / v.itemsize);
  std::vector<T> items(n_items);
  if (n_items != 0 &&
      PyBuffer_ToContiguous(items.data(), &view.get(),
                            static_cast<Py_ssize_t>(n_items * sizeof(T)), 'C') == -1) {
    CapturedError::fetch().discard();
    return std::nullopt;
  }
  return items;
}

}  // namespace

std::optional<std::vector<float>> float_buffer(PyObject* object) {
  return buffer_items<float>(object, ElementType::float32);
}

std::optional<std::vector<std::int32_t>> label_buffer(PyObject* object) {
  return buffer_items<std::int32_t>(object, ElementType::int32);
}

}  // namespace kavro::binding
