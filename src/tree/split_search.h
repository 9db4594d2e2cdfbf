#pragma once

#include <cstdint>
#include <vector>

#include "tree/sample.h"

namespace kavro {

// One proposed split: a feature index, a threshold taken from a sample, and its cost.
struct SplitCandidate {
  std::uint64_t split_index = 0;
  float split_value = 0.0f;
  float gini = 0.0f;
};

// Divides `dataset` by the threshold test on feature `index`, keeping the order of
// `dataset` in both groups. Throws InvalidTrainingDataError when a sample has no
// value at `index`.
SplitGroups split_into_groups(std::uint64_t index, float value, SampleSet dataset);

// The distinct labels of `x` in order of first appearance. Throws MissingClassError
// when a sample has no label.
std::vector<std::int32_t> class_list(SampleSet x);

// The best split of `x`. Every sample proposes its own value of every feature
// below the first sample's row length as a threshold, and the candidate's cost is
// gini_index of its two groups under class_list(x). The result is the cheapest
// candidate; among equal costs the one of the earliest sample of `x`, and within
// one sample the lowest feature index.
//
// Expects a non-empty set of labelled samples whose first row has a value and
// whose other rows are at least as long as the first; otherwise throws
// MissingClassError or InvalidTrainingDataError. Runs in O(f * n log n + f * n *
// classes), features spread over the shared worker pool; the result does not
// depend on the pool's size.
SplitCandidate best_split(SampleSet x);

// Throws unless `x` meets the expectations of the search above: non-empty, a
// first row with a value, no row shorter than the first, fewer than 2^32
// samples (labels are checked with the class list). Returns the feature
// count: the first row's length.
std::size_t checked_feature_count(SampleSet x);

}  // namespace kavro
