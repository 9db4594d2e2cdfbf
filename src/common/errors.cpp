#include "common/errors.h"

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

}  // namespace kavro
