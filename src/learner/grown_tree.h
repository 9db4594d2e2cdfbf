#pragma once

// A fit for callers that read more than labels: the tree and, per node, what
// its training samples were. The class KavroDecisionTree needs only the
// nodes (growth.h, grow_nodes); the package's estimators take this.

#include <cstdint>
#include <vector>

#include "common/large_buffer.h"
#include "learner/growth_params.h"
#include "learner/training_set.h"
#include "model/node.h"

namespace kavro {

struct GrownTree {
  NodeArray nodes;  // pre-order, as grow_nodes gives them
  GrowthParams params;
  std::size_t n_features = 0;  // the training rows' length
  // The training labels, ascending: the columns of `value`.
  std::vector<std::int32_t> labels;
  // Per node, in the order of `nodes`:
  LargeVector<std::uint64_t> n_node_samples;   // training samples that reach it
  LargeVector<double> weighted_n_node_samples;  // their weight
  LargeVector<double> value;     // n_nodes x labels.size(), row-major: weight per label
  LargeVector<double> impurity;  // of its own samples, under params.criterion (criterion.h)
};

// Grows the tree of `data` under `params` and counts what reached each node.
// A leaf's counts are sums over its samples in row order; an inner node's
// are its left child's plus its right child's, so they never depend on the
// number of threads. Throws as grow_nodes.
GrownTree grow_with_statistics(TrainingSet data, const GrowthParams& params);

}  // namespace kavro
