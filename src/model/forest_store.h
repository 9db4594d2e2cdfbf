#pragma once

// A fitted forest held for prediction: every tree's inner nodes in one flat
// array, 16 bytes a node with only what a walk reads, its children naming an
// inner node or a leaf directly, so that a walk never visits a leaf node; per
// leaf one row of n_values doubles (a classifier's class probabilities; a
// regressor's single value fits as a row of width 1) and the leaf's index
// among its tree's nodes. Trees keep their own numbering, found through
// per-tree offsets.
//
// The walk follows: at an inner node without a left child (a split that sent
// nothing left) a row that would go left goes right, so the store names the
// right child in both links there and the walk never tests for a missing
// child. NaN goes right (goes_left, model/node.h).
//
// Rows are walked in blocks on a worker pool, each block tree after tree, so
// that one tree's nodes stay in cache while the block's rows pass through
// them, and within a block many rows side by side, a level at a time, so that
// their waits for memory overlap; every row writes only its own results and a
// row's values are summed over the trees in tree order, in double: the answer
// never depends on the number of threads.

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
  // An inner node. A child >= 0 is an inner node's place among its tree's
  // inner nodes (pre-order); below 0 it is ~ a leaf's place among its tree's
  // leaves (pre-order). A split that sent nothing left names its right child
  // in both.
  struct Node {
    float threshold;
    std::uint32_t feature;
    std::int32_t child[2];  // left, right
  };
  static_assert(sizeof(Node) == 16);

  std::uint64_t n_features = 0;
  std::uint64_t n_values = 0;
  LeafValues kind = LeafValues::class_probabilities;
  LargeVector<Node> nodes;              // inner nodes, tree after tree
  LargeVector<std::int32_t> leaf_node;  // per leaf: its index among its tree's nodes
  LargeVector<double> values;           // leaf rows x n_values, row-major
  // n_trees + 1 each: where tree t's inner nodes, leaves and nodes (all of
  // them, as a decision path numbers them) begin.
  std::vector<std::uint64_t> inner_offset{0};
  std::vector<std::uint64_t> leaf_offset{0};
  std::vector<std::uint64_t> node_offset{0};

  std::size_t n_trees() const noexcept { return leaf_offset.size() - 1; }
  std::size_t memory_bytes() const noexcept {
    return nodes.capacity() * sizeof(Node) + leaf_node.capacity() * sizeof(std::int32_t) +
           values.capacity() * sizeof(double) +
           (inner_offset.capacity() + leaf_offset.capacity() + node_offset.capacity()) * sizeof(std::uint64_t);
  }
  // The leaf (its place among tree t's leaves) that `row` reaches in tree t.
  std::int32_t leaf_of(std::size_t t, const float* row) const noexcept {
    if (inner_offset[t] == inner_offset[t + 1]) return 0;  // a single leaf
    const Node* const tree = nodes.data() + inner_offset[t];
    std::int32_t at = 0;
    do {
      const Node& node = tree[at];
      at = node.child[goes_left(row[node.feature], node.threshold) ? 0 : 1];
    } while (at >= 0);
    return ~at;
  }
  // Tree t's value row of its leaf `leaf` (leaf_of's answer).
  const double* value_row(std::size_t t, std::int32_t leaf) const noexcept {
    return values.data() + (leaf_offset[t] + static_cast<std::uint64_t>(leaf)) * n_values;
  }
};

