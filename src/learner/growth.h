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
#include <limits>
#include <stdexcept>
#include <utility>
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
concept SearchesRanges = requires(S& samples, NodeRange range) {
  { samples.search(range) } -> std::same_as<SplitCandidate>;
};
// A strategy that draws features per node searches a node by its range and level.
template <typename S>
concept SearchesNodes = requires(S& samples, NodeRange range, std::uint64_t depth) {
  { samples.search(range, depth) } -> std::same_as<SplitCandidate>;
};
template <typename S>
concept GrowthStrategy = (SearchesRanges<S> || SearchesNodes<S>) &&
                         requires(S& samples, const S& const_samples, NodeRange range,
                                  const SplitCandidate& split) {
  // The number of training samples.
  { const_samples.size() } -> std::convertible_to<std::size_t>;
  // The leaf label of the range's samples; depends on nothing but the range.
  { samples.leaf_label(range) } -> std::same_as<std::int32_t>;
  // Rearranges the range into the samples that `split` sends left, then those
  // it sends right, each side in set order, and returns the size of the left
  // side (0: nothing moved). `split` is the range's own search result.
  { samples.partition(range, split) } -> std::same_as<std::size_t>;
};

// The fewest samples a node must have to be split under the class's rules:
// smaller nodes are leaves.
inline constexpr std::size_t kMinSamplesToSplit = 3;

// The parameters of one growth and the weight of its root, which the
// impurity-decrease rule reads.
struct GrowthRules {
  GrowthParams params;
  double root_weight = 1.0;

  explicit GrowthRules(const GrowthParams& p) noexcept : params(p) {}

  // Whether the stop rule reads a node's weight or impurity: else only its
  // level and its number of samples.
  bool reads_summary() const noexcept {
    return params.min_weight_leaf > 0.0 || params.stop_when_pure ||
           params.min_impurity_decrease > -std::numeric_limits<double>::infinity();
  }
  // The stop rule, part one: the depth limit reached exactly, or too few
  // samples to split.
  bool leaf_by_size(std::uint64_t depth, std::size_t n_samples) const noexcept {
    return depth == params.max_depth || n_samples < params.min_samples_split ||
           n_samples / 2 < params.min_samples_leaf;
  }
  // Part two: too little weight, or pure.
  bool leaf_by_summary(const NodeSummary& summary) const noexcept {
    return summary.weight < 2.0 * params.min_weight_leaf ||
           (params.stop_when_pure && summary.impurity <= 0x1p-52);
  }
  // Part three, once the best split is known: none, or too small a gain.
  bool leaf_by_split(const NodeSummary& summary, const SplitCandidate& split) const noexcept {
    if (!split.found) return true;
    if (!(params.min_impurity_decrease > -std::numeric_limits<double>::infinity())) return false;
    const double gain = (summary.weight / root_weight) * (summary.impurity - split.exact_cost);
    return gain + 0x1p-52 < params.min_impurity_decrease;
  }
};

namespace growth_detail {

inline Node node_of(std::uint64_t depth, const SplitCandidate& split) {
  Node node;
  node.depth = depth;
  node.cost = split.cost;
  node.split_value = split.split_value;
  node.split_index = split.split_index;
  return node;
}

// A strategy's search of a node at `depth`: strategies that draw features
// per node take the level, the others only the range.
template <typename S>
SplitCandidate search_node(S& samples, NodeRange range, std::uint64_t depth) {
  if constexpr (requires { samples.search(range, depth); }) {
    return samples.search(range, depth);
  } else {
    return samples.search(range);
  }
}

template <typename S>
NodeSummary summary_of(S& samples, NodeRange range) {
  if constexpr (requires { samples.summary(range); }) {
    return samples.summary(range);
  } else {
    throw std::logic_error("this growth keeps no weights: only the class's rules apply");
  }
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
void grow_subtree(Nodes& nodes, NodeRange root, std::uint64_t depth, const GrowthRules& rules,
                  Strategy& samples, BeforeNode&& before_node = {}) {
  struct PendingNode {
    std::size_t parent;  // whose right child this is; Node::kNoChild for the root and left children
    NodeRange range;
    std::uint64_t depth;
  };
  std::vector<PendingNode> pending{{Node::kNoChild, root, depth}};
  const GrowthParams& params = rules.params;
  const bool reads_summary = rules.reads_summary();

  while (!pending.empty()) {
    const PendingNode task = pending.back();
    pending.pop_back();
    const std::size_t index = nodes.size();
    if (task.parent != Node::kNoChild) nodes[task.parent].right_child_node = index;
    if (before_node(index, task.range, task.depth)) {
      nodes.emplace_back();
      continue;
    }

    bool leaf = rules.leaf_by_size(task.depth, task.range.size());
    NodeSummary summary;
    if (reads_summary) {
      summary = growth_detail::summary_of(samples, task.range);
      leaf = leaf || rules.leaf_by_summary(summary);
    }
    if (leaf && !params.search_leaves) {
      Node node;
      node.depth = task.depth;
      node.target = samples.leaf_label(task.range);
      nodes.push_back(node);
      continue;
    }
    // Under the class's rules leaves search too: their split fields hold the
    // best split of their samples.
    const SplitCandidate split = growth_detail::search_node(samples, task.range, task.depth);
    if (leaf || rules.leaf_by_split(summary, split)) {
      Node node = params.search_leaves ? growth_detail::node_of(task.depth, split) : Node{};
      node.depth = task.depth;
      node.target = samples.leaf_label(task.range);
      nodes.push_back(node);
      continue;
    }
    nodes.push_back(growth_detail::node_of(task.depth, split));

    const std::size_t n_left = samples.partition(task.range, split);
    if (n_left == 0) {
      // Nothing lies below the threshold (only splits that send nothing left
      // are admitted here), so the right child would receive this very set,
      // choose the same split and pass the set on, level after level, until
      // the depth limit made a leaf of it (never, without a limit). Make that
      // final leaf the right child directly: every row gets the same label or
      // the same failure, and growth ends.
      const std::uint64_t max_depth = params.max_depth;
      const std::uint64_t leaf_depth = max_depth > task.depth ? max_depth : task.depth + 1;
      // Its own search would find its parent's split: under the class's
      // rules, which record leaves' splits, it holds that split.
      Node leaf_node = params.search_leaves ? growth_detail::node_of(leaf_depth, split) : Node{};
      leaf_node.depth = leaf_depth;
      leaf_node.target = samples.leaf_label(task.range);
      nodes[index].right_child_node = index + 1;
      nodes.push_back(leaf_node);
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

// The same under the class's rules and the depth limit `max_depth`.
template <typename Nodes, GrowthStrategy Strategy, typename BeforeNode = GrowEveryNode>
void grow_subtree(Nodes& nodes, NodeRange root, std::uint64_t depth, std::uint64_t max_depth,
                  Strategy& samples, BeforeNode&& before_node = {}) {
  grow_subtree(nodes, root, depth, GrowthRules(GrowthParams::of_class(max_depth)), samples,
               std::forward<BeforeNode>(before_node));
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
// ids are consumed). Drawn-threshold trees of classes on unit or whole
// weights read the rows node by node (random_set_growth.h); other rows of one
// length are presorted, ragged ones searched set by set.
NodeArray grow_nodes_keeping_rows(TrainingSet& data, const GrowthParams& params);

}  // namespace kavro
