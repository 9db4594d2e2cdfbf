#pragma once

// A fitted tree as columns, one entry per node in pre-order (a node, its left
// subtree, its right subtree), laid out as scikit-learn's trees lay theirs
// out, so that the package hands each column to numpy without a copy.
//
//   children_left, children_right  a child's index, -1 when absent; a leaf has
//                                  neither. Only trees grown under the class's
//                                  rules have inner nodes with a right child
//                                  alone (a split that sent nothing left).
//   feature                        the split's feature, -2 at a leaf
//   threshold                      the split's float32 value (strictly below
//                                  goes left; NaN goes right), -2 at a leaf
//   split_cost                     the chosen split's cost (at a leaf, of its
//                                  best split when leaves were searched, else 0)
//   depth                          levels above the node: the root's is 0
//   label                          a leaf's label, 0 at inner nodes
//   n_node_samples, weighted_n_node_samples, impurity, value
//                                  what reached the node in training (empty
//                                  when the tree came from a saved class model,
//                                  which keeps no counts); value is
//                                  node_count x n_labels, row-major.

#include <cstdint>
#include <vector>

#include "common/large_buffer.h"
#include "learner/growth_params.h"
#include "model/node.h"

namespace kavro {

struct GrownTree;

struct TreeArrays {
  GrowthParams params;
  std::uint64_t n_features = 0;
  std::vector<std::int32_t> labels;  // ascending: value's columns
  bool has_statistics = false;

  LargeVector<std::int64_t> children_left;
  LargeVector<std::int64_t> children_right;
  LargeVector<std::int64_t> feature;
  LargeVector<float> threshold;
  LargeVector<float> split_cost;
  LargeVector<std::int64_t> depth;
  LargeVector<std::int32_t> label;
  LargeVector<std::int64_t> n_node_samples;
  LargeVector<double> weighted_n_node_samples;
  LargeVector<double> impurity;
  LargeVector<double> value;

  std::size_t node_count() const noexcept { return children_left.size(); }
  // Sizes every column for `n` nodes: those every tree has, and with
  // `statistics` the counts too (value for n_labels() labels).
  void resize_columns(std::size_t n, bool statistics) {
    children_left.resize(n);
    children_right.resize(n);
    feature.resize(n);
    threshold.resize(n);
    split_cost.resize(n);
    depth.resize(n);
    label.resize(n);
    if (!statistics) return;
    n_node_samples.resize(n);
    weighted_n_node_samples.resize(n);
    impurity.resize(n);
    value.resize(n * n_labels());
  }
  std::size_t n_labels() const noexcept { return labels.size(); }
  bool is_leaf(std::size_t node) const noexcept {
    return children_left[node] < 0 && children_right[node] < 0;
  }
};

static_assert(sizeof(std::int64_t) == 8 && sizeof(float) == 4 && sizeof(double) == 8);

// The columns of a grown tree; `grown`'s node array is freed as it is read.
TreeArrays tree_arrays_of(GrownTree&& grown);
// The columns of a class model's tree (no statistics), grown under
// GrowthParams::of_class(max_depth).
TreeArrays tree_arrays_of(std::span<const Node> nodes, std::uint64_t max_depth);

}  // namespace kavro
