#pragma once

#include <Python.h>

#include <optional>

namespace kavro::binding {

// What a buffer item holds, as far as the fast paths read items directly.
enum class ItemKind { float32, float64, signed_integer, unsigned_integer };

struct ItemType {
  ItemKind kind;
  Py_ssize_t size;  // bytes per item
};

// The numeric item type that a buffer format denotes in native or little-endian
// byte order, or nullopt. One character is a type code with native sizes; two
// are a byte order ('@' native; '=' or '<' standard sizes, little-endian) and a
// type code. Big-endian, bool, char, half and long double, and every longer
// format, are refused. A view without a format (unsigned bytes) is refused too.
std::optional<ItemType> item_type(const char* format) noexcept;

}  // namespace kavro::binding
