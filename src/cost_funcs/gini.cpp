#include "cost_funcs/gini.h"

#include <algorithm>
#include <vector>

namespace kavro {

namespace {

// (1 - score) * (size / n_samples) for one non-empty group.
float group_term(std::span<const std::uint64_t> class_counts, std::uint64_t group_size,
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

std::vector<std::uint64_t> count_classes(const SampleRefs& group,
                                         std::span<const std::int32_t> classes) {
  std::vector<std::uint64_t> counts(classes.size(), 0);
  for (std::size_t c = 0; c < classes.size(); ++c) {
    counts[c] = static_cast<std::uint64_t>(
        std::count_if(group.begin(), group.end(),
                      [label = classes[c]](const Sample* s) { return s->class_ == label; }));
  }
  return counts;
}

}  // namespace

float gini_from_counts(std::span<const std::uint64_t> left_counts, std::uint64_t left_size,
                       std::span<const std::uint64_t> right_counts,
                       std::uint64_t right_size) noexcept {
  const float n_samples = static_cast<float>(left_size + right_size);
  float cost = 0.0f;
  if (left_size != 0) cost = cost + group_term(left_counts, left_size, n_samples);
  if (right_size != 0) cost = cost + group_term(right_counts, right_size, n_samples);
  return cost;
}

float gini_index(SplitGroups groups, std::span<const std::int32_t> classes) {
  const std::vector<std::uint64_t> left_counts = count_classes(groups.left, classes);
  const std::vector<std::uint64_t> right_counts = count_classes(groups.right, classes);
  return gini_from_counts(left_counts, groups.left.size(), right_counts, groups.right.size());
}

}  // namespace kavro
