#include "tree/node.h"

#include <utility>

#include "tree/errors.h"

namespace kavro {

namespace {

// Frees a subtree in O(n) without recursion or allocation: while the top node
// has a left child, rotate right so that the left child becomes the top; once it
// has none, free it and continue with its right child. Every node is freed with
// no children attached, so its own destructor does nothing more.
void destroy_subtree(std::unique_ptr<Node> top) noexcept {
  while (top) {
    if (top->left_child_node) {
      std::unique_ptr<Node> left = std::move(top->left_child_node);
      top->left_child_node = std::move(left->right_child_node);
      left->right_child_node = std::move(top);
      top = std::move(left);
    } else {
      top = std::move(top->right_child_node);
    }
  }
}

}  // namespace

Node::~Node() {
  destroy_subtree(std::move(left_child_node));
  destroy_subtree(std::move(right_child_node));
}

std::int32_t Node::predict(const Sample& x) const {
  const Node* node = this;
  while (!node->target) {
    if (node->split_index >= x.data.size()) {
      throw RowTooShortError(std::nullopt, node->split_index, x.data.size());
    }
    if (goes_left(x.data[node->split_index], node->split_value)) {
      if (!node->left_child_node) throw MissingChildError(MissingChildError::Side::left);
      node = node->left_child_node.get();
    } else {
      if (!node->right_child_node) throw MissingChildError(MissingChildError::Side::right);
      node = node->right_child_node.get();
    }
  }
  return *node->target;
}

}  // namespace kavro
