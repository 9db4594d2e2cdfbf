// Tree growth: a node's split search, then its whole left subtree, then its right
// subtree (pre-order), driven by an explicit stack instead of recursion so that
// a tree as deep as its training set needs no stack per level.
#include <algorithm>
#include <memory>
#include <vector>

#include "tree/leaf_label.h"
#include "tree/node.h"
#include "tree/split_search.h"

namespace kavro {

namespace {

// A node still to be grown from the samples order[begin, end) at level `depth`.
struct PendingNode {
  Node* node;
  std::size_t begin;
  std::size_t end;
  std::uint64_t depth;
};

// The one stop rule: the depth limit reached exactly, or too few samples to split.
bool is_leaf(std::uint64_t depth, std::uint64_t max_depth, std::size_t n_samples) {
  return depth == max_depth || n_samples < 3;
}

void set_split(Node& node, std::uint64_t depth, const SplitCandidate& split) {
  node.depth = depth;
  node.gini = split.gini;
  node.split_value = split.split_value;
  node.split_index = split.split_index;
}

}  // namespace

Node::Node(std::uint64_t depth, std::uint64_t max_depth, SampleSet dataset) {
  // Every node's set is a contiguous range of `order`: after a node's search, its
  // range is rearranged into left group then right group, each in set order, so
  // both children's ranges keep the order of the training rows.
  SampleRefs order(dataset.begin(), dataset.end());
  std::vector<PendingNode> pending{{this, 0, order.size(), depth}};

  while (!pending.empty()) {
    const PendingNode task = pending.back();
    pending.pop_back();
    Node& node = *task.node;
    const SampleSet set(order.data() + task.begin, task.end - task.begin);

    // Leaves search too: their split fields hold the best split of their samples.
    const SplitCandidate split = best_split(set);
    set_split(node, task.depth, split);
    if (is_leaf(task.depth, max_depth, set.size())) {
      node.target = leaf_label(set);
      continue;
    }

    const SplitGroups groups = split_into_groups(split.split_index, split.split_value, set);
    if (groups.left.empty()) {
      // Nothing lies below the threshold, so the right child would receive this
      // very set, choose the same split and pass the set on, level after level,
      // until the depth limit made a leaf of it (never, without a limit). Make
      // that final leaf the right child directly: every row gets the same label
      // or the same failure, and growth ends.
      auto leaf = std::make_unique<Node>();
      set_split(*leaf, max_depth > task.depth ? max_depth : task.depth + 1, split);
      leaf->target = leaf_label(set);
      node.right_child_node = std::move(leaf);
      continue;
    }

    const auto middle = std::copy(groups.left.begin(), groups.left.end(),
                                  order.begin() + static_cast<std::ptrdiff_t>(task.begin));
    std::copy(groups.right.begin(), groups.right.end(), middle);
    const std::size_t split_at = task.begin + groups.left.size();

    // The threshold's own sample is never below itself, so the right group is
    // never empty here.
    node.left_child_node = std::make_unique<Node>();
    node.right_child_node = std::make_unique<Node>();
    pending.push_back({node.right_child_node.get(), split_at, task.end, task.depth + 1});
    pending.push_back({node.left_child_node.get(), task.begin, split_at, task.depth + 1});
  }
}

}  // namespace kavro
