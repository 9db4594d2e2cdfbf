/*
 * Replays weakest-link pruning on a tree's arrays, either to list the total leaf cost after each
 * cut or to build the tree that is left at one alpha. Both entry points drive the same loop
 * through two callbacks: one is asked before a cut whether to go on, the other is told of the cut
 * afterwards. The loop leaves the input untouched and marks which nodes remain and which of those
 * are leaves; the pruned copy is built from these marks.
 */
#include "ccp_reference.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kavro {

namespace {

// Both vectors are indexed by the input tree's node numbers. A node below a cut has both flags
// false, the cut node itself both true.
struct Pruning {
  std::vector<bool> is_leaf;  // in the current tree
  std::vector<bool> in_tree;
};

// Prunes the weakest link while `go_on(alpha)` says so, calling `step(alpha,
// total leaf cost)` after each cut.
template <typename GoOn, typename Step>
Pruning weakest_links(const TreeArrays& tree, GoOn go_on, Step step) {
  const std::size_t n = tree.node_count();
  const double root_weight = tree.weighted_n_node_samples[0];
  std::vector<double> cost(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiply first, then divide: another order could round differently and break the bit-for-bit
    // match. A node of weight 4 and impurity 0.5 under a root of weight 16 costs 4 * 0.5 / 16 =
    // 0.125.
    cost[i] = tree.weighted_n_node_samples[i] * tree.impurity[i] / root_weight;
  }
  std::vector<std::int64_t> parent(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.children_left[i] >= 0) parent[tree.children_left[i]] = static_cast<std::int64_t>(i);
    if (tree.children_right[i] >= 0) parent[tree.children_right[i]] = static_cast<std::int64_t>(i);
  }
  Pruning state{std::vector<bool>(n), std::vector<bool>(n, true)};
  std::vector<double> branch_cost(n, 0.0);
  std::vector<std::int64_t> leaves(n, 0);
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    if (!tree.is_leaf(leaf)) continue;
    state.is_leaf[leaf] = true;
    branch_cost[leaf] = cost[leaf];
    for (std::int64_t up = parent[leaf]; up >= 0; up = parent[up]) {
      branch_cost[up] += cost[leaf];
      leaves[up] += 1;
    }
  }
  // A chain of lone children ending in one leaf has leaves == 1, which would make the divisor of
  // its alpha zero, so a link needs two.
  const auto is_link = [&](std::size_t i) {
    return state.in_tree[i] && !state.is_leaf[i] && leaves[i] >= 2;
  };
  while (is_link(0)) {
    double weakest = std::numeric_limits<double>::max();
    std::size_t cut = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_link(i)) continue;
      // With cost 0.5, branch cost 0.2 and 3 leaves, alpha is 0.3 / 2 = 0.15. The strict
      // comparison below keeps the lowest-numbered node on a tie.
      const double alpha = (cost[i] - branch_cost[i]) / static_cast<double>(leaves[i] - 1);
      if (alpha < weakest) {
        weakest = alpha;
        cut = i;
      }
    }
    if (!go_on(weakest)) break;
    std::vector<std::size_t> below{cut};
    while (!below.empty()) {
      const std::size_t i = below.back();
      below.pop_back();
      state.in_tree[i] = false;
      state.is_leaf[i] = false;
      if (tree.children_left[i] >= 0)
        below.push_back(static_cast<std::size_t>(tree.children_left[i]));
      if (tree.children_right[i] >= 0)
        below.push_back(static_cast<std::size_t>(tree.children_right[i]));
    }
    state.in_tree[cut] = true;
    state.is_leaf[cut] = true;
    // A branch of 3 leaves becomes one leaf, so each ancestor loses 2. This and the cost
    // difference must be taken before the entries they read are overwritten.
    const std::int64_t fewer = leaves[cut] - 1;
    leaves[cut] = 0;
    const double more = cost[cut] - branch_cost[cut];
    branch_cost[cut] = cost[cut];
    for (std::int64_t up = parent[cut]; up >= 0; up = parent[up]) {
      leaves[up] -= fewer;
      branch_cost[up] += more;
    }
    step(weakest, branch_cost[0]);
  }
  return state;
}

}  // namespace

