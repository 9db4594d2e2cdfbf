#pragma once

#include <cstdint>

#include "learner/training_set.h"

namespace kavro {

// One proposed split: a feature index, a threshold taken from a sample, and its cost.
struct SplitCandidate {
  std::uint64_t split_index = 0;
  float split_value = 0.0f;
  float cost = 0.0f;  // rounded to float: what a node records
  // The cost in the criterion's own precision (a Gini cost is a float).
  double exact_cost = 0.0;
  // Whether any candidate was admitted (under the class's rules, always).
  bool found = true;
};

// What the stop rule reads of a node's samples besides their number.
struct NodeSummary {
  double weight = 0.0;    // the samples' weight (their number without weights)
  double impurity = 0.0;  // under the growth's criterion
};

// Divides `set` by the threshold test on feature `index`, keeping the order of
// `set` in both groups. Throws InvalidTrainingDataError when a row has no
// value at `index`.
SplitGroups split_into_groups(std::uint64_t index, float value, RowSet set);

// The best split of `set`. Every sample proposes its own value of every feature
// below the first sample's row length as a threshold, and the candidate's cost is
// the Gini cost of its two groups, over the set's classes in order of first
// appearance. The result is the cheapest candidate; among equal costs the one
// of the earliest sample of `set`, and within one sample the lowest feature
// index.
//
// Expects a non-empty set whose first row has a value and whose other rows are
// at least as long as the first; otherwise throws InvalidTrainingDataError.
// Runs in O(f * n log n + f * n * classes), features spread over the shared
// worker pool; the result does not depend on the pool's size.
SplitCandidate best_split(RowSet set);

// Throws unless `set` meets the expectations of the search above: non-empty, a
// first row with a value, no row shorter than the first, fewer than 2^32
// samples. Returns the feature count: the first row's length.
std::size_t checked_feature_count(RowSet set);

}  // namespace kavro
