#include "tree/growth.h"

namespace kavro {

Node::Node(std::uint64_t depth, std::uint64_t max_depth, SampleSet dataset) {
  // Both strategies grow the same tree; presorting pays once rows share a length.
  if (const std::optional<PackedCoding> coding = PresortedGrowth::coding_for(dataset)) {
    PresortedGrowth samples(dataset, *coding);
    grow_tree(*this, depth, max_depth, samples);
  } else {
    SetGrowth samples(dataset);
    grow_tree(*this, depth, max_depth, samples);
  }
}

}  // namespace kavro
