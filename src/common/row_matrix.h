#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "common/large_buffer.h"

namespace kavro {

// Rows of one common length in one row-major block of floats: no heap block
// per row, and the whole block goes back to the system when it is freed.
class RowMatrix {
 public:
  RowMatrix() noexcept = default;
  // An empty matrix for rows of `n_columns` values. (A named maker, not a
  // constructor: braced lists of rows must not read as a matrix.)
  static RowMatrix of_width(std::size_t n_columns) noexcept {
    RowMatrix matrix;
    matrix.n_columns_ = n_columns;
    return matrix;
  }

  // A view of rows that someone else owns, row i at first + i * row_stride:
  // nothing is copied, and the owner keeps them alive and unmoved as long as
  // the matrix is in use. They may be written meanwhile (by another thread):
  // a reader then sees some mix of old and new values.
  static RowMatrix borrowed(const float* first, std::size_t n_rows, std::size_t n_columns,
                            std::size_t row_stride) noexcept {
    RowMatrix matrix;
    matrix.n_rows_ = n_rows;
    matrix.n_columns_ = n_columns;
    matrix.borrowed_ = first;
    matrix.row_stride_ = row_stride;
    return matrix;
  }

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t n_columns() const noexcept { return n_columns_; }
  [[gnu::always_inline]] std::span<const float> row(std::size_t i) const noexcept {
    if (borrowed_ != nullptr) return {borrowed_ + i * row_stride_, n_columns_};
    return {values_.data() + i * n_columns_, n_columns_};
  }

  void reserve_rows(std::size_t n) {
    if (n_columns_ != 0 && n <= static_cast<std::size_t>(-1) / n_columns_ / sizeof(float)) {
      values_.reserve(n * n_columns_);
      keep_small_pages();
    }
  }
  // Appends a row, unwritten, and returns where its n_columns() values go.
  float* append_row() {
    const float* const before = values_.data();
    const std::size_t capacity = values_.capacity();
    float* const first = values_.extend(n_columns_);
    if (values_.data() != before || values_.capacity() != capacity) keep_small_pages();
    ++n_rows_;
    if (values_.size() > populated_) {
      // The pages ahead, faulted in a step at a time: one system call where
      // each page would cost a fault.
      const std::size_t bytes = values_.capacity() * sizeof(float);
      const std::size_t end = std::min(bytes, values_.size() * sizeof(float) + kPopulateStep);
      large_memory::populate(values_.data(), bytes, populated_ * sizeof(float), end);
      populated_ = end / sizeof(float);
    }
    return first;
  }

  // The first `n` rows as separate vectors.
  std::vector<std::vector<float>> to_rows(std::size_t n) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rows.emplace_back(row(i).begin(), row(i).end());
    return rows;
  }

 private:
  // Huge pages would fault in the last, partly used 2 MiB whole (2 MiB more
  // than the rows, whose number a sequence only estimates): small pages hold
  // no more than the rows. A remapping that grows the block asks for huge
  // pages again, so every growth repeats this.
  void keep_small_pages() noexcept {
    large_memory::advise_huge_pages(values_.data(), values_.capacity() * sizeof(float), false);
  }

  // Bytes faulted in ahead of the rows at a time: a few dozen pages, so
  // that what lies beyond the last row is little.
  static constexpr std::size_t kPopulateStep = std::size_t{64} << 10;

  std::size_t n_rows_ = 0;
  std::size_t n_columns_ = 0;
  LargeArray<float> values_;
  std::size_t populated_ = 0;  // values whose pages are faulted in
  const float* borrowed_ = nullptr;
  std::size_t row_stride_ = 0;
};

}  // namespace kavro
