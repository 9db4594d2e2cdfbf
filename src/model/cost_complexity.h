#pragma once

// Minimal cost-complexity pruning, as scikit-learn defines it: a subtree's
// cost is the sum over its leaves of (leaf weight / root weight) * leaf
// impurity, plus alpha per leaf; the weakest link (the inner node whose
// subtree saves the least cost per leaf it adds) is pruned first.
//
// The weakest links, precisely. A node's cost r is
// weighted_n_node_samples * impurity / weighted_n_node_samples[root]. An inner
// node t of the current tree whose subtree has L >= 2 leaves of total cost S
// is a link of strength (r(t) - S) / (L - 1). Pruning repeatedly turns the
// weakest link into a leaf; among links of equal strength the one first in
// pre-order goes first, so a link and a link below it of equal strength are
// pruned as one, while equal links side by side are pruned one after the
// other, each a step of the path at the same alpha. It stops when the root's
// subtree has a single leaf.
//
// A side without a child (an inner node with a right child only, which only
// trees grown under the class's rules have) adds neither leaves nor cost. So a
// node whose subtree has a single leaf (only nodes with one child between it
// and the leaf) is no link: cutting it would save no leaf. A node t with one
// child, above the topmost link x below it, is at least as weak as x when it
// costs no more than x (a grown tree's node with one child has that child's
// counts, so t costs what x costs): then t goes first, in x's place, and
// becomes the leaf. When t costs more, x goes alone and t stays above the leaf
// x became, unless a link above t goes.
//
// Both functions throw std::invalid_argument for a tree without statistics,
// with columns of different lengths, children not in pre-order or no labels,
// or whose root weight is not positive or whose weights and impurities are
// not all finite. Working memory: 40 to 70 bytes a node; nothing recurses.

#include <vector>

#include "model/tree_arrays.h"

namespace kavro {

struct PruningPath {
  // Ascending, from 0 (the tree itself) to the root's own: one step per link
  // pruned, equal links side by side giving equal steps.
  std::vector<double> ccp_alphas;
  // Total leaf cost of the tree after each step (the first: of the tree itself).
  std::vector<double> impurities;
};

// The effective alphas of `tree` (which must carry statistics) and the total
// leaf impurity of the tree pruned at each.
PruningPath pruning_path(const TreeArrays& tree);

// `tree` pruned at `ccp_alpha` (>= 0; negative or NaN: std::invalid_argument):
// every step of the path whose alpha is at most ccp_alpha is taken, so that
// pruning at one of pruning_path's alphas gives the tree at that step. At 0
// nothing is pruned, not even links of strength 0 (scikit-learn's rule: 0
// means no pruning). New leaves are labelled by the tree's leaf rule from their
// value row: heaviest, the label of the largest weight (ties: the smallest
// label); first most frequent, with the row as the label counts, the smallest
// of the most frequent labels when the highest count is at least 2, else the
// node's first sample's label, which the columns do not keep: such a new leaf
// throws std::invalid_argument. A new leaf has no children, feature and
// threshold -2 and split_cost 0; every other column is the node's own. The
// result is in pre-order again, its children renumbered.
TreeArrays pruned(const TreeArrays& tree, double ccp_alpha);

}  // namespace kavro
