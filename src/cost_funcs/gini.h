#pragma once

#include <cstdint>
#include <span>

#include "tree/sample.h"

namespace kavro {

// Gini cost of a binary split:
//
//   cost = sum over the non-empty groups g (left, then right) of
//          (1 - sum over c in classes of p(g, c)^2) * (|g| / N)
//
// with p(g, c) = count(g, c) / |g| and N = |left| + |right|. Every step is one
// single-precision operation in exactly this order: each p*p is rounded before it
// is added, the inner sum runs in the order of `classes`, and the weight |g| / N
// is a quotient formed before it multiplies the impurity. Costs are compared
// exactly and ties go to the earliest candidate, so this order is part of the
// result, not an implementation detail.

// The cost from per-class counts: left_counts[c] and right_counts[c] count the
// samples of each group whose label is classes[c]. A group's size may exceed the
// sum of its counts (labels not listed in classes add to no proportion).
float gini_from_counts(std::span<const std::uint64_t> left_counts, std::uint64_t left_size,
                       std::span<const std::uint64_t> right_counts,
                       std::uint64_t right_size) noexcept;

// The cost of the two groups of a split under the labels `classes`.
float gini_index(SplitGroups groups, std::span<const std::int32_t> classes);

}  // namespace kavro
