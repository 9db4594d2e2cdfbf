#include "tree/growth.h"

namespace kavro {

std::vector<Node> grow_nodes(std::uint64_t depth, std::uint64_t max_depth, SampleSet dataset) {
  std::vector<Node> nodes;
  // Both strategies grow the same tree; presorting pays once rows share a length.
  if (const std::optional<PackedCoding> coding = PresortedGrowth::coding_for(dataset)) {
    PresortedGrowth samples(dataset, *coding);
    grow_tree(nodes, depth, max_depth, samples);
  } else {
    SetGrowth samples(dataset);
    grow_tree(nodes, depth, max_depth, samples);
  }
  // The array doubled as it grew; the model keeps it for its lifetime.
  nodes.shrink_to_fit();
  return nodes;
}

}  // namespace kavro
