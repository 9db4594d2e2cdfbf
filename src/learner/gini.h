#pragma once

#include <cstdint>
#include <span>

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

namespace gini_detail {

// (1 - score) * (size / n_samples) for one non-empty group.
inline float group_term(std::span<const std::uint64_t> class_counts, std::uint64_t group_size,
                        float n_samples) noexcept {
  const float size = static_cast<float>(group_size);
  float score = 0.0f;
  for (const std::uint64_t count : class_counts) {
    const float p = static_cast<float>(count) / size;
    const float p_squared = p * p;
    score = score + p_squared;
  }
  const float impurity = 1.0f - score;
  const float weight = size / n_samples;
  return impurity * weight;
}

}  // namespace gini_detail

// The cost from per-class counts: left_counts[c] and right_counts[c] count the
// samples of each group whose label is classes[c]. A group's size may exceed the
// sum of its counts (labels not listed in classes add to no proportion). Inline:
// the split search calls it once per run of equal values.
inline float gini_from_counts(std::span<const std::uint64_t> left_counts, std::uint64_t left_size,
                              std::span<const std::uint64_t> right_counts,
                              std::uint64_t right_size) noexcept {
  const float n_samples = static_cast<float>(left_size + right_size);
  float cost = 0.0f;
  if (left_size != 0) cost = cost + gini_detail::group_term(left_counts, left_size, n_samples);
  if (right_size != 0) cost = cost + gini_detail::group_term(right_counts, right_size, n_samples);
  return cost;
}

}  // namespace kavro
