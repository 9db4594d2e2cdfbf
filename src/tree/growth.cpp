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

std::optional<Node> grow_from_matrix(RowMatrix& rows, std::span<const std::int32_t> labels,
                                     std::uint64_t max_depth) {
  const std::optional<PackedCoding> coding = PresortedGrowth::coding_for(rows, labels);
  if (!coding) return std::nullopt;
  Node root;
  PresortedGrowth samples(std::move(rows), labels, *coding);
  grow_tree(root, 1, max_depth, samples);
  return root;
}

}  // namespace kavro
