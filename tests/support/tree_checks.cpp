/*
 * Checks decision trees stored as flat node arrays and reports the first defect or difference as
 * text, with nullopt meaning that none was found. Two functions compare a pair of trees, one slot
 * by slot and one by following child links. Two more check a single tree, the stricter one running
 * the looser first. The last walks one row to its leaf, and there nullopt means the walk failed.
 */
#include "tree_checks.h"

#include <utility>
#include <vector>

#include "tree_links.h"

namespace kavro::testing {

// Child indices are compared too, so equal trees laid out in a different node order count as
// different.
std::optional<std::string> tree_difference(std::span<const Node> a, std::span<const Node> b) {
  if (a.size() != b.size()) {
    return "trees of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " nodes";
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto at = [i](const char* field) -> std::optional<std::string> {
      return "trees differ at node " + std::to_string(i) + " in " + field;
    };
    // Goes through bits() because float == would make a NaN differ from itself and 0.0 equal to
    // -0.0.
    if (bits(a[i].cost) != bits(b[i].cost)) return at("cost");
    if (a[i].depth != b[i].depth) return at("depth");
    if (bits(a[i].split_value) != bits(b[i].split_value)) return at("split_value");
    if (a[i].split_index != b[i].split_index) return at("split_index");
    if (a[i].target != b[i].target) return at("target");
    if (a[i].left_child_node != b[i].left_child_node) return at("left child");
    if (a[i].right_child_node != b[i].right_child_node) return at("right child");
  }
  return std::nullopt;
}

std::optional<std::string> shape_defect(std::span<const Node> nodes) {
  if (std::optional<std::string> defect = preorder_link_defect(nodes)) {
    return "not in pre-order: " + *defect;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.target && (node.has_left_child() || node.has_right_child())) {
      return "leaf " + std::to_string(i) + " has children";
    }
    // A lone root with neither target nor children is accepted; in a larger tree a node without a
    // target needs a right child, while its left child may be absent.
    const bool default_root = i == 0 && nodes.size() == 1 && !node.has_left_child();
    if (!node.target && !node.has_right_child() && !default_root) {
      return "inner node " + std::to_string(i) + " has no right child";
    }
  }
  return std::nullopt;
}

std::optional<std::string> grown_shape_defect(std::span<const Node> nodes, std::uint64_t max_depth,
                                              const std::set<std::int32_t>& labels) {
  if (std::optional<std::string> defect = shape_defect(nodes)) return defect;
  if (nodes[0].depth != 1) return "the root is at depth " + std::to_string(nodes[0].depth);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    const std::string name = "node " + std::to_string(i);
    // A max_depth of 0 means no limit. With a limit of 3, a node at depth 4 fails here, and one at
    // depth 3 must be a leaf to pass.
    if (max_depth != 0 && node.depth > max_depth) return name + " lies below the depth limit";
    if (node.target) {
      if (labels.count(*node.target) == 0) return name + "'s target is no training label";
      continue;
    }
    if (max_depth != 0 && node.depth >= max_depth) return name + " is an inner node at the depth limit";
    const Node& right = nodes[node.right_child_node];
    // With both children present, each must be exactly one level down. A lone right child may skip
    // levels: under a node at depth 2 it may be at depth 5, but not at 2.
    if (node.has_left_child()) {
      if (nodes[node.left_child_node].depth != node.depth + 1 || right.depth != node.depth + 1) {
        return "the children of " + name + " are not one level below it";
      }
    } else if (right.depth <= node.depth) {
      return "the right child of " + name + " is not below it";
    }
  }
  return std::nullopt;
}

// Walks both trees in lockstep from their roots, so matching nodes may sit at different indices.
// Both spans need a root, and child indices are followed without a range check.
std::optional<std::string> tiled_tree_difference(std::span<const Node> tiled,
                                                 std::span<const Node> copy,
                                                 std::uint64_t max_depth) {
  struct Pair {
    std::size_t tiled;
    std::size_t copy;
    std::string path;
  };
  std::vector<Pair> pending{{0, 0, "root"}};
  while (!pending.empty()) {
    // Moved out before pop_back() destroys the element.
    const Pair p = std::move(pending.back());
    pending.pop_back();
    const Node& t = tiled[p.tiled];
    const Node& c = copy[p.copy];
    const auto at = [&](const std::string& field) -> std::optional<std::string> {
      return "trees differ at " + p.path + " in " + field;
    };
    if (bits(t.cost) != bits(c.cost)) return at("cost");
    if (t.depth != c.depth) return at("depth");
    if (bits(t.split_value) != bits(c.split_value)) return at("split_value");
    if (t.split_index != c.split_index) return at("split_index");
    // Where the copy ends in a leaf, the tiled tree may go on splitting, except at max_depth. The
    // target values themselves are not compared.
    if (c.target) {
      if (c.depth == max_depth && !t.target) return at("being a leaf at the depth limit");
      continue;
    }
    if (t.target) return at("being an inner node");
    if (t.has_left_child() != c.has_left_child()) return at("presence of a left child");
    if (t.has_right_child() != c.has_right_child()) return at("presence of a right child");
    // The right child is pushed last and so visited first, which decides which of several
    // differences is reported.
    if (c.has_left_child()) pending.push_back({t.left_child_node, c.left_child_node, p.path + "/L"});
    if (c.has_right_child()) pending.push_back({t.right_child_node, c.right_child_node, p.path + "/R"});
  }
  return std::nullopt;
}

std::optional<std::size_t> plain_walk(std::span<const Node> nodes, std::span<const float> row) {
  std::size_t at = 0;
  while (!nodes[at].target) {
    const Node& node = nodes[at];
    if (node.split_index >= row.size()) return std::nullopt;
    // Only a strictly smaller value goes left: with a split value of 2.5, a row value of 2.5 goes
    // right, and so does NaN.
    const std::size_t next = row[node.split_index] < node.split_value ? node.left_child_node
                                                                      : node.right_child_node;
    if (next == Node::kNoChild) return std::nullopt;
    at = next;
  }
  return at;
}

}  // namespace kavro::testing