PruningPath reference_pruning_path(const TreeArrays& tree) {
  PruningPath path;
  double total = 0.0;
  for (std::size_t i = 0; i < tree.node_count(); ++i) {
    if (tree.is_leaf(i))
      total += tree.weighted_n_node_samples[i] * tree.impurity[i] / tree.weighted_n_node_samples[0];
  }
  // The path opens with the unpruned tree at alpha 0, so it has one entry more than there are
  // cuts.
  path.ccp_alphas.push_back(0.0);
  path.impurities.push_back(total);
  weakest_links(
      tree, [](double) { return true; },
      [&](double alpha, double impurity) {
        path.ccp_alphas.push_back(alpha);
        path.impurities.push_back(impurity);
      });
  return path;
}

// Cuts while the weakest alpha is at most ccp_alpha, equality included; zero returns the tree
// whole, even where a link has alpha 0.
TreeArrays reference_pruned(const TreeArrays& tree, double ccp_alpha) {
  if (ccp_alpha == 0.0) return tree;
  const Pruning state = weakest_links(
      tree, [&](double alpha) { return alpha <= ccp_alpha; }, [](double, double) {});
  TreeArrays out;
  out.params = tree.params;
  out.n_features = tree.n_features;
  out.labels = tree.labels;
  out.has_statistics = true;
  const std::size_t n_labels = tree.n_labels();
  // Copies the kept nodes depth first, left first: (original, parent in the copy, is left).
  struct Record {
    std::size_t node;
    std::int64_t parent;
    bool is_left;
  };
  std::vector<Record> stack{{0, -1, false}};
  while (!stack.empty()) {
    const Record record = stack.back();
    stack.pop_back();
    const std::size_t i = record.node;
    const auto id = static_cast<std::int64_t>(out.children_left.size());
    if (record.parent >= 0) {
      (record.is_left ? out.children_left : out.children_right)[record.parent] = id;
    }
    const bool leaf = state.is_leaf[i];
    const bool new_leaf = leaf && !tree.is_leaf(i);
    out.children_left.push_back(-1);
    out.children_right.push_back(-1);
    out.feature.push_back(new_leaf ? -2 : tree.feature[i]);
    out.threshold.push_back(new_leaf ? -2.0f : tree.threshold[i]);
    out.split_cost.push_back(new_leaf ? 0.0f : tree.split_cost[i]);
    out.depth.push_back(record.parent < 0 ? 0 : out.depth[record.parent] + 1);
    std::int32_t label = tree.label[i];
    if (new_leaf) {
      // The first of the heaviest labels.
      std::size_t best = 0;
      for (std::size_t k = 0; k < n_labels; ++k) {
        // Strictly greater keeps the earlier label on a tie: weights 2, 3, 3 pick the second.
        if (tree.value[i * n_labels + k] > tree.value[i * n_labels + best]) best = k;
      }
      if (tree.params.leaf_rule == LeafRule::first_most_frequent &&
          tree.value[i * n_labels + best] < 2.0) {
        throw std::invalid_argument("first sample unknown");
      }
      label = tree.labels[best];
    }
    out.label.push_back(label);
    out.n_node_samples.push_back(tree.n_node_samples[i]);
    out.weighted_n_node_samples.push_back(tree.weighted_n_node_samples[i]);
    out.impurity.push_back(tree.impurity[i]);
    for (std::size_t k = 0; k < n_labels; ++k) out.value.push_back(tree.value[i * n_labels + k]);
    if (!leaf) {
      // The right child is pushed first so that the left is popped next and gets the number right
      // after its parent.
      if (tree.children_right[i] >= 0)
        stack.push_back({static_cast<std::size_t>(tree.children_right[i]), id, false});
      if (tree.children_left[i] >= 0)
        stack.push_back({static_cast<std::size_t>(tree.children_left[i]), id, true});
    }
  }
  return out;
}

}  // namespace kavro
