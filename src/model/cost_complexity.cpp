#include "model/cost_complexity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/large_buffer.h"

namespace kavro {

namespace {

[[noreturn]] void reject(const std::string& what) {
  throw std::invalid_argument("cannot prune the tree: " + what);
}

// Throws unless `tree` is a tree in pre-order with statistics. Linear, with no
// stack: from the last node back, each node's subtree must be the node, its
// left subtree right after it, then its right subtree; the root's must be all.
void check_tree(const TreeArrays& tree) {
  if (!tree.has_statistics) reject("it carries no statistics");
  const std::size_t n = tree.node_count();
  if (n == 0) reject("it has no nodes");
  if (tree.n_labels() == 0) reject("it has no labels");
  for (const std::size_t size :
       {tree.children_right.size(), tree.feature.size(), tree.threshold.size(),
        tree.split_cost.size(), tree.depth.size(), tree.label.size(), tree.n_node_samples.size(),
        tree.weighted_n_node_samples.size(), tree.impurity.size()}) {
    if (size != n) reject("its columns differ in length");
  }
  if (tree.value.size() / tree.n_labels() != n || tree.value.size() % tree.n_labels() != 0) {
    reject("its value column does not hold a row per node");
  }
  const double root_weight = tree.weighted_n_node_samples[0];
  if (!(root_weight > 0.0) || !std::isfinite(root_weight))
    reject("its root weight is not positive");
  LargeVector<std::uint64_t> size(n);
  for (std::size_t i = n; i-- > 0;) {
    if (!std::isfinite(tree.weighted_n_node_samples[i]) || !std::isfinite(tree.impurity[i])) {
      reject("node " + std::to_string(i) + " has a weight or impurity that is not finite");
    }
    const std::int64_t left = tree.children_left[i];
    const std::int64_t right = tree.children_right[i];
    std::uint64_t own = 1;
    if (left != -1) {
      if (left != static_cast<std::int64_t>(i + 1) || i + 1 >= n) {
        reject("node " + std::to_string(i) + "'s left child is not the next node");
      }
      own += size[i + 1];
    }
    if (right != -1) {
      if (right < 0 || static_cast<std::uint64_t>(right) != i + own || i + own >= n) {
        reject("node " + std::to_string(i) +
               "'s right child is not the node after its left subtree");
      }
      own += size[i + own];
    }
    size[i] = own;
  }
  if (size[0] != n) reject("some nodes are not in the root's subtree");
}

// The links of a tree and the step at which each is pruned, found in one pass
// from the last node to the root.
//
// Each subtree keeps its links still to be pruned, strongest on top, in a
// pairing heap. At a node t the children's heaps are joined. With every link
// in them cut, t's subtree is t over its children as leaves (of total cost S,
// L leaves), and t's strength is (r(t) - S) / (L - 1). Weakest-link pruning
// cuts the links below t from the weakest up, and t as soon as no link left
// below it is weaker (t is first in pre-order, so it wins ties). Each cut
// below only raises t's strength, and once the next link is no weaker than t
// neither is any after it. So the links cut before t are found from the
// strongest down: while the strongest link left is at least as strong as t
// with it cut, it is taken back (S and L as before its cut, t's strength
// lowered). Then t's strength is final and t joins the heap. Each link is
// taken back at most once: O(n log n) in all, whatever the depth.
class Links {
 public:
  explicit Links(const TreeArrays& tree)
      : tree_(tree),
        root_weight_(tree.weighted_n_node_samples[0]),
        alpha_(tree.node_count()),
        saved_cost_(tree.node_count()),
        saved_leaves_(tree.node_count()),
        child_(tree.node_count()),
        sibling_(tree.node_count()) {
    const std::size_t n = tree.node_count();
    // The subtrees still waiting for their parent: a node's left subtree
    // ends right before it in this pass, so its entry is on top.
    std::vector<Pending> pending;
    for (std::size_t i = n; i-- > 0;) {
      saved_leaves_[i] = 0;
      const std::int64_t left = tree.children_left[i];
      const std::int64_t right = tree.children_right[i];
      const double own_cost = node_cost(i);
      if (left < 0 && right < 0) {
        pending.push_back({kNone, own_cost});
        continue;
      }
      std::int64_t heap = kNone;
      double cost = 0.0;  // the subtree's leaves', with every link below cut
      std::int64_t leaves = 0;
      for (const std::int64_t child : {left, right}) {
        if (child < 0) continue;
        const Pending below = pending.back();
        pending.pop_back();
        heap = meld(heap, below.heap);
        cost = leaves == 0 ? below.cut_cost : cost + below.cut_cost;
        ++leaves;
      }
      if (leaves == 1) {
        // One child: below t is a single leaf until the strongest link below
        // (the leaf's own) is taken back. t replaces that link when t costs
        // no more than that leaf; otherwise the chain stays.
        if (heap == kNone || own_cost > cost) {
          pending.push_back({heap, cost});
          continue;
        }
        heap = take_back(heap, cost, leaves);
      }
      while (heap != kNone && alpha_[heap] >= strength(own_cost, cost, leaves)) {
        heap = take_back(heap, cost, leaves);
      }
      alpha_[i] = strength(own_cost, cost, leaves);
      saved_cost_[i] = own_cost - cost;
      saved_leaves_[i] = leaves - 1;
      child_[i] = kNone;
      sibling_[i] = kNone;
      pending.push_back({meld(heap, static_cast<std::int64_t>(i)), own_cost});
    }
  }