// The store of `trees` (each with statistics, n_features features, labels
// 0..n_labels-1; all class trees, or all regression trees: means), made as
// forest_of_trees makes it: InvalidStateError when they do not fit it (a tree
// of 2^31 nodes or more, a feature beyond 2^31, trees that disagree on
// features, labels or kind, no tree), LearnerError for a tree whose inner
// sample counts are not its children's sums.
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
// docs/dev/state_format.md is its normative description; this summary must
// agree with it. Version 2, little-endian, floats as their IEEE 754 bits.
// Only what cannot be derived is kept, each field in its narrowest exact
// form: the links follow from the pre-order of the node codes, depths from
// the links, an inner node's sample count is its children's sum, and where
// they are (bit for bit) its weights are too; a leaf's feature and threshold
// are -2 and an inner node's label 0.
//
//   forest header, 64 bytes:
//     0  4  magic         89 4B 46 41 ("\x89KFA")
//     4  4  version       u32, 2
//     8  8  n_trees       u64, at least 1
//    16  8  n_features    u64, below 2^31
//    24  8  n_labels      u64, 1 to 2^31
//    32  8  seed          u64 (the forest's, as grown)
//    40  8  max_samples   u64
//    48  1  bootstrap     0 or 1
//    49  1  leaf values   0: class probabilities; 1: means (regression trees,
//                         n_labels 1)
//    50 14  zero
//   then per tree a 96-byte header:
//     0 68  the growth parameters (model/state_reader.h)
//    68  1  form          bit 0: leaf sample counts u32 (else u64); bit 1:
//                         stored weights and class weights u32 (else f64);
//                         bit 2: inner weights derived (else stored at every
//                         node); bit 3: a class leaf's weight is the sum of its
//                         class weights (not stored); bit 4: every leaf's
//                         split cost +0 (not stored)
//    69  1  splitter      0 best, 1 random (drawn thresholds)
//    70  2  zero
//    72  8  node_count    u64, 1 to 2^31 - 1
//    80  8  n_leaves      u64
//    88  8  n_pure        u64: leaves of impurity +0
//   then the tree's columns, each in node order (pre-order):
//     codes        u16 (n_features <= 32767) or u32 per node: 0 a leaf, 1 a
//                  leaf of impurity +0, 2 + 2 * feature (+ 1 without a left
//                  child) an inner node
//     thresholds   f32 per inner node
//     split costs  f32 per inner node, and per leaf unless form bit 4
//     impurities   f64 per node but code-1 leaves
//     labels       class trees: u8 (n_labels <= 256) or u32 per leaf
//     samples      u32 or u64 per leaf
//     weights      per leaf (bit 2; none with bit 3), u32 or f64; else f64
//                  per node
//     values       class trees: n_labels per leaf (bit 2) or per node, u32
//                  or f64 as the weights; means: f64 per node
//   Nothing follows the last tree. Every flag is set where it can be: a
//   forest's state is unique, and saving a loaded forest gives its bytes.
// Each tree is checked in one pass over its nodes against every rule a tree
// state is held to (model/tree_state.h) and against the forest's header;
// sizes are checked against the bytes before anything is allocated.

inline constexpr unsigned char kForestStateMagic[4] = {0x89, 'K', 'F', 'A'};
inline constexpr std::uint32_t kForestStateVersion = 2;
inline constexpr std::size_t kForestStateHeaderSize = 64;

struct ForestInfo {
  std::uint64_t n_features = 0;
  std::uint64_t n_labels = 0;
  std::uint64_t seed = 0;
  std::uint64_t max_samples = 0;
  bool bootstrap = true;
};

// A fitted forest as the binding holds it: its state, the only copy of the
// trees' statistics, and the store its walks read. Trees in columns are made
// from the state when asked for (forest_tree).
struct SavedForest {
  ForestInfo info;
  LargeVector<unsigned char> state;
  std::vector<std::size_t> tree_at;  // where each tree's header begins in `state`
  ForestStore store;
};

// The forest of a state, checked, its store built: InvalidStateError naming
// the first thing wrong.
SavedForest forest_of_state(std::span<const unsigned char> state);
// The same, the forest keeping these very bytes as its state.
SavedForest forest_of_state(LargeVector<unsigned char>&& state);
// The forest of `trees` (all class trees, or all regression trees, each with
// statistics, labels 0..n_labels-1 and a sample count at every inner node
// that is its children's sum): LearnerError for others.
SavedForest forest_of_trees(const ForestInfo& info, std::span<const TreeArrays> trees);
// The forest whose trees are those of `tree_states` in order, each the state
// of a forest of that one tree (encode_forest_state(info, {&tree, 1})): the
// forest of all the trees, bit for bit, from parts a grower may make as each
// tree is done; each part's memory goes as it is copied. InvalidStateError
// for parts that are not such states.
SavedForest forest_of_tree_states(const ForestInfo& info, std::vector<std::vector<unsigned char>>&& tree_states);
// Tree t in columns, with its statistics.
TreeArrays forest_tree(const SavedForest& forest, std::size_t t);
// Tree t's growth parameters.
GrowthParams forest_tree_params(const SavedForest& forest, std::size_t t);
// The trees of `parts` in order, with the first part's info: the same
// features, labels and kind of leaf values (LearnerError otherwise).
SavedForest joined_forests(std::span<const SavedForest* const> parts);

// encode_forest_state(info, trees) is forest_of_trees(info, trees).state.
std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees);

struct DecodedForest {
  ForestInfo info;
  std::vector<TreeArrays> trees;
};
// Every tree of a state in columns: InvalidStateError as forest_of_state.
DecodedForest decode_forest_state(std::span<const unsigned char> state);

}  // namespace kavro
