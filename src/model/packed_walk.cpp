#include "model/packed_walk.h"

namespace kavro {

std::optional<PackedTree> PackedTree::of(std::span<const Node> nodes, LeafAnswer answer) {
  if (nodes.size() >= kNone) return std::nullopt;
  PackedTree tree;
  tree.nodes_.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    PackedNode& packed = tree.nodes_[i];
    packed.split_value = node.split_value;
    if (node.target) {
      packed.feature = kNone;
      packed.child[0] = answer == LeafAnswer::label ? std::bit_cast<std::uint32_t>(*node.target)
                                                    : static_cast<std::uint32_t>(i);
      packed.child[1] = kNone;
      continue;
    }
    if (node.split_index >= kNone) return std::nullopt;
    packed.feature = static_cast<std::uint32_t>(node.split_index);
    packed.child[0] = node.has_left_child() ? static_cast<std::uint32_t>(node.left_child_node) : kNone;
    packed.child[1] = node.has_right_child() ? static_cast<std::uint32_t>(node.right_child_node) : kNone;
  }
  return tree;
}

}  // namespace kavro
