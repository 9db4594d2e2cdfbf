#pragma once

#include <optional>
#include <span>
#include <string>

#include "model/node.h"

namespace kavro {

// What is wrong with the child indices of `nodes` as a tree in pre-order (the
// root first, each left child right after its parent, each right child after
// its sibling's whole subtree, every node the child of exactly one parent but
// the root), or nothing when they are right. Node fields are not looked at.
std::optional<std::string> preorder_link_defect(std::span<const Node> nodes);

}  // namespace kavro
