#include "model/tree_arrays.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.h"
#include "learner/grown_tree.h"

namespace kavro {

namespace {

// The node columns every tree has, read from its nodes in their order (which
// is pre-order). A node is a leaf by its target: the class's default node (no
// target, no children) is not a tree and never reaches here.
void fill_node_columns(TreeArrays& tree, std::span<const Node> nodes) {
  const std::size_t n = nodes.size();
  tree.resize_columns(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = nodes[i];
    tree.children_left[i] = node.has_left_child() ? static_cast<std::int64_t>(node.left_child_node) : -1;
    tree.children_right[i] = node.has_right_child() ? static_cast<std::int64_t>(node.right_child_node) : -1;
    tree.split_cost[i] = node.cost;
    // Levels count from 1 at the root; the column counts levels above the node.
    // Only a class model's leaf that ends a split sending nothing left, made at
    // a depth limit beyond 2^63, lies deeper than the column holds.
    if (node.depth - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw LearnerError("Node " + std::to_string(i) + " is at level " + std::to_string(node.depth) +
                         ", deeper than a depth column holds (levels up to 2^63)");
    }
    tree.depth[i] = static_cast<std::int64_t>(node.depth - 1);
    if (node.target) {
      tree.feature[i] = -2;
      tree.threshold[i] = -2.0f;
      tree.label[i] = *node.target;
    } else {
      tree.feature[i] = static_cast<std::int64_t>(node.split_index);
      tree.threshold[i] = node.split_value;
      tree.label[i] = 0;
    }
  }
}

}  // namespace

TreeArrays tree_arrays_of(GrownTree&& grown) {
  TreeArrays tree;
  tree.params = grown.params;
  tree.n_features = grown.n_features;
  tree.labels = std::move(grown.labels);
  tree.has_statistics = true;
  fill_node_columns(tree, grown.nodes);
  NodeArray().swap(grown.nodes);
  const std::size_t n = tree.node_count();
  tree.n_node_samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    tree.n_node_samples[i] = static_cast<std::int64_t>(grown.n_node_samples[i]);
  }
  LargeVector<std::uint64_t>().swap(grown.n_node_samples);
  tree.weighted_n_node_samples = std::move(grown.weighted_n_node_samples);
  tree.impurity = std::move(grown.impurity);
  tree.value = std::move(grown.value);
  return tree;
}

TreeArrays tree_arrays_of(std::span<const Node> nodes, std::uint64_t max_depth) {
  if (nodes.empty() || nodes.front().depth == 0) {
    throw LearnerError("The model was never trained: it has no tree");
  }
  TreeArrays tree;
  tree.params = GrowthParams::of_class(max_depth);
  fill_node_columns(tree, nodes);
  // The fewest features a row needs: one beyond the largest any split tests.
  std::uint64_t n_features = 0;
  for (const Node& node : nodes) {
    if (!node.target) n_features = std::max<std::uint64_t>(n_features, node.split_index + 1);
    else tree.labels.push_back(*node.target);
  }
  tree.n_features = n_features;
  std::sort(tree.labels.begin(), tree.labels.end());
  tree.labels.erase(std::unique(tree.labels.begin(), tree.labels.end()), tree.labels.end());
  return tree;
}

}  // namespace kavro
