#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::binding {

// The fast paths for one-dimensional buffers (strides followed), or nullopt
// (false) when `object` exports no usable buffer: the caller then reads `object` as a
// sequence. A buffer item stands for the number that the exporter's own item
// (a numpy scalar, say) would be, and gives exactly what the element
// conversion gives for that number.
//
// Rows: 4-byte floats ("f" "@f" "=f" "<f") are copied bit for bit; 8-byte
// floats ("d" "@d" "=d" "<d") are rounded to single precision as
// convert_feature rounds, into `row` (its contents unspecified when false is
// returned). Never raises.
bool float_buffer(PyObject* object, std::vector<float>& row);

// Labels: signed and unsigned integers of every size, native or little-endian
// ("i" "<q" "l" "H" "B" ...; native "l" is 8 bytes, standard "<l" 4). An item
// outside the 32-bit range raises what convert_label raises for that number;
// the first such item, in index order, decides.
std::optional<std::vector<std::int32_t>> label_buffer(PyObject* object);

// Reads `n_items` features spaced `stride` bytes apart from `first` into `out`:
// float32 items bit for bit, float64 items rounded as convert_feature rounds.
void read_features(const char* first, Py_ssize_t stride, Py_ssize_t n_items, bool float64,
                   float* out) noexcept;

}  // namespace kavro::binding
