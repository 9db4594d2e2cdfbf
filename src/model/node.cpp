/*
 * Follows one row from nodes[0] by index to a leaf's label, or throws where the path breaks.
 */
#include "model/node.h"

#include "common/errors.h"

namespace kavro {

std::int32_t walk(std::span<const Node> nodes, std::span<const float> row,
                  std::optional<std::size_t> row_index) {
  const Node* node = nodes.data();
  while (!node->target) {
    // Checked per visited node: a row of 2 values is too short only if its own path tests
    // split_index 2 or higher.
    if (node->split_index >= row.size()) {
      throw RowTooShortError(row_index, node->split_index, row.size());
    }
    std::size_t next;
    if (goes_left(row[node->split_index], node->split_value)) {
      next = node->left_child_node;
      if (next == Node::kNoChild) throw MissingChildError(MissingChildError::Side::left);
    } else {
      next = node->right_child_node;
      if (next == Node::kNoChild) throw MissingChildError(MissingChildError::Side::right);
    }
    node = nodes.data() + next;
  }
  return *node->target;
}

}  // namespace kavro
