#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// Memory the learner could not have, saying how much and, once a caller has
// added it, for what: "Unable to allocate 38.1 MiB for a fit of 500000 rows
// and 20 features". A std::bad_alloc, so that everything that handles running
// out of memory handles it too. The message lives in the object itself: making
// it must not need the memory that just ran out.
class OutOfMemoryError : public std::bad_alloc {
 public:
  // A request for `bytes` that failed (a double: a request may exceed what a
  // size_t holds).
  explicit OutOfMemoryError(double bytes) noexcept;
  // `cause` with what the memory was for appended, a phrase such as "for a fit
  // of 500000 rows and 20 features"; `cause` itself when it says that already
  // (the innermost call that ran out knows best).
  OutOfMemoryError(const OutOfMemoryError& cause, const char* purpose) noexcept;
  // A failure of unknown size (a plain std::bad_alloc) during `purpose`.
  static OutOfMemoryError of_unknown_size(const char* purpose) noexcept;

  const char* what() const noexcept override { return message_; }

 private:
  OutOfMemoryError() noexcept = default;
  void append(const char* text) noexcept;

  char message_[160] = {};
  bool has_purpose_ = false;
};

// Calls `work`; memory it could not have is reported as an OutOfMemoryError
// that ends with the text of `purpose()`, whether it was one without a purpose
// or a plain std::bad_alloc. `purpose` returns the text in a fixed array
// (std::array<char, N>): it runs when memory has just run out.
template <typename Work, typename Purpose>
decltype(auto) with_memory_purpose(Work&& work, Purpose&& purpose) {
  try {
    return std::forward<Work>(work)();
  } catch (const OutOfMemoryError& error) {
    throw OutOfMemoryError(error, purpose().data());
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError::of_unknown_size(purpose().data());
  }
}

}  // namespace kavro
