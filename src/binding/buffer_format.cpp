/*
 * Maps a buffer's format string to an item kind and byte size by looking its type code up in a
 * constant table. It keeps no state, and a refusal sends the readers in buffer_path.cpp back to
 * converting item by item.
 */
#include "binding/buffer_format.h"

#include <bit>
#include <cstring>

namespace kavro::binding {

namespace {

struct TypeCode {
  char code;
  ItemKind kind;
  Py_ssize_t native_size;    // the C type of the host
  Py_ssize_t standard_size;  // fixed by the format's definition; 0: native only
};

// Each code appears once, so the first match decides. With an 8-byte long, "l" gives 8 bytes but
// "<l" gives 4.
constexpr TypeCode kTypeCodes[] = {
    {'b', ItemKind::signed_integer, sizeof(signed char), 1},
    {'B', ItemKind::unsigned_integer, sizeof(unsigned char), 1},
    {'h', ItemKind::signed_integer, sizeof(short), 2},
    {'H', ItemKind::unsigned_integer, sizeof(unsigned short), 2},
    {'i', ItemKind::signed_integer, sizeof(int), 4},
    {'I', ItemKind::unsigned_integer, sizeof(unsigned int), 4},
    {'l', ItemKind::signed_integer, sizeof(long), 4},
    {'L', ItemKind::unsigned_integer, sizeof(unsigned long), 4},
    {'q', ItemKind::signed_integer, sizeof(long long), 8},
    {'Q', ItemKind::unsigned_integer, sizeof(unsigned long long), 8},
    {'n', ItemKind::signed_integer, sizeof(Py_ssize_t), 0},
    {'N', ItemKind::unsigned_integer, sizeof(size_t), 0},
    {'f', ItemKind::float32, sizeof(float), 4},
    {'d', ItemKind::float64, sizeof(double), 8},
};

// The readers choose float or double by kind alone, so these widths must hold.
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double precision");

}  // namespace

std::optional<ItemType> item_type(const char* format) noexcept {
  if (format == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(format);
  bool standard = false;
  char code = '\0';
  if (length == 1) {
    code = format[0];
  } else if (length == 2 && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
    standard = format[0] != '@';
    code = format[1];
  } else {
    // Refuses the empty string, a repeat count such as "2f" and big-endian ">f".
    return std::nullopt;
  }
  // '=' is the host's byte order; '<' matches it only on a little-endian host.
  if (format[0] == '<' && std::endian::native != std::endian::little) return std::nullopt;
  for (const TypeCode& type : kTypeCodes) {
    if (type.code != code) continue;
    const Py_ssize_t size = standard ? type.standard_size : type.native_size;
    // "n" and "@n" pass, but "=n" and "<n" stop here.
    if (size == 0) return std::nullopt;
    return ItemType{type.kind, size};
  }
  // Unlisted codes such as "?" end here, as does a lone "<".
  return std::nullopt;
}

}  // namespace kavro::binding
