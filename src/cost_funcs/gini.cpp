#include "cost_funcs/gini.h"

#include <algorithm>
#include <vector>

namespace kavro {

namespace {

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

float gini_index(SplitGroups groups, std::span<const std::int32_t> classes) {
  const std::vector<std::uint64_t> left_counts = count_classes(groups.left, classes);
  const std::vector<std::uint64_t> right_counts = count_classes(groups.right, classes);
  return gini_from_counts(left_counts, groups.left.size(), right_counts, groups.right.size());
}

}  // namespace kavro
