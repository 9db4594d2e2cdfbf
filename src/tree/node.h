#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tree/sample.h"

namespace kavro {

// One node of a binary decision tree. Three shapes:
//   leaf:         target present, no children; the split fields still hold the
//                 best split of its own training samples;
//   inner node:   no target; a right child always, a left child only when some
//                 training sample lay strictly below split_value;
//   default node: depth 0, no target, no children (the root of an untrained model).
// Each node owns its children. Destruction, growth and prediction never recurse
// per level, so trees may be as deep as their training set is large.
class Node {
 public:
  float gini = 0.0f;            // cost of the chosen split of this node's samples
  std::uint64_t depth = 0;      // root of a trained tree: 1; default node: 0
  float split_value = 0.0f;     // rows with data[split_index] < split_value go left
  std::uint64_t split_index = 0;
  std::optional<std::int32_t> target;  // the label of a leaf
  std::unique_ptr<Node> left_child_node;
  std::unique_ptr<Node> right_child_node;

  // The default node.
  Node() noexcept = default;

  // Grows the subtree for `dataset` with its root at level `depth` under the
  // limit `max_depth` (0: no limit). Defined with the growth algorithm.
  Node(std::uint64_t depth, std::uint64_t max_depth, SampleSet dataset);

  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // The label of the leaf that `x` reaches from this node. Throws
  // MissingChildError or RowTooShortError when the walk cannot reach a leaf.
  std::int32_t predict(const Sample& x) const;
};

}  // namespace kavro
