/*
 * Tallies labels into parallel lists in order of first appearance, then picks the leaf's label
 * from those lists alone.
 */
#include "tree/leaf_label.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace kavro {

// Both lists must be non-empty and equally long.
std::int32_t leaf_label(std::span<const std::int32_t> classes,
                        std::span<const std::uint64_t> counts) noexcept {
  const std::uint64_t highest = *std::max_element(counts.begin(), counts.end());
  // This is the first sample's label only because the lists keep first-appearance order.
  if (highest < 2) return classes.front();
  std::int32_t smallest_mode = 0;
  bool found = false;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    // Labels 7, 3, 5 with counts 2, 2, 1 give 7, then 3; without `found`, the initial 0 would win.
    if (counts[c] == highest && (!found || classes[c] < smallest_mode)) {
      smallest_mode = classes[c];
      found = true;
    }
  }
  return smallest_mode;
}

std::int32_t leaf_label(SampleSet dataset) {
  std::vector<std::int32_t> classes;
  std::vector<std::uint64_t> counts;
  std::unordered_map<std::int32_t, std::size_t> index_of_label;
  for (const Sample* sample : dataset) {
    const std::int32_t label = sample->class_.value();
    // A new label's index is the list size before its push.
    const auto [slot, inserted] = index_of_label.try_emplace(label, classes.size());
    if (inserted) {
      classes.push_back(label);
      counts.push_back(0);
    }
    ++counts[slot->second];
  }
  return leaf_label(classes, counts);
}

}  // namespace kavro
