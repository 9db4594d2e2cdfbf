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
  // A regression tree's leaf value itself, the weighted mean of its targets
  // (n_values 1).
  means = 1,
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
// 0..n_labels-1; all class trees, or all regression trees: means):
// InvalidStateError when they do not fit it (a tree of 2^31 nodes or more, a
// feature beyond 2^31, trees that disagree on features, labels or kind, no
// tree).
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
// Version 1, little-endian, floats as their IEEE 754 bits. Only what cannot
// be derived is kept: an inner node's counts are its children's sums (growth
// reports them so), depths follow from the links, a leaf's feature and
// threshold are -2 and an inner node's label 0.
//
//   forest header, 64 bytes:
//     0  4  magic         89 4B 46 41 ("\x89KFA")
//     4  4  version       u32, 1
//     8  8  n_trees       u64, at least 1
//    16  8  n_features    u64
//    24  8  n_labels      u64, at least 1
//    32  8  seed          u64 (the forest's, as grown)
//    40  8  max_samples   u64
//    48  1  bootstrap     0 or 1
//    49  1  leaf values   0: class probabilities; 1: means (regression trees,
//                         n_labels 1)
//    50 14  zero
//   then per tree a 96-byte header:
//     0 64  max_depth, min_samples_split, min_samples_leaf (u64),
//           min_weight_leaf, min_impurity_decrease (f64), max_features, seed,
//           max_leaf_nodes (u64): the tree's growth parameters
//    64  4  criterion, leaf_rule, stop_when_pure, search_leaves (u8 each)
//    68  1  splitter      0 best, 1 random (drawn thresholds)
//    69  3  zero
//    72  8  node_count    u64, at least 1
//    80  8  n_leaves      u64
//    88  8  zero
//   then node_count nodes of 24 bytes, in pre-order:
//     0  4  u32: 0xFFFFFFFF at a leaf; else the feature (below 2^31), with
//           bit 31 set when the node has no left child
//     4  4  threshold     f32 (-2 at a leaf)
//     8  4  i32: an inner node's right child; a leaf's label
//    12  4  split_cost    f32
//    16  8  impurity      f64
//   then n_leaves leaves of 16 + 8 * n_labels bytes, in node order:
//   n_node_samples (u64), weighted_n_node_samples (f64), value (n_labels f64).
//   Under means every node has such a record (node_count of them, in node
//   order): a mean is no sum of its children's, so nothing is derived.
//   Nothing follows the last tree.
// Each tree is rebuilt and then checked as a tree state is
// (model/tree_state.h), and against the forest's header, before the store is
// built; sizes are checked against the bytes before anything is allocated.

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

// LearnerError for trees whose inner counts are not their children's sums
// (no grown, pruned or decoded tree).
std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees);

struct DecodedForest {
  ForestInfo info;
  std::vector<TreeArrays> trees;
};
// InvalidStateError naming the first thing wrong; sizes are checked against
// the bytes before anything is allocated.
DecodedForest decode_forest_state(std::span<const unsigned char> state);

}  // namespace kavro
