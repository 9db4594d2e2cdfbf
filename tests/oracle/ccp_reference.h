#pragma once

// Minimal cost-complexity pruning done the plain way, step by step as its
// definition reads (model/cost_complexity.h): every step looks at every node
// for the weakest link and walks each cut up to the root, so it is quadratic,
// for small trees only. Costs are summed and updated in the order scikit-learn
// sums and updates them, so on scikit-learn's trees it gives its numbers bit
// for bit. The tree must carry statistics; nothing is checked.

#include "model/cost_complexity.h"

namespace kavro {

PruningPath reference_pruning_path(const TreeArrays& tree);
TreeArrays reference_pruned(const TreeArrays& tree, double ccp_alpha);

}  // namespace kavro
