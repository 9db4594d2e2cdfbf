#pragma once

// The walk of rows through a tree in column form (tree_arrays.h): the leaf
// each row reaches, and the nodes it passes on the way.
//
// Rows are walked in blocks on the worker pool; every row writes only its own
// slot, so the result never depends on the number of threads. A large tree's
// columns lie tens of megabytes apart, and a walk that reads four of them per
// level waits for memory four times: a PackedTree holds what a walk reads in
// 16 bytes per node, and rows are walked side by side in it, level by level,
// so that their waits overlap: the walk of the class's predict (packed_walk.h).
// No walk recurses: a tree may be as deep as it has nodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "common/tuning.h"
#include "model/node.h"
#include "model/packed_walk.h"
#include "model/tree_arrays.h"

namespace kavro {

// The leaf (node index) each row reaches from the root. With `follow`, a row
// that must go left at a node without a left child goes right; without it
// that is MissingChildError (left). A row without a value at a feature on its
// path is RowTooShortError naming the row. The error raised is that of the
// first failing row in row order. `packed`, when given, is `tree`'s own copy.
LargeVector<std::int64_t> apply(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                const PackedTree* packed = nullptr);
LargeVector<std::int64_t> apply(const TreeArrays& tree, std::span<const std::vector<float>> rows,
                                bool follow, const PackedTree* packed = nullptr);

// A walk's result for the interpreter, from the C allocator: a block the
// interpreter frees goes back to it, and the next result of its size reuses
// it, as numpy's own arrays do, where a fresh mapping (large_buffer.h) would
// be faulted in page by page on every call. Elements are left unwritten
// until the walk writes them.
template <typename T>
struct ResultAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = ResultAllocator<U>;
  };
  ResultAllocator() noexcept = default;
  template <typename U>
  ResultAllocator(const ResultAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* element) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(element)) U;
  }
};
template <typename T>
using ResultVector = std::vector<T, ResultAllocator<T>>;

// Row r of the result (n_rows x width, row-major) is the row of `table`
// (node_count x width, row-major) of the leaf that row r of `rows` reaches,
// as apply() finds it (and with apply()'s errors): a leaf's answer per row,
// such as its class shares, without an array of leaves in between.
ResultVector<double> gather_leaf_rows(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                     std::span<const double> table, std::size_t width,
                                     const PackedTree* packed = nullptr);
ResultVector<double> gather_leaf_rows(const TreeArrays& tree,
                                     std::span<const std::vector<float>> rows, bool follow,
                                     std::span<const double> table, std::size_t width,
                                     const PackedTree* packed = nullptr);

// Rows by nodes in compressed sparse rows: row r passed the nodes
// indices[indptr[r]] to indices[indptr[r + 1] - 1], root to leaf.
struct DecisionPath {
  LargeVector<std::int64_t> indptr;   // n_rows + 1
  LargeVector<std::int64_t> indices;
};

// The paths of rows that reached `leaves` (apply's result): each is the only
// path from the root to its leaf, so the rows need not be walked again.
DecisionPath decision_path(const TreeArrays& tree, std::span<const std::int64_t> leaves);

}  // namespace kavro
