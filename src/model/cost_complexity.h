#pragma once

// Minimal cost-complexity pruning, as scikit-learn defines it: a subtree's
// cost is the sum over its leaves of (leaf weight / root weight) * leaf
// impurity, plus alpha per leaf; the weakest link (the inner node whose
// subtree saves the least cost per leaf it adds) is pruned first.

#include <vector>

#include "model/tree_arrays.h"

namespace kavro {

struct PruningPath {
  std::vector<double> ccp_alphas;  // ascending, from 0 up to the root's own
  std::vector<double> impurities;  // total leaf impurity of the tree pruned at each
};

// The effective alphas of `tree` (which must carry statistics) and the total
// leaf impurity of the tree pruned at each.
PruningPath pruning_path(const TreeArrays& tree);

// `tree` pruned at `ccp_alpha` (>= 0): every inner node whose subtree's
// weakest link is at most ccp_alpha becomes a leaf, labelled by the tree's
// leaf rule from its counts. The result is in pre-order again.
TreeArrays pruned(const TreeArrays& tree, double ccp_alpha);

}  // namespace kavro
