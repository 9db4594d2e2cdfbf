// The column form of a tree and its walks: the columns say what the nodes
// say; apply and decision_path agree with a plain walk of the nodes, on the
// pool and off it, with and without the packed links, failures included; a
// tree a million levels deep is walked without recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/errors.h"
#include "common/interruption.h"
#include "fixtures.h"
#include "learner/grown_tree.h"
#include "learner/training_set.h"
#include "model/tree_arrays.h"
#include "model/tree_walk.h"
#include "tree/decision_tree.h"

namespace kavro {
namespace {

using testing::bits;
using testing::Rng;

// The leaf a row reaches, read off the node fields; nullopt where the walk
// fails. With `follow`, a row that must go left at a node without a left
// child goes right.
std::optional<std::size_t> oracle_leaf(std::span<const Node> nodes, std::span<const float> row, bool follow) {
  std::size_t at = 0;
  while (!nodes[at].target) {
    const Node& node = nodes[at];
    if (node.split_index >= row.size()) return std::nullopt;
    std::size_t next = row[node.split_index] < node.split_value ? node.left_child_node : node.right_child_node;
    if (next == Node::kNoChild && follow && row[node.split_index] < node.split_value) next = node.right_child_node;
    if (next == Node::kNoChild) return std::nullopt;
    at = next;
  }
  return at;
}

// Rows of few distinct values (ties, and splits that send nothing left) with
// NaNs among them, labels from a rule with noise.
std::vector<std::vector<float>> random_rows(Rng& rng, std::size_t n, std::size_t width,
                                            std::uint64_t n_values = 10, float offset = 0.0f) {
  std::vector<std::vector<float>> rows(n, std::vector<float>(width));
  for (auto& row : rows) {
    for (float& v : row) {
      const std::uint64_t r = rng.below(n_values);
      v = r == 9 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(r) + offset;
    }
  }
  return rows;
}
std::vector<std::int32_t> labels_of(Rng& rng, const std::vector<std::vector<float>>& rows) {
  std::vector<std::int32_t> labels;
  for (const auto& row : rows) labels.push_back(static_cast<std::int32_t>((row[0] > 4) + (rng.below(4) == 0)));
  return labels;
}

NodeArray class_tree(const std::vector<std::vector<float>>& rows, const std::vector<std::int32_t>& labels,
                     std::uint64_t max_depth) {
  DecisionTree model(max_depth);
  model.fit(rows, labels);
  return NodeArray(model.nodes().begin(), model.nodes().end());
}

TEST(TreeArrays, ColumnsOfAClassTreeWithALoneRightChild) {
  // Three identical rows, labels 1, 2, 2: the root's split sends nothing left,
  // and its lone right child is the leaf growth makes at the depth limit.
  const NodeArray nodes = class_tree({{5.0f}, {5.0f}, {5.0f}}, {1, 2, 2}, 3);
  ASSERT_EQ(nodes.size(), 2u);
  const TreeArrays tree = tree_arrays_of(nodes, 3);
  EXPECT_EQ(tree.node_count(), 2u);
  EXPECT_EQ(std::vector<std::int64_t>(tree.children_left.begin(), tree.children_left.end()),
            (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(std::vector<std::int64_t>(tree.children_right.begin(), tree.children_right.end()),
            (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(std::vector<std::int64_t>(tree.feature.begin(), tree.feature.end()), (std::vector<std::int64_t>{0, -2}));
  EXPECT_EQ(bits(tree.threshold[0]), bits(5.0f));
  EXPECT_EQ(bits(tree.threshold[1]), bits(-2.0f));
  // Levels 1 and 3: depths 0 and 2.
  EXPECT_EQ(std::vector<std::int64_t>(tree.depth.begin(), tree.depth.end()), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(std::vector<std::int32_t>(tree.label.begin(), tree.label.end()), (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(tree.labels, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(tree.n_features, 1u);
  EXPECT_FALSE(tree.has_statistics);
  EXPECT_TRUE(tree.n_node_samples.empty() && tree.value.empty() && tree.impurity.empty());
  EXPECT_EQ(bits(tree.split_cost[1]), bits(nodes[1].cost));
  EXPECT_EQ(tree.params.min_samples_leaf, 0u);
  EXPECT_EQ(tree.params.max_depth, 3u);
}

TEST(TreeArrays, EveryNodeFieldOfGrownAndClassTrees) {
  Rng rng(7);
  for (std::uint64_t max_depth : {0u, 1u, 4u}) {
    const auto rows = random_rows(rng, 300, 3);
    const auto labels = labels_of(rng, rows);
    const NodeArray nodes = class_tree(rows, labels, max_depth);
    GrownTree grown = grow_with_statistics(TrainingSet(rows, labels), GrowthParams::of_class(max_depth));
    const NodeArray grown_nodes = grown.nodes;
    const std::vector<double> value(grown.value.begin(), grown.value.end());
    const TreeArrays from_grown = tree_arrays_of(std::move(grown));
    EXPECT_TRUE(grown.nodes.empty());
    const TreeArrays from_class = tree_arrays_of(nodes, max_depth);
    ASSERT_EQ(from_class.node_count(), nodes.size());
    ASSERT_EQ(from_grown.node_count(), nodes.size());
    std::set<std::int32_t> leaf_labels;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& node = nodes[i];
      for (const TreeArrays* tree : {&from_class, &from_grown}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tree->children_left[i], node.has_left_child() ? std::int64_t(node.left_child_node) : -1);
        EXPECT_EQ(tree->children_right[i], node.has_right_child() ? std::int64_t(node.right_child_node) : -1);
        EXPECT_EQ(tree->depth[i], std::int64_t(node.depth) - 1);
        EXPECT_EQ(bits(tree->split_cost[i]), bits(node.cost));
        EXPECT_EQ(tree->feature[i], node.target ? -2 : std::int64_t(node.split_index));
        EXPECT_EQ(bits(tree->threshold[i]), node.target ? bits(-2.0f) : bits(node.split_value));
        EXPECT_EQ(tree->label[i], node.target.value_or(0));
        EXPECT_EQ(tree->is_leaf(i), node.target.has_value());
      }
      if (node.target) leaf_labels.insert(*node.target);
    }
    EXPECT_EQ(from_class.labels, std::vector<std::int32_t>(leaf_labels.begin(), leaf_labels.end()));
    EXPECT_EQ(from_grown.labels, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_TRUE(from_grown.has_statistics);
    EXPECT_EQ(from_grown.n_features, 3u);
    EXPECT_EQ(from_grown.n_node_samples[0], 300);
    EXPECT_EQ(std::vector<double>(from_grown.value.begin(), from_grown.value.end()), value);
  }
}

TEST(TreeArrays, AnUntrainedModelHasNoTree) {
  const DecisionTree untrained(2);
  EXPECT_THROW(tree_arrays_of(untrained.nodes(), 2), LearnerError);
}

// Row counts: serial, the pool, a block and a half; the packed copy and the
// columns. The gather of leaf rows finds apply's leaves, and fails as it does.
TEST(TreeWalk, ApplyAgreesWithAPlainWalkOfTheNodes) {
  Rng rng(11);
  bool some_missing_left = false;
  for (std::uint64_t max_depth : {0u, 3u}) {
    // Few values in training: identical rows of mixed labels, whose nodes'
    // splits send nothing left.
    const auto train = random_rows(rng, 400, 3, 3);
    const NodeArray nodes = class_tree(train, labels_of(rng, train), max_depth);
    const TreeArrays tree = tree_arrays_of(nodes, max_depth);
    const std::optional<PackedTree> index = PackedTree::of(tree);
    ASSERT_TRUE(index);
    std::vector<double> table;
    for (std::size_t i = 0; i < tree.node_count(); ++i) table.insert(table.end(), {i + 0.25, i + 0.5});
    for (std::size_t n_rows : {1u, 100u, 5000u}) {
      // Values below the training's too: they meet the splits that sent nothing left.
      const auto rows = random_rows(rng, n_rows, 3, 10, -1.0f);
      RowMatrix matrix = RowMatrix::of_width(3);
      for (const auto& row : rows) std::copy(row.begin(), row.end(), matrix.append_row());
      for (const bool follow : {true, false}) {
        std::vector<std::int64_t> expected;
        std::optional<std::size_t> first_failure;
        for (std::size_t r = 0; r < rows.size(); ++r) {
          const std::optional<std::size_t> leaf = oracle_leaf(nodes, rows[r], follow);
          if (!leaf && !first_failure) first_failure = r;
          expected.push_back(leaf ? std::int64_t(*leaf) : -1);
          if (!follow && !leaf) some_missing_left = true;
        }
        for (const PackedTree* links : {static_cast<const PackedTree*>(nullptr), &*index}) {
          SCOPED_TRACE(::testing::Message() << n_rows << " rows, follow " << follow << ", packed " << (links != nullptr));
          if (first_failure) {
            EXPECT_THROW(apply(tree, matrix, follow, links), MissingChildError);
            EXPECT_THROW(gather_leaf_rows(tree, matrix, follow, table, 2, links), MissingChildError);
            continue;
          }
          const LargeVector<std::int64_t> leaves = apply(tree, matrix, follow, links);
          EXPECT_EQ(std::vector<std::int64_t>(leaves.begin(), leaves.end()), expected);
          const LargeVector<std::int64_t> ragged = apply(tree, std::span<const std::vector<float>>(rows), follow, links);
          EXPECT_EQ(std::vector<std::int64_t>(ragged.begin(), ragged.end()), expected);
          // Each row's leaf's row of a table whose rows all differ.
          std::vector<double> expected_rows;
          for (const std::int64_t leaf : expected) {
            expected_rows.insert(expected_rows.end(), table.begin() + 2 * leaf, table.begin() + 2 * leaf + 2);
          }
          const ResultVector<double> gathered = gather_leaf_rows(tree, matrix, follow, table, 2, links);
          EXPECT_EQ(std::vector<double>(gathered.begin(), gathered.end()), expected_rows);
          const ResultVector<double> gathered_ragged =
              gather_leaf_rows(tree, std::span<const std::vector<float>>(rows), follow, table, 2, links);
          EXPECT_EQ(std::vector<double>(gathered_ragged.begin(), gathered_ragged.end()), expected_rows);
        }
      }
    }
  }
  EXPECT_TRUE(some_missing_left) << "the fixture must meet a node without a left child";
}

TEST(TreeWalk, TheFirstFailingRowInRowOrderIsReported) {
  Rng rng(5);
  const auto train = random_rows(rng, 400, 3);
  const NodeArray nodes = class_tree(train, labels_of(rng, train), 0);
  const TreeArrays tree = tree_arrays_of(nodes, 0);
  const std::optional<PackedTree> index = PackedTree::of(tree);
  // Rows that test every feature, but for empty ones far apart (on the pool,
  // a later block may fail first) and side by side (walked together in the
  // packed links): the error names the earliest.
  std::vector<std::vector<float>> rows(20000, std::vector<float>{0.0f, 0.0f, 0.0f});
  rows[17001].clear();
  rows[3005].clear();
  rows[3003].clear();
  for (const PackedTree* links : {static_cast<const PackedTree*>(nullptr), &*index}) {
    try {
      apply(tree, std::span<const std::vector<float>>(rows), true, links);
      ADD_FAILURE() << "no error";
    } catch (const RowTooShortError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Row 3003 has 0 values", 0), 0u) << error.what();
    }
  }
}

TEST(TreeWalk, DecisionPathIsEachRowsWalkRootToLeaf) {
  Rng rng(3);
  const auto train = random_rows(rng, 300, 2);
  const NodeArray nodes = class_tree(train, labels_of(rng, train), 0);
  const TreeArrays tree = tree_arrays_of(nodes, 0);
  const auto rows = random_rows(rng, 3000, 2);
  const LargeVector<std::int64_t> leaves = apply(tree, std::span<const std::vector<float>>(rows), true);
  const DecisionPath path = decision_path(tree, leaves);
  ASSERT_EQ(path.indptr.size(), rows.size() + 1);
  EXPECT_EQ(path.indptr[0], 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::int64_t> walked;
    std::size_t at = 0;
    for (;;) {
      walked.push_back(std::int64_t(at));
      const Node& node = nodes[at];
      if (node.target) break;
      const bool left = rows[r][node.split_index] < node.split_value && node.has_left_child();
      at = left ? node.left_child_node : node.right_child_node;
    }
    ASSERT_EQ(std::vector<std::int64_t>(path.indices.begin() + path.indptr[r], path.indices.begin() + path.indptr[r + 1]),
              walked)
        << "row " << r;
  }
  EXPECT_EQ(std::size_t(path.indptr.back()), path.indices.size());
}

// The caller's check runs during a walk, on the pool and off it (however few
// blocks the calling thread walks itself), and its exception ends the walk.
TEST(TreeWalk, TheCallersCheckStopsAWalk) {
  struct Stop {};
  const NodeArray nodes = testing::left_spine_tree(64);
  const TreeArrays tree = tree_arrays_of(nodes, 0);
  const std::optional<PackedTree> index = PackedTree::of(tree);
  for (const std::size_t n_rows : {50000u}) {
  const std::vector<std::vector<float>> rows(n_rows, std::vector<float>{0.0f});
  for (const PackedTree* links : {static_cast<const PackedTree*>(nullptr), &*index}) {
    int calls = 0;
    const InterruptCheck stop{[&] {
                                ++calls;
                                throw Stop{};
                              },
                              std::chrono::nanoseconds(0)};
    const InterruptScope scope(stop);
    EXPECT_THROW(apply(tree, std::span<const std::vector<float>>(rows), true, links), Stop);
    EXPECT_EQ(calls, 1);
  }
  }
}

TEST(TreeWalk, AMillionLevelsWithoutRecursion) {
  constexpr std::uint64_t kLevels = 1'000'000;
  const NodeArray nodes = testing::left_spine_tree(kLevels);
  const TreeArrays tree = tree_arrays_of(nodes, 0);
  const std::optional<PackedTree> index = PackedTree::of(tree);
  // A row below 1 walks every level; 5 leaves at the root's right child.
  const std::vector<std::vector<float>> rows{{0.0f}, {5.0f}, {0.5f}};
  for (const PackedTree* links : {static_cast<const PackedTree*>(nullptr), &*index}) {
    const LargeVector<std::int64_t> leaves = apply(tree, std::span<const std::vector<float>>(rows), true, links);
    EXPECT_EQ(leaves[0], std::int64_t(kLevels - 1));
    EXPECT_EQ(leaves[1], std::int64_t(nodes[0].right_child_node));
    EXPECT_EQ(leaves[2], std::int64_t(kLevels - 1));
  }
  const LargeVector<std::int64_t> leaves = apply(tree, std::span<const std::vector<float>>(rows), true);
  const DecisionPath path = decision_path(tree, leaves);
  EXPECT_EQ(path.indptr[1], std::int64_t(kLevels));
  EXPECT_EQ(path.indptr[2] - path.indptr[1], 2);
  EXPECT_EQ(path.indices[kLevels - 1], std::int64_t(kLevels - 1));
}

}  // namespace
}  // namespace kavro
