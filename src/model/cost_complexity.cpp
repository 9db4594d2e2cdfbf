#include "model/cost_complexity.h"

#include <stdexcept>

namespace kavro {

PruningPath pruning_path(const TreeArrays&) { throw std::logic_error("pruning is not built yet"); }

TreeArrays pruned(const TreeArrays&, double) { throw std::logic_error("pruning is not built yet"); }

}  // namespace kavro
