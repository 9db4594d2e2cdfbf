/*
 * Keeps one reorderable array of sample pointers in which a node is a range: searching and
 * labelling view that range as a set, and partitioning rewrites it with the left group first.
 */
#include <algorithm>

#include "tree/growth_strategies.h"
#include "tree/leaf_label.h"

namespace kavro {

SetGrowth::SetGrowth(SampleSet dataset, SearchFunction search_set)
    : order_(dataset.begin(), dataset.end()), search_set_(search_set) {}

SampleSet SetGrowth::set_of(NodeRange node) const {
  return SampleSet(order_.data() + node.begin, node.size());
}

SplitCandidate SetGrowth::search(NodeRange node) { return search_set_(set_of(node)); }

std::int32_t SetGrowth::leaf_label(NodeRange node) const { return kavro::leaf_label(set_of(node)); }

std::size_t SetGrowth::partition(NodeRange node, const SplitCandidate& split) {
  const SplitGroups groups = split_into_groups(split.split_index, split.split_value, set_of(node));
  if (groups.left.empty()) return 0;
  const auto first = order_.begin() + static_cast<std::ptrdiff_t>(node.begin);
  // The groups own their pointer lists, so overwriting the range they were read from loses none.
  std::copy(groups.right.begin(), groups.right.end(),
            std::copy(groups.left.begin(), groups.left.end(), first));
  return groups.left.size();
}

}  // namespace kavro
