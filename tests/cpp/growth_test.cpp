/*
 * Checks how a decision tree is grown, from labelling a leaf to refitting a model. Apart from the
 * leaf label cases, which call the labelling function directly, the tests build a small
 * DecisionTree, call fit, then inspect the root, the pre-order node list or predictions. Data sets
 * are small enough to work out by hand: a row goes left when its value is below the threshold,
 * otherwise right. Costs and thresholds are compared by bit pattern, so a change in rounding fails
 * a test as surely as a change of split.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"
#include "common/errors.h"
#include "learner/leaf_label.h"

namespace kavro {
namespace {

using testing::bits;
using testing::SampleStore;

constexpr std::uint64_t kNoLimit = 0;
// Adding 1 to this limit would wrap to 0, which means no limit, so it also catches careless depth
// arithmetic.
constexpr std::uint64_t kHugeLimit = std::numeric_limits<std::uint64_t>::max();

TEST(LeafLabel, SmallestModeOrFirstSample) {
  // A repeated label wins by count, and equal counts go to the smaller label: 3 1 3 1 2 gives 1.
  // If no label repeats, the first sample decides, so 5 2 gives 5 but 2 5 gives 2. The order of
  // the samples therefore matters.
  const std::vector<std::pair<std::vector<std::int32_t>, std::int32_t>> cases = {
      {{3, 1, 3, 1, 2}, 1}, {{2, 2, 7}, 2}, {{5, 2}, 5}, {{2, 5}, 2}, {{9}, 9},
      {{4, -1, 4, -1}, -1}, {{8, 6, 7}, 8}, {{7, 7}, 7},
  };
  for (const auto& [labels, expected] : cases) {
    SampleStore store;
    for (std::int32_t label : labels) store.add({0.0f}, label);
    EXPECT_EQ(leaf_label(store.set()), expected) << ::testing::PrintToString(labels);
  }
}

TEST(Fit, TwoRowsMakeALeafRoot) {
  for (const std::uint64_t max_depth : {kNoLimit, std::uint64_t{1}, std::uint64_t{5}, kHugeLimit}) {
    DecisionTree differing(max_depth);
    differing.fit({{1.0f, 4.0f}, {2.0f, 3.0f}}, {6, 4});
    // Labels 6 and 4 occur once each, so the first row's label is taken, not the smaller one.
    EXPECT_EQ(differing.root_node().target, 6) << max_depth;
    EXPECT_EQ(differing.root_node().depth, 1u);
    EXPECT_EQ(differing.nodes().size(), 1u);
    DecisionTree shared(max_depth);
    shared.fit({{1.0f, 4.0f}, {2.0f, 3.0f}}, {4, 4});
    EXPECT_EQ(shared.root_node().target, 4) << max_depth;
  }
}

TEST(Fit, DepthOneRootIsALeafWithTheBestSplit) {
  DecisionTree model(1);
  model.fit({{5.0f}, {1.0f}, {3.0f}, {4.0f}}, {0, 0, 1, 1});
  const Node& root = model.root_node();
  EXPECT_EQ(root.target, 0);
  EXPECT_EQ(root.split_index, 0u);
  // Thresholds 5 and 3 tie: each cuts off one row of label 0 and leaves labels 0 1 1 together,
  // costing (3/4)(4/9) = 1/3. The split kept is the one at the first row's value.
  EXPECT_EQ(bits(root.split_value), bits(5.0f));
  // One step below the float nearest to 1/3 (0x3EAAAAAB), because the cost is rounded at each step
  // of the sum.
  EXPECT_EQ(bits(root.cost), 0x3EAAAAAAu);
  EXPECT_FALSE(root.has_left_child());
  EXPECT_FALSE(root.has_right_child());
}

TEST(Fit, PairsRowsAndLabelsUpToTheShorter) {
  const std::vector<std::vector<float>> four_rows = {{1.0f}, {2.0f}, {3.0f}, {0.5f}};
  DecisionTree extra_row(2);
  extra_row.fit(four_rows, {1, 1, 2});
  DecisionTree extra_label(2);
  extra_label.fit({{1.0f}, {2.0f}, {3.0f}}, {1, 1, 2, 9});
  // The fourth row (0.5) would have gone left of everything and changed the split.
  for (const DecisionTree* model : {&extra_row, &extra_label}) {
    EXPECT_EQ(bits(model->root_node().split_value), bits(3.0f));
    EXPECT_EQ(model->predict({{0.0f}, {2.5f}, {3.0f}}), (std::vector<std::int32_t>{1, 1, 2}));
  }
}

// Inside the pairs, an empty row would be shorter than the first and raise
// InvalidTrainingDataError, so rows must be cut to the paired count before lengths are checked.
TEST(Fit, UnpairedRowsAreNeverLookedAt) {
  DecisionTree model(0);
  model.fit({{1.0f}, {2.0f}, {3.0f}, {}}, {1, 1, 2});  // an empty fourth row, unpaired
  EXPECT_EQ(model.predict({{1.0f}, {3.0f}}), (std::vector<std::int32_t>{1, 2}));
}

TEST(Fit, GrowsTheLeftSubtreeFirst) {
  // Both subtrees of the root hold a row shorter than their set's first row; the
  // left one is grown first, so its failure is the one reported.
  DecisionTree model(0);
  try {
    // On the left, {1, 0} sets a width of 2 that {3} misses; on the right, {30, 0, 0} sets a width
    // of 3 that {31, 0} misses. The widths in the message tell which side failed.
    model.fit({{20}, {1, 0}, {2, 0}, {3}, {30, 0, 0}, {31, 0}, {32, 0, 0}}, {1, 0, 0, 0, 2, 2, 2});
    ADD_FAILURE() << "no exception";
  } catch (const InvalidTrainingDataError& e) {
    EXPECT_NE(std::string(e.what()).find("1 feature values, fewer than the 2"), std::string::npos)
        << e.what();
  }
}

TEST(Fit, ThreeSamplesSplitTwoSamplesStop) {
  DecisionTree model(0);
  model.fit({{1.0f}, {2.0f}, {3.0f}}, {1, 2, 2});
  const Node& root = model.root_node();
  ASSERT_FALSE(root.target.has_value());
  ASSERT_EQ(model.nodes().size(), 3u);
  EXPECT_EQ(root.left_child_node, 1u);  // pre-order: the left child comes next
  EXPECT_EQ(root.right_child_node, 2u);
  EXPECT_EQ(model.nodes()[1].target, 1);
  EXPECT_EQ(model.nodes()[2].target, 2);  // two samples: a leaf
  EXPECT_EQ(model.nodes()[2].depth, 2u);
}

// Three identical rows: no split divides them, so the root passes them to a
// right child only; that child is directly the leaf that ends the chain.
TEST(Fit, IdenticalRowsEndTheChainAtOnce) {
  struct Case {
    std::uint64_t max_depth;
    std::uint64_t leaf_depth;
  };
  // With a limit, the leaf records the limit as its depth, although it is only the second node;
  // without one it records 2. The huge limit could not be reached by adding one level at a time.
  for (const Case c : {Case{3, 3}, Case{2, 2}, Case{kNoLimit, 2}, Case{kHugeLimit, kHugeLimit}}) {
    DecisionTree model(c.max_depth);
    model.fit({{4.0f, 1.0f}, {4.0f, 1.0f}, {4.0f, 1.0f}}, {1, 2, 2});
    const Node& root = model.root_node();
    ASSERT_FALSE(root.target.has_value()) << c.max_depth;
    EXPECT_FALSE(root.has_left_child()) << c.max_depth;
    ASSERT_EQ(root.right_child_node, 1u) << c.max_depth;
    ASSERT_EQ(model.nodes().size(), 2u) << c.max_depth;
    const Node& leaf = model.nodes()[1];
    EXPECT_EQ(leaf.target, 2) << c.max_depth;
    EXPECT_EQ(leaf.depth, c.leaf_depth) << c.max_depth;
    EXPECT_FALSE(leaf.has_left_child() || leaf.has_right_child()) << c.max_depth;
    for (const Node* node : {&root, &leaf}) {
      EXPECT_EQ(node->split_index, 0u);
      EXPECT_EQ(bits(node->split_value), bits(4.0f));
    }
    // One value per row is enough here, since the only split reads feature 0. The value 4 equals
    // the threshold and so goes right.
    EXPECT_EQ(model.predict({{4.0f}, {10.0f}}), (std::vector<std::int32_t>{2, 2}));
    try {
      model.predict({{3.0f}});
      ADD_FAILURE() << "a row below the threshold needs the missing left child";
    } catch (const MissingChildError& e) {
      EXPECT_STREQ(e.what(), "Expected a left child node!");
    }
  }
}

TEST(Fit, MaxDepthLimitsLevels) {
  // Eight distinct values with alternating labels split at every level without a limit.
  const std::vector<std::vector<float>> rows = {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}};
  const std::vector<std::int32_t> labels = {0, 1, 0, 1, 0, 1, 0, 1};
  for (const std::uint64_t max_depth : {1u, 2u, 3u}) {
    DecisionTree model(max_depth);
    model.fit(rows, labels);
    const std::span<const Node> nodes = model.nodes();
    std::uint64_t deepest = 0;
    for (const Node& node : nodes) {
      deepest = std::max(deepest, node.depth);
      // A set that no split divides is passed to the right child alone, so an inner node may lack
      // a left child but not a right one. That makes the right child the test for a leaf above the
      // limit.
      EXPECT_EQ(node.target.has_value(), node.depth == max_depth || !node.has_right_child());
      for (const std::size_t child : {node.left_child_node, node.right_child_node}) {
        if (child != Node::kNoChild) {
          EXPECT_EQ(nodes[child].depth, node.depth + 1);
        }
      }
    }
    EXPECT_EQ(deepest, max_depth);
  }
}

TEST(Fit, RetrainingReplacesTheTreeAndKeepsMaxDepth) {
  DecisionTree model(4);
  model.fit({{1.0f}, {2.0f}, {3.0f}}, {1, 2, 2});
  // The best threshold moves from 2 to 3 and the labels are new, so anything left of the first
  // tree would show in the predictions.
  model.fit({{1.0f}, {2.0f}, {3.0f}}, {7, 7, 8});
  EXPECT_EQ(model.max_depth(), 4u);
  EXPECT_EQ(model.predict({{1.0f}, {2.0f}, {3.0f}}), (std::vector<std::int32_t>{7, 7, 8}));
}

TEST(Fit, UnusableDataLeavesThePreviousTree) {
  struct Case {
    std::string name;
    std::vector<std::vector<float>> rows;
    std::vector<std::int32_t> labels;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {1, 2}, "no training pairs"},
      {"no labels", {{1.0f}}, {}, "no training pairs"},
      {"first row empty", {{}, {1.0f}, {2.0f}}, {1, 2, 3}, "first row has no feature values"},
      {"later row shorter than the first", {{1.0f, 1.0f}, {2.0f}, {3.0f, 3.0f}}, {1, 2, 3},
       "fewer than the 2 of the first row"},
      // The root set is fine; the right child's first row is longer than a row after it.
      {"row shorter than a child set's first row",
       {{1.0f}, {5.0f, 0.0f}, {6.0f}, {7.0f, 0.0f}}, {0, 1, 1, 1}, "fewer than the 2"},
  };
  // The last case fails only after the root has been split at 5, when {6} is found shorter than
  // {5, 0}. The old tree must therefore stay in place until the new one is complete.
  for (const Case& c : cases) {
    DecisionTree model(0);
    model.fit({{1.0f}, {2.0f}, {3.0f}}, {1, 2, 2});
    try {
      model.fit(c.rows, c.labels);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const InvalidTrainingDataError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(model.predict({{1.0f}, {2.0f}, {3.0f}}), (std::vector<std::int32_t>{1, 2, 2}))
        << c.name;
  }
}

TEST(Fit, UntrainedModelHasTheDefaultRoot) {
  const DecisionTree model(5);
  EXPECT_EQ(model.max_depth(), 5u);
  const Node& root = model.root_node();
  // Depth 0 marks a root that was never fitted, as fitted roots have depth 1.
  EXPECT_EQ(root.depth, 0u);
  EXPECT_EQ(root.split_index, 0u);
  EXPECT_EQ(bits(root.split_value), bits(0.0f));
  EXPECT_EQ(bits(root.cost), bits(0.0f));
  // The target is an optional, so this asks whether a label is present; a label of 0 would still
  // count as one.
  EXPECT_FALSE(root.target || root.has_left_child() || root.has_right_child());
}

}  // namespace
}  // namespace kavro
