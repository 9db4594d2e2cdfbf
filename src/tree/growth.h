#pragma once

// Tree growth: a node's split search, then its whole left subtree, then its right
// subtree (pre-order), driven by an explicit stack instead of recursion so that
// a tree as deep as its training set needs no stack per level.
//
// `Strategy` keeps the samples of the nodes (see growth_strategies.h): size(),
// search(range), leaf_label(range), partition(range, split) and
// forget_before(position). A search or a
// partition may run the caller's check hook (interruption.h), which may grow
// another tree on this thread: growth keeps its state in this call and in
// `Strategy`, and per-thread scratch serves only within one unit of work,
// never across a check point.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tree/growth_strategies.h"
#include "tree/node.h"
#include "tree/row_matrix.h"

namespace kavro {

// The tree of the first labels.size() rows of `rows` paired with `labels`, with
// its root at level 1, when those rows can be presorted (rows of at least one
// column, keys and class ids that pack); nullopt otherwise, and `rows` is left
// as it was. The matrix is freed as it is read.
std::optional<Node> grow_from_matrix(RowMatrix& rows, std::span<const std::int32_t> labels,
                                     std::uint64_t max_depth);

namespace growth_detail {

// The one stop rule: the depth limit reached exactly, or too few samples to split.
inline bool is_leaf(std::uint64_t depth, std::uint64_t max_depth, std::size_t n_samples) {
  return depth == max_depth || n_samples < 3;
}

inline void set_split(Node& node, std::uint64_t depth, const SplitCandidate& split) {
  node.depth = depth;
  node.gini = split.gini;
  node.split_value = split.split_value;
  node.split_index = split.split_index;
}

}  // namespace growth_detail

// Grows the tree of all of `samples` into `root`, whose level is `depth`.
template <typename Strategy>
void grow_tree(Node& root, std::uint64_t depth, std::uint64_t max_depth, Strategy& samples) {
  struct PendingNode {
    Node* node;
    NodeRange range;
    std::uint64_t depth;
  };
  std::vector<PendingNode> pending{{&root, {0, samples.size()}, depth}};

  while (!pending.empty()) {
    const PendingNode task = pending.back();
    pending.pop_back();
    Node& node = *task.node;
    // Pre-order, left before right: every range below this one is complete.
    samples.forget_before(task.range.begin);

    // Leaves search too: their split fields hold the best split of their samples.
    const SplitCandidate split = samples.search(task.range);
    growth_detail::set_split(node, task.depth, split);
    if (growth_detail::is_leaf(task.depth, max_depth, task.range.size())) {
      node.target = samples.leaf_label(task.range);
      continue;
    }

    const std::size_t n_left = samples.partition(task.range, split);
    if (n_left == 0) {
      // Nothing lies below the threshold, so the right child would receive this
      // very set, choose the same split and pass the set on, level after level,
      // until the depth limit made a leaf of it (never, without a limit). Make
      // that final leaf the right child directly: every row gets the same label
      // or the same failure, and growth ends.
      auto leaf = std::make_unique<Node>();
      growth_detail::set_split(*leaf, max_depth > task.depth ? max_depth : task.depth + 1, split);
      leaf->target = samples.leaf_label(task.range);
      node.right_child_node = std::move(leaf);
      continue;
    }

    // The threshold's own sample is never below itself, so the right group is
    // never empty here.
    const std::size_t split_at = task.range.begin + n_left;
    node.left_child_node = std::make_unique<Node>();
    node.right_child_node = std::make_unique<Node>();
    pending.push_back({node.right_child_node.get(), {split_at, task.range.end}, task.depth + 1});
    pending.push_back({node.left_child_node.get(), {task.range.begin, split_at}, task.depth + 1});
  }
}

}  // namespace kavro
