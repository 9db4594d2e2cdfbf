/*
 * Counts each class's labels in the two groups of a split, then gets the cost from
 * gini_from_counts.
 */
#include "cost_funcs/gini.h"

#include <algorithm>
#include <vector>

namespace kavro {

namespace {

std::vector<std::uint64_t> count_classes(std::span<const std::optional<std::int32_t>> group,
                                         std::span<const std::int32_t> classes) {
  std::vector<std::uint64_t> counts(classes.size(), 0);
  for (std::size_t c = 0; c < classes.size(); ++c) {
    // An empty optional equals no class, so {1, empty, 1} under classes {0, 1} counts as {0, 2}.
    counts[c] = static_cast<std::uint64_t>(std::count(group.begin(), group.end(), classes[c]));
  }
  return counts;
}

}  // namespace

float gini_index(std::span<const std::optional<std::int32_t>> left,
                 std::span<const std::optional<std::int32_t>> right,
                 std::span<const std::int32_t> classes) {
  const std::vector<std::uint64_t> left_counts = count_classes(left, classes);
  const std::vector<std::uint64_t> right_counts = count_classes(right, classes);
  // Sizes include samples that no class counted: the group above divides by 3, not 2.
  return gini_from_counts(left_counts, left.size(), right_counts, right.size());
}

}  // namespace kavro
