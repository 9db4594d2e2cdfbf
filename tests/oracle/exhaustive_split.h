#pragma once

// The definition of the split search, kept out of the shipped learner: tests,
// fuzz targets and benchmarks check the fast search and the grown trees against
// it. Too slow for anything but small sets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "learner/growth_strategies.h"
#include "learner/split_search.h"
#include "learner/training_set.h"

namespace kavro {

// The cost of the two groups of a split under the labels `classes`, each group
// given by its samples' labels (absent for an unlabelled sample, which counts
// towards its group's size only).
float gini_index(std::span<const std::optional<std::int32_t>> left,
                 std::span<const std::optional<std::int32_t>> right,
                 std::span<const std::int32_t> classes);

// The same for the groups of a split of rows of `data`, from their labels, by
// the oracle's own single-precision arithmetic rather than the learner's, so
// that the trees grown with the definition check that arithmetic too.
float gini_index(const TrainingSet& data, const SplitGroups& groups,
                 std::span<const std::int32_t> classes);

// The distinct labels of `set` in order of first appearance.
std::vector<std::int32_t> class_list(RowSet set);

// best_split's result found by the definition: every candidate partitioned and
// scored from scratch, O(n^2 * f * classes), with the same checks and errors.
SplitCandidate exhaustive_best_split(RowSet set);

// Growth node by node with the definition of the search.
class ExhaustiveSetGrowth : public SetGrowth {
 public:
  using SetGrowth::SetGrowth;
  SplitCandidate search(NodeRange node) const { return exhaustive_best_split(set_of(node)); }
};

}  // namespace kavro
