#pragma once

#include <cstdint>
#include <span>

#include "learner/training_set.h"

namespace kavro {

// The label of a leaf: the smallest of the most frequent labels when the highest
// count is at least 2; otherwise (no label repeats) the label of the set's first
// sample. `labels` are the set's distinct labels in order of first appearance
// and `counts` their numbers of samples, so labels[0] is the first sample's.
std::int32_t leaf_label(std::span<const std::int32_t> labels,
                        std::span<const std::uint64_t> counts) noexcept;

// The same rule over a non-empty set of samples.
std::int32_t leaf_label(RowSet set);

}  // namespace kavro
