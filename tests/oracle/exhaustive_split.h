#pragma once

// The definition of the split search, kept out of the shipped learner: tests,
// fuzz targets and benchmarks check the fast search and the grown trees against
// it. Too slow for anything but small sets.

#include <cstdint>
#include <span>

#include "tree/growth_strategies.h"
#include "tree/sample.h"
#include "tree/split_search.h"

namespace kavro {

// The cost of a split's two groups under the labels `classes`, from the
// samples' own labels (an unlabelled sample counts towards its group's size
// only): the oracle's own single-precision arithmetic, not the learner's.
float gini_index(const SplitGroups& groups, std::span<const std::int32_t> classes);

// best_split's result found by the definition: every candidate partitioned and
// scored from scratch, O(n^2 * f * classes), with the same checks and errors.
SplitCandidate exhaustive_best_split(SampleSet x);

// Growth node by node with the definition of the search.
using ExhaustiveSetGrowth = SetGrowthBy<exhaustive_best_split>;

}  // namespace kavro
