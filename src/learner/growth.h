#pragma once

// Tree growth: a node's split search, then its whole left subtree, then its right
// subtree (pre-order), driven by an explicit stack instead of recursion so that
// a tree as deep as its training set needs no stack per level. Nodes are
// appended to one array in the order they are grown, which is pre-order.
//
// A search or a partition may run the caller's check hook (interruption.h),
// which may grow another tree on this thread: growth keeps its state in this
// call and in the strategy, and per-thread scratch serves only within one unit
// of work, never across a check point.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/node.h"
#include "learner/growth_params.h"
#include "learner/split_search.h"
#include "learner/training_set.h"

namespace kavro {

// A node's samples: a range of positions [begin, end) of the strategy's order,
// the root's the whole of it.
struct NodeRange {
  std::size_t begin;
  std::size_t end;
  std::size_t size() const noexcept { return end - begin; }
};

// What growth needs from the keeper of the nodes' samples (growth_strategies.h):
// how to search a range and how to split it, nothing more.
template <typename S>
concept GrowthStrategy = requires(S& samples, const S& const_samples, NodeRange range,
                                  const SplitCandidate& split) {
  // The number of training samples.
  { const_samples.size() } -> std::convertible_to<std::size_t>;
  // The best split of the range's samples.
  { samples.search(range) } -> std::same_as<SplitCandidate>;
  // The leaf label of the range's samples; depends on nothing but the range.
  { samples.leaf_label(range) } -> std::same_as<std::int32_t>;
  // Rearranges the range into the samples that `split` sends left, then those
  // it sends right, each side in set order, and returns the size of the left
  // side (0: nothing moved). `split` is the range's own search result.
  { samples.partition(range, split) } -> std::same_as<std::size_t>;
};

// The fewest samples a node must have to be split: smaller nodes are leaves.
inline constexpr std::size_t kMinSamplesToSplit = 3;

namespace growth_detail {

// The one stop rule: the depth limit reached exactly, or too few samples to split.
inline bool is_leaf(std::uint64_t depth, std::uint64_t max_depth, std::size_t n_samples) {
  return depth == max_depth || n_samples < kMinSamplesToSplit;
}

inline Node node_of(std::uint64_t depth, const SplitCandidate& split) {
  Node node;
  node.depth = depth;
  node.gini = split.gini;
  node.split_value = split.split_value;
  node.split_index = split.split_index;
  return node;
}

}  // namespace growth_detail

// Grows every node in line.
struct GrowEveryNode {
  bool operator()(std::size_t, NodeRange, std::uint64_t) const noexcept { return false; }
};

// Appends the tree of the samples in `root`, its root at level `depth`, to
// `nodes`: a NodeArray, or any store with its size(), operator[], push_back
// and emplace_back. `before_node(index, range, depth)` is told of each node
// before it is grown, in pre-order, left before right, so every range below
// the one it is told of has been grown or was taken. When it takes the node
// (returns true), a default node stands at `index` in its place, for the
// caller to replace with the subtree grown from `range`.
template <typename Nodes, GrowthStrategy Strategy, typename BeforeNode = GrowEveryNode>
void grow_subtree(Nodes& nodes, NodeRange root, std::uint64_t depth,
                  std::uint64_t max_depth, Strategy& samples, BeforeNode&& before_node = {}) {
  struct PendingNode {
    std::size_t parent;  // whose right child this is; Node::kNoChild for the root and left children
    NodeRange range;
    std::uint64_t depth;
  };
  std::vector<PendingNode> pending{{Node::kNoChild, root, depth}};

  while (!pending.empty()) {
    const PendingNode task = pending.back();
    pending.pop_back();
    const std::size_t index = nodes.size();
    if (task.parent != Node::kNoChild) nodes[task.parent].right_child_node = index;
    if (before_node(index, task.range, task.depth)) {
      nodes.emplace_back();
      continue;
    }

    // Leaves search too: their split fields hold the best split of their samples.
    const SplitCandidate split = samples.search(task.range);
    nodes.push_back(growth_detail::node_of(task.depth, split));
    if (growth_detail::is_leaf(task.depth, max_depth, task.range.size())) {
      nodes[index].target = samples.leaf_label(task.range);
      continue;
    }

    const std::size_t n_left = samples.partition(task.range, split);
    if (n_left == 0) {
      // Nothing lies below the threshold, so the right child would receive this
      // very set, choose the same split and pass the set on, level after level,
      // until the depth limit made a leaf of it (never, without a limit). Make
      // that final leaf the right child directly: every row gets the same label
      // or the same failure, and growth ends.
      Node leaf = growth_detail::node_of(max_depth > task.depth ? max_depth : task.depth + 1, split);
      leaf.target = samples.leaf_label(task.range);
      nodes[index].right_child_node = index + 1;
      nodes.push_back(leaf);
      continue;
    }

    // The threshold's own sample is never below itself, so the right group is
    // never empty here. The left child is grown next, so it is the next node;
    // the right child's index is known once the left subtree is complete.
    const std::size_t split_at = task.range.begin + n_left;
    nodes[index].left_child_node = index + 1;
    pending.push_back({index, {split_at, task.range.end}, task.depth + 1});
    pending.push_back({Node::kNoChild, {task.range.begin, split_at}, task.depth + 1});
  }
}

// Appends the tree of all of `samples`, its root at level `depth`, to `nodes`.
template <typename Nodes, GrowthStrategy Strategy>
void grow_tree(Nodes& nodes, std::uint64_t depth, std::uint64_t max_depth,
               Strategy& samples) {
  grow_subtree(nodes, NodeRange{0, samples.size()}, depth, max_depth, samples);
}

// The tree of `data` in pre-order, its root at level 1 under the limit
// `max_depth` (0: no limit). Rows of one length are presorted, and their
// memory goes back to the system as they are read; others are searched set
// by set.
NodeArray grow_nodes(TrainingSet data, std::uint64_t max_depth);

// The tree of `data` under `params`. `data`'s rows stay readable (its class
// ids are consumed).
NodeArray grow_nodes_keeping_rows(TrainingSet& data, const GrowthParams& params);

}  // namespace kavro
