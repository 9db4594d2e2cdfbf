/*
 * Finds the leaf each row reaches, copies a table's row for that leaf, or lists the nodes on the
 * way to it. The public overloads turn either kind of row container into a callable that yields
 * row i as a span, then share one template per task. Those templates give walk_rows the packed
 * copy, which may be null, along with walk_columns as the plain walk for a single row.
 * decision_path walks no rows: it works from leaf indices found earlier in the same tree.
 */
#include "model/tree_walk.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>

#include "common/errors.h"
#include "common/interruption.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

// The number of consecutive rows decision_path handles as one unit of work.
constexpr std::size_t kRowsPerBlock = tuning::kPredictBlockRows;

// The plain walk of one row through the columns: what finishes a row the
// packed walk stopped at (which throws that row's error), and every row's
// walk where there is no packed copy.
std::int64_t walk_columns(const TreeArrays& tree, std::span<const float> row, bool follow,
                          std::size_t row_index) {
  const std::int64_t* const left = tree.children_left.data();
  const std::int64_t* const right = tree.children_right.data();
  std::int64_t at = 0;
  // There is no step limit: the loop ends because in pre-order a child's index is larger than its
  // parent's.
  for (;;) {
    const std::int64_t l = left[at];
    const std::int64_t r = right[at];
    // Leaves must be caught before the feature is read, since theirs is -2, which the cast below
    // would turn into a huge index.
    if (l < 0 && r < 0) return at;
    const std::uint64_t feature = static_cast<std::uint64_t>(tree.feature[at]);
    if (feature >= row.size()) throw RowTooShortError(row_index, feature, row.size());
    if (goes_left(row[feature], tree.threshold[at])) {
      if (l >= 0) {
        at = l;
      } else if (follow && r >= 0) {
        at = r;
      } else {
        throw MissingChildError(MissingChildError::Side::left);
      }
    } else {
      // `follow` makes no difference here: it replaces a missing left child by the right one,
      // never the reverse.
      if (r < 0) throw MissingChildError(MissingChildError::Side::right);
      at = r;
    }
  }
}

// `leaves` must have room for n_rows indices. The lambda lets walk_rows finish a row through the
// columns, with the row's index passed on for the error message.
template <typename RowOf>
void apply_rows(const TreeArrays& tree, const PackedTree* packed, std::size_t n_rows,
                const RowOf& row_of, bool follow, std::int64_t* leaves) {
  walk_rows(packed, n_rows, row_of, follow, leaves,
            [&](std::size_t row) { return walk_columns(tree, row_of(row), follow, row); });
}

template <typename RowOf>
ResultVector<double> gather_rows(const TreeArrays& tree, const PackedTree* packed,
                                 std::size_t n_rows, const RowOf& row_of, bool follow,
                                 std::span<const double> table, std::size_t width) {
  // This puts the table row of every node in range, so leaf indices can be used below without
  // further tests.
  if (table.size() != tree.node_count() * width) {
    throw std::invalid_argument("a table of leaf rows needs one row per node");
  }
  // The byte count is tested by division because the product could wrap: with a 64-bit size_t,
  // 2^61 rows of width 1 are refused, as the limit is 2^61 - 1. A width of 0 is left out to avoid
  // dividing by zero.
  if (width != 0 && n_rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / width) {
    throw OutOfMemoryError(static_cast<double>(n_rows) * static_cast<double>(width) * sizeof(double));
  }
  // ResultAllocator leaves the elements unwritten, so the copies below have to fill every row.
  ResultVector<double> gathered(n_rows * width);
  double* const out = gathered.data();
  const double* const rows_of_nodes = table.data();
  // No array of leaves: each block's stay on its thread's stack, used at once.
  walk_rows(
      packed, n_rows, row_of, follow, static_cast<std::int64_t*>(nullptr),
      [&](std::size_t row) { return walk_columns(tree, row_of(row), follow, row); },
      [&](std::size_t begin, std::size_t end, const std::int64_t* leaves) {
        // `leaves` counts from the start of the block: leaves[i] belongs to row begin + i. With
        // begin = 512, i = 3 and width 2, the output goes to elements 1030 and 1031.
        const std::size_t n = end - begin;
        // The leaves' rows lie anywhere in the table: asked for all at once,
        // their loads overlap instead of each waiting for the one before.
        for (std::size_t i = 0; i < n && width != 0; ++i) {
          // The first and last element of each row are requested, which covers both ends when a
          // row crosses a cache line. The loop's width test keeps width - 1 from wrapping at 0.
          const double* const from = rows_of_nodes + static_cast<std::size_t>(leaves[i]) * width;
          __builtin_prefetch(from);
          __builtin_prefetch(from + (width - 1));
        }
        for (std::size_t i = 0; i < n; ++i) {
          std::copy_n(rows_of_nodes + static_cast<std::size_t>(leaves[i]) * width, width,
                      out + (begin + i) * width);
        }
      });
  return gathered;
}

}  // namespace

