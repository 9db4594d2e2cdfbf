/*
 * Checks what predict returns and which error it throws, on an untrained model, on fitted ones and
 * on trees assembled node by node. A value below a node's threshold goes left and everything else
 * goes right, NaN included. A row fails when its path tests a feature it lacks or needs a child
 * that is absent, and one such row makes the whole call throw. The tests compare exact message
 * texts, so rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tree/decision_tree.h"
#include "fixtures.h"
#include "common/errors.h"

namespace kavro {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Turns the outcome of predict into a string, so a call that wrongly succeeds shows up as a
// mismatch with "no failure". Only LearnerError is caught; any other exception fails the test.
std::string failure_of(const DecisionTree& model, std::vector<std::vector<float>> rows) {
  try {
    model.predict(std::move(rows));
  } catch (const LearnerError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Predict, UntrainedModelFailsEveryRow) {
  const DecisionTree model(3);
  EXPECT_TRUE(model.predict({}).empty());
  // The root has no children and splits feature 0 at zero: -1 is below it and needs the left
  // child, while 0, -0 and NaN are not below it and need the right one.
  EXPECT_EQ(failure_of(model, {{-1.0f}}), "Expected a left child node!");
  EXPECT_EQ(failure_of(model, {{0.0f}}), "Expected a right child node!");
  EXPECT_EQ(failure_of(model, {{-0.0f}}), "Expected a right child node!");
  EXPECT_EQ(failure_of(model, {{kNaN}}), "Expected a right child node!");
  EXPECT_EQ(failure_of(model, {{}}), "Row 0 has 0 values, but its path through the tree tests feature 0");
}

TEST(Predict, RootLeafLabelsEveryRow) {
  DecisionTree model(1);
  // Depth 1 leaves the root as the only node, labelled 5 by two votes to one. No feature is read,
  // so even an empty row gets a label.
  model.fit({{1.0f}, {2.0f}, {3.0f}}, {4, 5, 5});
  EXPECT_EQ(model.predict({{}, {-100.0f}, {kNaN, 1.0f}}), (std::vector<std::int32_t>{5, 5, 5}));
}

class TrainedPredict : public ::testing::Test {
 protected:
  // One feature split at 2.0: below goes to the label-1 leaf, 2.0 and up to label 2.
  void SetUp() override { model_.fit({{1.0f, 0.0f}, {2.0f, 0.0f}, {3.0f, 0.0f}}, {1, 2, 2}); }
  DecisionTree model_{0};
};

TEST_F(TrainedPredict, ThresholdTestAndExtraValues) {
  // The labels expected below hold only for this split, so stop here if growth chose another.
  ASSERT_EQ(model_.root_node().split_index, 0u);
  ASSERT_EQ(model_.root_node().split_value, 2.0f);
  const std::vector<std::vector<float>> rows = {
      {1.999f}, {2.0f}, {kNaN}, {std::numeric_limits<float>::infinity()},
      {-std::numeric_limits<float>::infinity()}, {1.0f, 99.0f, 98.0f}};
  const std::vector<std::int32_t> expected = {1, 2, 2, 2, 1, 1};
  EXPECT_EQ(model_.predict(rows), expected);
  EXPECT_EQ(model_.predict(rows), expected);  // the model is only read
  EXPECT_TRUE(model_.predict({}).empty());
}

TEST_F(TrainedPredict, ShortRowFailsTheWholeCallAndNamesRowAndFeature) {
  EXPECT_EQ(failure_of(model_, {{1.0f}, {3.0f}, {}}),
            "Row 2 has 0 values, but its path through the tree tests feature 0");
  try {
    model_.predict({{1.0f}, {}});
    ADD_FAILURE();
  } catch (const RowTooShortError& e) {
    EXPECT_EQ(e.feature(), 0u);
    EXPECT_EQ(e.n_values(), 0u);
  }
}

TEST(Predict, MissingRightChildOfAHandBuiltNode) {
  Node root;
  root.split_value = 1.0f;
  Node left;
  left.target = 3;
  // The two flags after each node say whether it has a left and a right child; the nodes come in
  // preorder.
  const NodeArray tree = testing::preorder_tree({{root, true, false}, {left, false, false}});
  const std::vector<float> below = {0.5f};
  const std::vector<float> above = {1.5f};
  EXPECT_EQ(walk(tree, below), 3);
  try {
    walk(tree, above);
    ADD_FAILURE();
  } catch (const MissingChildError& e) {
    EXPECT_STREQ(e.what(), "Expected a right child node!");
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// The first failing row in row order is the one reported, whichever fails
// nearer the root.
TEST(Predict, ReportsTheFirstFailingRowInRowOrder) {
  // Feature 0 at 1.0; right of it, feature 3 at 0.0.
  Node root;
  root.split_value = 1.0f;
  Node left;
  left.target = 4;
  Node right;
  right.split_index = 3;
  Node right_right;
  right_right.target = 5;
  const DecisionTree model(0, testing::preorder_tree({{root, true, true},
                                                      {left, false, false},
                                                      {right, false, true},
                                                      {right_right, false, false}}));

  // 0 is below 1 and ends at label 4 after one value; 2 goes right, where feature 3 holds 9, not
  // below 0, giving 5.
  const std::vector<std::vector<float>> good = {{0.0f}, {2.0f, 0.0f, 0.0f, 9.0f}};
  EXPECT_EQ(model.predict(good), (std::vector<std::int32_t>{4, 5}));
  struct Case {
    std::string name;
    std::vector<std::vector<float>> rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short at the second level before short at the root", {{0.0f}, {2.0f}, {}},
       "Row 1 has 1 value, but its path through the tree tests feature 3"},
      {"missing child at the second level before short at the root",
       {{2.0f, 0.0f, 0.0f, -1.0f}, {}}, "Expected a left child node!"},
      {"in a later group", std::vector<std::vector<float>>(40, {0.0f}), ""},
  };
  for (Case c : cases) {
    // An empty message marks the case completed here: row 37 goes right and lacks feature 3, and
    // row 38 would already fail at the root, yet row 37 must be named.
    if (c.message.empty()) {
      c.rows[37] = {5.0f};
      c.rows[38] = {};
      c.message = "Row 37 has 1 value, but its path through the tree tests feature 3";
    }
    EXPECT_EQ(failure_of(model, c.rows), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kavro
