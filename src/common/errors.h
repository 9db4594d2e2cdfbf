#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavro {

// Every failure the learner reports is one of these; callers can catch the base.
class LearnerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Training data the learner cannot grow a tree from; the message says what is wrong.
class InvalidTrainingDataError : public LearnerError {
 public:
  using LearnerError::LearnerError;
};

// The walk reached an inner node that has no child on the side the row must take.
class MissingChildError : public LearnerError {
 public:
  enum class Side { left, right };
  explicit MissingChildError(Side side);
};

// The row has no value at a feature index that an inner node on its path tests.
class RowTooShortError : public LearnerError {
 public:
  RowTooShortError(std::optional<std::size_t> row_index, std::uint64_t feature,
                   std::size_t n_values);
  std::uint64_t feature() const noexcept { return feature_; }
  std::size_t n_values() const noexcept { return n_values_; }

 private:
  std::uint64_t feature_;
  std::size_t n_values_;
};

// Bytes that are not a model state this library can load; the message says what
// is wrong with them.
class InvalidStateError : public LearnerError {
 public:
  explicit InvalidStateError(const std::string& what);
};

}  // namespace kavro
