#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "model/node.h"
#include "learner/training_set.h"
#include "tree_checks.h"

namespace kavro::testing {

// Owns labelled samples and hands out the set of all of them.
struct SampleStore {
  std::vector<std::vector<float>> rows;
  std::vector<std::int32_t> labels;

  SampleStore() = default;
  SampleStore(std::vector<std::vector<float>> rows_, std::vector<std::int32_t> labels_)
      : rows(std::move(rows_)), labels(std::move(labels_)) {}
  // One-feature rows, one per value.
  static SampleStore column(const std::vector<float>& values, const std::vector<std::int32_t>& labels) {
    SampleStore store;
    for (std::size_t i = 0; i < values.size(); ++i) store.add({values[i]}, labels[i]);
    return store;
  }
  void add(std::vector<float> row, std::int32_t label) {
    rows.push_back(std::move(row));
    labels.push_back(label);
  }
  // A training set of the samples, in order, as a fit makes it.
  TrainingSet training_set() const { return TrainingSet(rows, labels); }
  // Every sample in order, in a training set the store keeps (valid until the
  // next add).
  RowSet set() const {
    if (!kept_ || kept_->size() != rows.size()) {
      kept_ = std::make_shared<TrainingSet>(training_set());
      all_.resize(rows.size());
      for (std::size_t i = 0; i < all_.size(); ++i) all_[i] = i;
    }
    return RowSet{kept_.get(), all_};
  }

 private:
  mutable std::shared_ptr<TrainingSet> kept_;
  mutable std::vector<std::size_t> all_;
};

// Every field of every node, in the tree's own pre-order, floats as bits.
using NodeFields = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t,
                              std::optional<std::int32_t>, std::size_t, std::size_t>;
inline std::vector<NodeFields> fields_of(std::span<const Node> nodes) {
  std::vector<NodeFields> fields;
  for (const Node& node : nodes) {
    fields.emplace_back(node.depth, bits(node.cost), bits(node.split_value), node.split_index,
                        node.target, node.left_child_node, node.right_child_node);
  }
  return fields;
}
inline std::vector<NodeFields> fields_of(const DecisionTree& model) { return fields_of(model.nodes()); }

// A hand-built tree: nodes in pre-order, each given with its shape; child
// indices are filled in as growth would.
struct NodeRecord {
  Node fields;         // child indices ignored
  bool has_left = false;
  bool has_right = false;
};
inline NodeArray preorder_tree(const std::vector<NodeRecord>& records) {
  NodeArray nodes;
  std::vector<std::pair<std::size_t, bool>> pending;  // (parent, is its left child), next on top
  for (const NodeRecord& record : records) {
    const std::size_t index = nodes.size();
    if (!pending.empty()) {
      const auto [parent, left] = pending.back();
      pending.pop_back();
      (left ? nodes[parent].left_child_node : nodes[parent].right_child_node) = index;
    }
    Node node = record.fields;
    node.left_child_node = Node::kNoChild;
    node.right_child_node = Node::kNoChild;
    nodes.push_back(node);
    if (record.has_right) pending.emplace_back(index, false);
    if (record.has_left) pending.emplace_back(index, true);
  }
  return nodes;
}

// A tree of `levels` levels whose inner nodes all go on to the left: the node
// at depth d splits feature 0 at d and has a leaf of label 1 on its right; the
// deepest node is a leaf of label 2. A row below 1 walks every level down to
// label 2; any other row gets label 1 from the root's right child.
inline NodeArray left_spine_tree(std::uint64_t levels) {
  NodeArray nodes(2 * levels - 1);
  const std::size_t n_spine = static_cast<std::size_t>(levels);
  for (std::size_t i = 0; i + 1 < n_spine; ++i) {
    Node& node = nodes[i];
    node.depth = i + 1;
    node.split_value = static_cast<float>(i + 1);
    node.left_child_node = i + 1;
    // Pre-order puts the right children after the whole spine, deepest first.
    node.right_child_node = n_spine + (n_spine - 2 - i);
    Node& right = nodes[node.right_child_node];
    right.depth = i + 2;
    right.target = 1;
  }
  nodes[n_spine - 1].depth = levels;
  nodes[n_spine - 1].target = 2;
  return nodes;
}

// splitmix64: a fixed, portable stream, so fixtures are the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for fixtures in [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace kavro::testing