  // Whether node i is pruned at some step, at alpha(i), as one link.
  bool is_link(std::size_t i) const noexcept { return saved_leaves_[i] > 0; }
  double alpha(std::size_t i) const noexcept { return alpha_[i]; }
  double saved_cost(std::size_t i) const noexcept { return saved_cost_[i]; }

  double node_cost(std::size_t i) const noexcept {
    return tree_.weighted_n_node_samples[i] * tree_.impurity[i] / root_weight_;
  }

 private:
  static constexpr std::int64_t kNone = -1;

  // A subtree done, waiting for its parent: its heap of links, and its leaves'
  // cost with all of them cut (a single leaf then).
  struct Pending {
    std::int64_t heap;
    double cut_cost;
  };

  static double strength(double own_cost, double cost, std::int64_t leaves) noexcept {
    return (own_cost - cost) / static_cast<double>(leaves - 1);
  }

  // Whether link a is pruned after link b: stronger, or as strong and later in pre-order.
  bool after(std::int64_t a, std::int64_t b) const noexcept {
    return alpha_[a] > alpha_[b] || (alpha_[a] == alpha_[b] && a > b);
  }

  // Takes the strongest link of `heap` back into the subtree: its leaves and
  // cost are those it had before the cut. Returns the rest of the heap.
  std::int64_t take_back(std::int64_t heap, double& cost, std::int64_t& leaves) noexcept {
    cost -= saved_cost_[heap];
    leaves += saved_leaves_[heap];
    saved_leaves_[heap] = 0;
    return pop(heap);
  }

  std::int64_t meld(std::int64_t a, std::int64_t b) noexcept {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (after(b, a)) std::swap(a, b);
    sibling_[b] = child_[a];
    child_[a] = b;
    return a;
  }

  // The heap without its top: its subheaps melded in pairs from the first,
  // then the pairs from the last.
  std::int64_t pop(std::int64_t top) noexcept {
    std::int64_t rest = child_[top];
    std::int64_t pairs = kNone;  // melded pairs, the last first, through sibling_
    while (rest != kNone) {
      const std::int64_t a = rest;
      const std::int64_t b = sibling_[a];
      if (b == kNone) {
        sibling_[a] = pairs;
        pairs = a;
        break;
      }
      rest = sibling_[b];
      sibling_[a] = kNone;
      sibling_[b] = kNone;
      const std::int64_t pair = meld(a, b);
      sibling_[pair] = pairs;
      pairs = pair;
    }
    std::int64_t heap = kNone;
    while (pairs != kNone) {
      const std::int64_t next = sibling_[pairs];
      sibling_[pairs] = kNone;
      heap = meld(heap, pairs);
      pairs = next;
    }
    return heap;
  }