LargeVector<std::int64_t> apply(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                const PackedTree* packed) {
  LargeVector<std::int64_t> leaves(rows.n_rows());
  apply_rows(tree, packed, rows.n_rows(), [&](std::size_t i) { return rows.row(i); }, follow,
             leaves.data());
  return leaves;
}

LargeVector<std::int64_t> apply(const TreeArrays& tree, std::span<const std::vector<float>> rows,
                                bool follow, const PackedTree* packed) {
  LargeVector<std::int64_t> leaves(rows.size());
  // The span refers to the caller's vector, so no row is copied.
  apply_rows(tree, packed, rows.size(),
             [&](std::size_t i) { return std::span<const float>(rows[i]); }, follow, leaves.data());
  return leaves;
}

ResultVector<double> gather_leaf_rows(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                     std::span<const double> table, std::size_t width,
                                     const PackedTree* packed) {
  return gather_rows(tree, packed, rows.n_rows(), [&](std::size_t i) { return rows.row(i); },
                     follow, table, width);
}

ResultVector<double> gather_leaf_rows(const TreeArrays& tree,
                                     std::span<const std::vector<float>> rows, bool follow,
                                     std::span<const double> table, std::size_t width,
                                     const PackedTree* packed) {
  return gather_rows(tree, packed, rows.size(),
                     [&](std::size_t i) { return std::span<const float>(rows[i]); }, follow, table,
                     width);
}

// Works in three steps: each node's parent and path length, then each row's range in `indices` by
// adding up lengths, then the nodes themselves. The leaves are used as indices unchecked, so they
// must come from this same tree.
DecisionPath decision_path(const TreeArrays& tree, std::span<const std::int64_t> leaves) {
  const std::size_t n_nodes = tree.node_count();
  // Parents come before their children in pre-order: one pass from the root
  // gives every node its parent and the length of its path.
  LargeVector<std::int64_t> parent(n_nodes);
  LargeVector<std::uint64_t> length(n_nodes);
  if (n_nodes > 0) {
    // The root's parent of -1 is what ends the climb below, and a length counts nodes, so the
    // root's is 1.
    parent[0] = -1;
    length[0] = 1;
  }
  for (std::size_t k = 0; k < n_nodes; ++k) {
    for (const std::int64_t child : {tree.children_left[k], tree.children_right[k]}) {
      if (child < 0) continue;
      parent[static_cast<std::size_t>(child)] = static_cast<std::int64_t>(k);
      length[static_cast<std::size_t>(child)] = length[k] + 1;
    }
  }
  interruption_point(n_nodes);

  const std::size_t n_rows = leaves.size();
  DecisionPath path;
  path.indptr.resize(n_rows + 1);
  path.indptr[0] = 0;
  double total_bytes = 0.0;  // guards the sum: paths of a deep tree add up fast
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Running totals give the ranges: paths of 3 and 2 nodes make indptr 0, 3, 5.
    const std::uint64_t n = length[static_cast<std::size_t>(leaves[r])];
    total += n;
    total_bytes += static_cast<double>(n) * sizeof(std::int64_t);
    path.indptr[r + 1] = static_cast<std::int64_t>(total);
  }
  interruption_point(n_rows);
  // The integer total may have wrapped by now, but the sum in double has not, so it decides before
  // `total` is used as a size.
  if (total_bytes >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    throw OutOfMemoryError(total_bytes);
  }
  path.indices.resize(static_cast<std::size_t>(total));

  // Rounds up so that a last, shorter block is counted; no rows make no blocks.
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  for_each_unit(n_blocks, static_cast<std::size_t>(total) + n_rows, [&](std::size_t block) {
    const std::size_t end = std::min(n_rows, (block + 1) * kRowsPerBlock);
    for (std::size_t r = block * kRowsPerBlock; r < end; ++r) {
      // Climbing from the leaf meets the nodes in reverse, so the range is filled from its end.
      // For leaf 4 under 2 under 0 and the range 3 to 5, slots 5, 4 and 3 receive 4, 2 and 0,
      // which reads root to leaf. Each row writes its own range alone, so blocks do not depend on
      // each other.
      std::int64_t at = path.indptr[r + 1];
      for (std::int64_t node = leaves[r]; node >= 0; node = parent[static_cast<std::size_t>(node)]) {
        path.indices[static_cast<std::size_t>(--at)] = node;
      }
    }
  });
  return path;
}

}  // namespace kavro
