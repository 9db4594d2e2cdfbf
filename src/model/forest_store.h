#pragma once

// A fitted forest held for prediction: every tree's nodes in one flat array,
// 16 bytes a node with only what a walk reads, and per leaf one row of
// n_values doubles (a classifier's class probabilities; a regressor's single
// value fits as a row of width 1). Trees keep their own node numbering
// (children are indices within the tree), found through per-tree offsets.
//
// The walk follows: at an inner node without a left child (a split that sent
// nothing left) a row that would go left goes right, so the store keeps the
// right child in both links there and the walk never tests for a missing
// child. NaN goes right (goes_left, model/node.h).
//
// Rows are walked in blocks on a worker pool, each block tree after tree, so
// that one tree's nodes stay in cache while the block's rows pass through
// them; every row writes only its own results and a row's values are summed
// over the trees in tree order, in double: the answer never depends on the
// number of threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "model/tree_arrays.h"
#include "model/tree_walk.h"

namespace kavro {

// What a leaf's value row holds.
enum class LeafValues : std::uint8_t {
  // value / weighted_n_node_samples per label (all zero at a leaf of no weight).
  class_probabilities = 0,
};

struct ForestStore {
  struct Node {
    float threshold;
    std::int32_t feature;  // -1 at a leaf
    // Inner node: the children (the right one in both when there is no left
    // one). Leaf: `left` is the leaf's row among the tree's value rows.
    std::int32_t left;
    std::int32_t right;
  };
  static_assert(sizeof(Node) == 16);

  std::uint64_t n_features = 0;
  std::uint64_t n_values = 0;
  LeafValues kind = LeafValues::class_probabilities;
  LargeVector<Node> nodes;
  LargeVector<double> values;            // leaf rows x n_values, row-major
  std::vector<std::uint64_t> node_offset;   // n_trees + 1: tree t's nodes begin here
  std::vector<std::uint64_t> value_offset;  // n_trees: tree t's first value row

  std::size_t n_trees() const noexcept { return value_offset.size(); }
  std::size_t memory_bytes() const noexcept {
    return nodes.capacity() * sizeof(Node) + values.capacity() * sizeof(double) +
           (node_offset.capacity() + value_offset.capacity()) * sizeof(std::uint64_t);
  }
};

// The store of `trees` (each with statistics, n_features features, labels
// 0..n_labels-1): InvalidStateError when they do not fit it (a tree of 2^31
// nodes or more, a feature beyond 2^31, trees that disagree on features or
// labels, no tree).
ForestStore forest_store_of(std::span<const TreeArrays> trees);

// Rows by trees: the leaf (the tree's own node index) each row reaches in
// each tree, row-major. Rows shorter than n_features: RowTooShortError naming
// the first such row. The work runs on `pool` when there is enough of it.
LargeVector<std::int64_t> forest_apply(const ForestStore& store, const RowMatrix& rows, WorkerPool& pool);
LargeVector<std::int64_t> forest_apply(const ForestStore& store, std::span<const std::vector<float>> rows,
                                       WorkerPool& pool);

// Rows by n_values: the mean over the trees of each row's leaf rows, summed
// in tree order in double and divided by the number of trees.
LargeVector<double> forest_predict(const ForestStore& store, const RowMatrix& rows, WorkerPool& pool);
LargeVector<double> forest_predict(const ForestStore& store, std::span<const std::vector<float>> rows,
                                   WorkerPool& pool);

// The nodes each row passes in every tree, as scikit-learn's forests give
// them: a row's nodes tree after tree, each tree's root to leaf, numbered
// node_offset[t] + the tree's own index (the columns of all trees side by
// side). `leaves` is forest_apply's result.
DecisionPath forest_decision_path(const ForestStore& store, std::span<const std::int64_t> leaves,
                                  WorkerPool& pool);

// --- The saved form of a forest ---------------------------------------------
//
// Version 1, little-endian:
//   header, 64 bytes:
//     0  4  magic         89 4B 46 41 ("\x89KFA")
//     4  4  version       u32, 1
//     8  8  n_trees       u64, at least 1
//    16  8  n_features    u64
//    24  8  n_labels      u64, at least 1
//    32  8  seed          u64 (the forest's, as grown)
//    40  8  max_samples   u64
//    48  1  bootstrap     0 or 1
//    49  1  leaf values   0: class probabilities
//    50 14  zero
//   then per tree: its state's length (u64), then its state
//   (model/tree_state.h, with statistics). Nothing follows.
// Each tree is checked as a tree state is, and against the header (its
// features, labels 0..n_labels-1, statistics), before the store is built.

inline constexpr unsigned char kForestStateMagic[4] = {0x89, 'K', 'F', 'A'};
inline constexpr std::uint32_t kForestStateVersion = 1;
inline constexpr std::size_t kForestStateHeaderSize = 64;

struct ForestInfo {
  std::uint64_t n_features = 0;
  std::uint64_t n_labels = 0;
  std::uint64_t seed = 0;
  std::uint64_t max_samples = 0;
  bool bootstrap = true;
};

std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees);

struct DecodedForest {
  ForestInfo info;
  std::vector<TreeArrays> trees;
};
// InvalidStateError naming the first thing wrong; sizes are checked against
// the bytes before anything is allocated.
DecodedForest decode_forest_state(std::span<const unsigned char> state);

}  // namespace kavro