  const TreeArrays& tree_;
  double root_weight_;
  LargeVector<double> alpha_;
  LargeVector<double> saved_cost_;             // r(t) - S at the cut
  LargeVector<std::int64_t> saved_leaves_;     // L - 1 at the cut; 0: no link
  LargeVector<std::int64_t> child_, sibling_;  // the pairing heaps
};

std::int32_t new_leaf_label(const TreeArrays& tree, std::size_t node) {
  const std::size_t n_labels = tree.n_labels();
  const double* row = tree.value.data() + node * n_labels;
  std::size_t best = 0;
  for (std::size_t k = 1; k < n_labels; ++k) {
    if (row[k] > row[best]) best = k;
  }
  if (tree.params.leaf_rule == LeafRule::first_most_frequent && !(row[best] >= 2.0)) {
    reject("node " + std::to_string(node) +
           " would be a leaf labelled by its first sample, which the tree does not keep");
  }
  return tree.labels[best];
}

}  // namespace

PruningPath pruning_path(const TreeArrays& tree) {
  check_tree(tree);
  const Links links(tree);
  const std::size_t n = tree.node_count();
  std::vector<std::int64_t> steps;
  double impurity = 0.0;  // the leaves' costs, summed in pre-order
  for (std::size_t i = 0; i < n; ++i) {
    if (links.is_link(i)) steps.push_back(static_cast<std::int64_t>(i));
    if (tree.is_leaf(i)) impurity += links.node_cost(i);
  }
  std::sort(steps.begin(), steps.end(), [&](std::int64_t a, std::int64_t b) {
    const double alpha_a = links.alpha(static_cast<std::size_t>(a));
    const double alpha_b = links.alpha(static_cast<std::size_t>(b));
    return alpha_a < alpha_b || (alpha_a == alpha_b && a < b);
  });
  PruningPath path;
  path.ccp_alphas.reserve(steps.size() + 1);
  path.impurities.reserve(steps.size() + 1);
  path.ccp_alphas.push_back(0.0);
  path.impurities.push_back(impurity);
  for (const std::int64_t step : steps) {
    const auto node = static_cast<std::size_t>(step);
    // Once the root is a leaf the total is its own cost, not a sum of steps.
    impurity = node == 0 ? links.node_cost(0) : impurity + links.saved_cost(node);
    path.ccp_alphas.push_back(links.alpha(node));
    path.impurities.push_back(impurity);
  }
  return path;
}

TreeArrays pruned(const TreeArrays& tree, double ccp_alpha) {
  if (!(ccp_alpha >= 0.0)) reject("ccp_alpha must be a number at least 0");
  check_tree(tree);
  if (ccp_alpha == 0.0) return tree;
  const std::size_t n = tree.node_count();
  const Links links(tree);
  const auto becomes_leaf = [&](std::size_t i) {
    return links.is_link(i) && links.alpha(i) <= ccp_alpha;
  };

  // Each kept node's index in the pruned tree, which keeps the original's
  // pre-order: kKept marks a node whose parent is kept and not cut.
  constexpr std::int64_t kGone = -1;
  constexpr std::int64_t kKept = -2;
  LargeVector<std::int64_t> new_index(n);
  std::fill(new_index.begin(), new_index.end(), kGone);
  new_index[0] = kKept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (new_index[i] == kGone) continue;
    new_index[i] = static_cast<std::int64_t>(count++);
    if (becomes_leaf(i)) continue;
    if (tree.children_left[i] >= 0)
      new_index[static_cast<std::size_t>(tree.children_left[i])] = kKept;
    if (tree.children_right[i] >= 0)
      new_index[static_cast<std::size_t>(tree.children_right[i])] = kKept;
  }

  TreeArrays out;
  out.params = tree.params;
  out.n_features = tree.n_features;
  out.labels = tree.labels;
  out.has_statistics = true;
  out.resize_columns(count, true);
  const std::size_t n_labels = tree.n_labels();
  for (std::size_t i = 0; i < n; ++i) {
    if (new_index[i] < 0) continue;
    const auto j = static_cast<std::size_t>(new_index[i]);
    if (becomes_leaf(i)) {
      out.children_left[j] = -1;
      out.children_right[j] = -1;
      out.feature[j] = -2;
      out.threshold[j] = -2.0f;
      out.split_cost[j] = 0.0f;
      out.label[j] = new_leaf_label(tree, i);
    } else {
      const std::int64_t left = tree.children_left[i];
      const std::int64_t right = tree.children_right[i];
      out.children_left[j] = left < 0 ? -1 : new_index[static_cast<std::size_t>(left)];
      out.children_right[j] = right < 0 ? -1 : new_index[static_cast<std::size_t>(right)];
      out.feature[j] = tree.feature[i];
      out.threshold[j] = tree.threshold[i];
      out.split_cost[j] = tree.split_cost[i];
      out.label[j] = tree.label[i];
    }
    out.depth[j] = tree.depth[i];
    out.n_node_samples[j] = tree.n_node_samples[i];
    out.weighted_n_node_samples[j] = tree.weighted_n_node_samples[i];
    out.impurity[j] = tree.impurity[i];
    std::copy_n(tree.value.begin() + static_cast<std::ptrdiff_t>(i * n_labels), n_labels,
                out.value.begin() + static_cast<std::ptrdiff_t>(j * n_labels));
  }
  return out;
}

}  // namespace kavro
