#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::binding {

// The fast path for one-dimensional buffers of 4-byte items: the item bit
// patterns, copied in index order (strides followed), or nullopt when `object`
// exports no usable buffer. It never raises; the caller then reads `object` as a
// sequence. Accepted formats: "f" "@f" "=f" "<f" for floats; "i" "@i" "=i" "<i"
// "=l" "<l" for labels (native "l" is 8 bytes; big-endian is read element-wise).
std::optional<std::vector<float>> float_buffer(PyObject* object);
std::optional<std::vector<std::int32_t>> label_buffer(PyObject* object);

}  // namespace kavro::binding
