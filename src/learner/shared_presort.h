#pragma once

// One sort of every feature of a set of rows, for many growths on samples of
// those rows (a forest's trees). A sample's sweep order is the shared order
// with the rows outside the sample left out: the sweep order ranks equal
// values by key, and a sample's keys number its rows in row order, so the
// ranking of any two of its rows is the same in both. A growth therefore
// derives its sorted entries from this order in one pass per feature, with
// no sort and no copy of the rows (presorted_growth.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"

namespace kavro {

class SharedPresort {
 public:
  // An entry: the row, and kStartsRun when the row's value differs from the
  // previous entry's (the first entry always carries it).
  static constexpr std::uint32_t kStartsRun = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kRowMask = kStartsRun - 1;

  // Whether rows of this shape can be presorted here: at least one row and
  // one column, and rows that fit an entry.
  static bool suits(const RowMatrix& rows) noexcept {
    return rows.n_rows() > 0 && rows.n_columns() > 0 && rows.n_rows() <= kRowMask;
  }

  // Sorts every feature of `rows` (which must suit) on `pool`. Each value is
  // read once: the order stays one order whatever the rows hold later.
  // `n_readers` growths will read it, each calling done_reading(f) once it
  // has read feature f: the last gives that feature's memory back, so that a
  // last reader's own entries take the place of the order as it reads it.
  SharedPresort(const RowMatrix& rows, WorkerPool& pool, std::size_t n_readers);
  SharedPresort(const SharedPresort&) = delete;
  SharedPresort& operator=(const SharedPresort&) = delete;

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t n_features() const noexcept { return n_features_; }
  // Feature `feature`'s entries in sweep order: ascending value (-0.0 as
  // 0.0), NaNs last, equal values by row.
  std::span<const std::uint32_t> order(std::size_t feature) const noexcept {
    return {entries_.data() + feature * n_rows_, n_rows_};
  }
  // The position of the feature's first NaN: n_rows() when it holds none.
  std::size_t nan_begin(std::size_t feature) const noexcept { return nan_begin_[feature]; }

  // One reader is done with feature `feature`'s order; after the last,
  // nothing may read it. Safe from several threads at once.
  void done_reading(std::size_t feature) noexcept;

 private:
  std::size_t n_rows_;
  std::size_t n_features_;
  LargeVector<std::uint32_t> entries_;  // n_features x n_rows
  std::vector<std::size_t> nan_begin_;
  std::unique_ptr<std::atomic<std::size_t>[]> readers_left_;  // per feature
};

}  // namespace kavro
