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

// The best split of `x`: the lowest Gini cost; among equal costs the candidate of
// the earliest sample of `x`, and within one sample the lowest feature index.
// Every sample proposes its own value of every feature below the first sample's
// row length as a threshold.
//
// Expects a non-empty set of labelled samples whose first row has a value and
// whose other rows are at least as long as the first; otherwise throws
// MissingClassError or InvalidTrainingDataError. Candidates are evaluated on the
// shared worker pool; the result does not depend on its size.
SplitCandidate best_split(SampleSet x);

}  // namespace kavro
