/*
 * Turns a tree, held either as nodes or as columns, into the compact copy that the lane walk
 * reads. Each node keeps its source index, so child indices carry over unchanged and the root
 * stays at 0. A leaf is marked through its feature field, which frees its first child slot for the
 * answer. A tree that does not fit gives nullopt, not a partial copy.
 */
#include "model/packed_walk.h"

#include "model/tree_arrays.h"

namespace kavro {

std::optional<PackedTree> PackedTree::of(std::span<const Node> nodes, LeafAnswer answer) {
  // With fewer than kNone nodes the largest index is kNone - 2, so no real child can be mistaken
  // for a missing one.
  if (nodes.size() >= kNone) return std::nullopt;
  PackedTree tree;
  tree.nodes_.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    PackedNode& packed = tree.nodes_[i];
    packed.split_value = node.split_value;
    if (node.target) {
      packed.feature = kNone;
      // Label -1 has the same bits as kNone; that is harmless, since the walk tests feature before
      // it reads this slot as an answer.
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

std::optional<PackedTree> PackedTree::of(const TreeArrays& tree) {
  const std::size_t n = tree.node_count();
  if (n >= kNone) return std::nullopt;
  PackedTree packed;
  packed.nodes_.resize(n);
  // Made on the pool: a large tree's copy would cost its first walk a good
  // part of its time.
  constexpr std::size_t kNodesPerUnit = std::size_t{1} << 15;
  std::atomic<bool> fits{true};
  // Units write disjoint ranges: 40000 nodes make two, 0 to 32767 and 32768 to 39999.
  for_each_unit((n + kNodesPerUnit - 1) / kNodesPerUnit, n, [&](std::size_t unit) {
    const std::size_t end = std::min(n, (unit + 1) * kNodesPerUnit);
    for (std::size_t i = unit * kNodesPerUnit; i < end; ++i) {
      PackedNode& node = packed.nodes_[i];
      node.split_value = tree.threshold[i];
      const std::int64_t l = tree.children_left[i];
      const std::int64_t r = tree.children_right[i];
      // One negative child alone is still a split.
      if (l < 0 && r < 0) {
        node.feature = kNone;
        node.child[0] = static_cast<std::uint32_t>(i);
        node.child[1] = kNone;
        continue;
      }
      const std::int64_t feature = tree.feature[i];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= kNone) {
        // The return leaves this unit only; the flag discards the whole copy after the loop.
        fits.store(false, std::memory_order_relaxed);
        return;
      }
      node.feature = static_cast<std::uint32_t>(feature);
      node.child[0] = l < 0 ? kNone : static_cast<std::uint32_t>(l);
      node.child[1] = r < 0 ? kNone : static_cast<std::uint32_t>(r);
    }
  });
  if (!fits.load()) return std::nullopt;
  return packed;
}

}  // namespace kavro
