#pragma once

#include <cstdint>
#include <span>

#include "learner/criterion.h"

namespace kavro {

// Gini cost of a binary split:
//
//   cost = sum over the non-empty groups g (left, then right) of
//          (1 - sum over c in classes of p(g, c)^2) * (|g| / N)
//
// with p(g, c) = count(g, c) / |g| and N = |left| + |right|, every step one
// single-precision operation in the order GiniCriterion (criterion.h) writes
// out. left_counts[c] and right_counts[c] count the samples of each group
// whose label is classes[c]. A group's size may exceed the sum of its counts
// (labels not listed in classes add to no proportion).
inline float gini_from_counts(std::span<const std::uint64_t> left_counts, std::uint64_t left_size,
                              std::span<const std::uint64_t> right_counts,
                              std::uint64_t right_size) noexcept {
  return GiniCriterion::cost<std::uint64_t>(left_counts, left_size, right_counts, right_size,
                                            left_size + right_size);
}

}  // namespace kavro
