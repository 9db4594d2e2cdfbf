/*
 * Replays a pre-order walk with a stack of expected children and reports the first link that
 * disagrees with a node's position. Links are only compared, never followed, so an out-of-range
 * index is reported rather than read through.
 */
#include "tree_links.h"

#include <utility>
#include <vector>

namespace kavro {

std::optional<std::string> preorder_link_defect(std::span<const Node> nodes) {
  if (nodes.empty()) return "no nodes";
  // Children still to come, the next in pre-order on top: (parent, is left).
  std::vector<std::pair<std::size_t, bool>> pending;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) {
      if (pending.empty()) return "node " + std::to_string(i) + " is no node's child";
      const auto [parent, left] = pending.back();
      pending.pop_back();
      const std::size_t link = left ? nodes[parent].left_child_node : nodes[parent].right_child_node;
      if (link != i) {
        return "node " + std::to_string(parent) + "'s " + (left ? "left" : "right") +
               " child is " + std::to_string(link) + ", where pre-order puts node " +
               std::to_string(i);
      }
    }
    // Right is pushed before left so that left is popped first: a root with two leaves expects
    // node 1 as left, then node 2 as right.
    if (nodes[i].has_right_child()) pending.emplace_back(i, false);
    if (nodes[i].has_left_child()) pending.emplace_back(i, true);
  }
  if (!pending.empty()) {
    return "node " + std::to_string(pending.back().first) + " has a child beyond the last node";
  }
  return std::nullopt;
}

}  // namespace kavro
