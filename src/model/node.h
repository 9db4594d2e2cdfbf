#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/large_buffer.h"

namespace kavro {

// One node of a binary decision tree. Three shapes:
//   leaf:         target present, no children; the split fields still hold the
//                 best split of its own training samples;
//   inner node:   no target; a right child always, a left child only when some
//                 training sample lay strictly below split_value;
//   default node: depth 0, no target, no children (the root of an untrained model).
// Nodes do not own their children: a tree keeps all of its nodes in one array
// in pre-order (a node, its left subtree, its right subtree), and a child is
// its index in that array. So a left child, when there is one, is the very
// next node, a walk reads one contiguous block, and a tree is freed at once
// however deep it is.
class Node {
 public:
  // The child index of a missing child.
  static constexpr std::size_t kNoChild = std::numeric_limits<std::size_t>::max();

  float cost = 0.0f;            // of the chosen split of this node's samples
  std::uint64_t depth = 0;      // root of a trained tree: 1; default node: 0
  float split_value = 0.0f;     // rows with data[split_index] < split_value go left
  std::uint64_t split_index = 0;
  std::optional<std::int32_t> target;  // the label of a leaf
  std::size_t left_child_node = kNoChild;   // this node's index + 1 when present
  std::size_t right_child_node = kNoChild;  // after the whole left subtree

  bool has_left_child() const noexcept { return left_child_node != kNoChild; }
  bool has_right_child() const noexcept { return right_child_node != kNoChild; }
};

// The benchmark notes' memory figures (CHANGELOG.md) count nodes of this size
// on 64-bit systems.
static_assert(sizeof(std::size_t) != 8 || sizeof(Node) == 56, "a node is 56 bytes on 64-bit systems");

// A tree's nodes in pre-order. A large tree's array is mapped from the system
// and unmapped with the model (large_buffer.h): freed into the C allocator,
// tens of megabytes of nodes would stay in the process after the model is gone.
using NodeArray = std::vector<Node, LargeBufferAllocator<Node>>;

// The one threshold test of training and prediction: strictly below goes left;
// equal, greater and NaN on either side go right.
inline bool goes_left(float value, float threshold) noexcept { return value < threshold; }

// The label of the leaf that `row` reaches from the root, nodes[0], of a tree
// held in pre-order with valid child indices. The one walk of a row through a
// tree. Throws MissingChildError, or RowTooShortError naming `row_index`, when
// the walk cannot reach a leaf.
std::int32_t walk(std::span<const Node> nodes, std::span<const float> row,
                  std::optional<std::size_t> row_index = std::nullopt);

}  // namespace kavro
