/*
 * Builds the texts of the learner's exceptions. Most are assembled as std::string, but the
 * out-of-memory error formats into fixed arrays with snprintf, because allocating could fail again
 * at that moment.
 */
#include "common/errors.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kavro {

InvalidStateError::InvalidStateError(const std::string& what)
    : LearnerError("Invalid model state: " + what) {}

MissingChildError::MissingChildError(Side side)
    : LearnerError(side == Side::left ? "Expected a left child node!"
                                      : "Expected a right child node!") {}

namespace {
std::string row_too_short_message(std::optional<std::size_t> row_index, std::uint64_t feature,
                                  std::size_t n_values) {
  // Without an index the text opens with "The row"; index 3, one value and feature 4 give "Row 3
  // has 1 value, but its path through the tree tests feature 4".
  std::string message = row_index ? "Row " + std::to_string(*row_index) : std::string("The row");
  message += " has " + std::to_string(n_values) + (n_values == 1 ? " value" : " values") +
             ", but its path through the tree tests feature " + std::to_string(feature);
  return message;
}
}  // namespace

RowTooShortError::RowTooShortError(std::optional<std::size_t> row_index, std::uint64_t feature,
                                   std::size_t n_values)
    : LearnerError(row_too_short_message(row_index, feature, n_values)),
      feature_(feature),
      n_values_(n_values) {}

namespace {
// `bytes` in the largest binary unit that leaves at least 1, to three
// significant figures, as numpy words its own failures: "512 bytes",
// "38.1 MiB", "1.53 GiB".
void format_size(double bytes, char* out, std::size_t size) noexcept {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    std::snprintf(out, size, "%.0f bytes", bytes);
    return;
  }
  int unit = -1;
  // Sizes below 1024 have returned already, so unit reaches at least 0; the limit of 5 keeps it
  // inside kUnits, and larger sizes stay in EiB.
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  // The limits sit where rounding would add a digit: 9.995 and up prints as "10.0", not "10.00",
  // and 99.95 and up as "100", not "100.0".
  const char* const format = bytes >= 99.95 ? "%.0f %s" : bytes >= 9.995 ? "%.1f %s" : "%.2f %s";
  std::snprintf(out, size, format, bytes, kUnits[unit]);
}
}  // namespace

OutOfMemoryError::OutOfMemoryError(double bytes) noexcept {
  char size[32];
  format_size(bytes, size, sizeof size);
  std::snprintf(message_, sizeof message_, "Unable to allocate %s", size);
}

OutOfMemoryError::OutOfMemoryError(const OutOfMemoryError& cause, const char* purpose) noexcept
    : OutOfMemoryError(cause) {
  // The copy brought the flag along with the message, so when with_memory_purpose calls nest, the
  // innermost phrase stays and outer ones are dropped.
  if (has_purpose_) return;
  append(" ");
  append(purpose);
  has_purpose_ = true;
}

OutOfMemoryError OutOfMemoryError::of_unknown_size(const char* purpose) noexcept {
  OutOfMemoryError error;
  error.append("Unable to allocate memory ");
  error.append(purpose);
  error.has_purpose_ = true;
  return error;
}

void OutOfMemoryError::append(const char* text) noexcept {
  // Writing starts at the old terminator and is bounded by the room left, so a long purpose is cut
  // short and the message stays terminated.
  const std::size_t used = std::strlen(message_);
  std::snprintf(message_ + used, sizeof message_ - used, "%s", text);
}

}  // namespace kavro
