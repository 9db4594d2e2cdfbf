/*
 * Chooses a leaf's label from per-class counts. The overload for a set builds the label and count
 * lists itself, then hands them to the one that takes lists, so both apply one rule.
 */
#include "learner/leaf_label.h"

#include <algorithm>
#include <vector>

namespace kavro {

std::int32_t leaf_label(std::span<const std::int32_t> labels,
                        std::span<const std::uint64_t> counts) noexcept {
  const std::uint64_t highest = *std::max_element(counts.begin(), counts.end());
  // Labels {7, 3} with counts {1, 1} return 7 here; with counts {2, 2} they reach the loop, which
  // returns 3.
  if (highest < 2) return labels.front();
  std::int32_t smallest_mode = 0;
  bool found = false;
  for (std::size_t c = 0; c < labels.size(); ++c) {
    if (counts[c] == highest && (!found || labels[c] < smallest_mode)) {
      smallest_mode = labels[c];
      found = true;
    }
  }
  return smallest_mode;
}

std::int32_t leaf_label(RowSet set) {
  const SetClasses set_classes = classes_of(set);
  std::vector<std::int32_t> labels;
  labels.reserve(set_classes.class_ids.size());
  for (const std::uint32_t class_id : set_classes.class_ids) labels.push_back(set.data->label_of(class_id));
  return leaf_label(labels, set_classes.totals);
}

}  // namespace kavro
