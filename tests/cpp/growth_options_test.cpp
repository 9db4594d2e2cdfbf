// Growth under a parameter record, one rule at a time, on sets small enough to
// work out by hand from docs/dev/learner_rules.md; the working is in the
// comments. Costs are Gini unless said otherwise, written as fractions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "learner/grown_tree.h"
#include "learner/growth_params.h"
#include "learner/training_set.h"
#include "model/node.h"
#include "tree_checks.h"

namespace kavro {
namespace {

using testing::bits;
using Rows = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;

GrownTree grow(const Rows& rows, const Labels& labels, const GrowthParams& params,
               const std::vector<double>& weights = {}) {
  TrainingSet data(rows, labels);
  if (!weights.empty()) data.set_weights(LargeVector<double>(weights.begin(), weights.end()));
  return grow_with_statistics(std::move(data), params);
}

Rows column(std::initializer_list<float> values) {
  Rows rows;
  for (const float v : values) rows.push_back({v});
  return rows;
}

// The shape of a tree in pre-order: "f<t" for an inner node splitting on
// feature f at threshold t, "=label" for a leaf.
std::string shape(const GrownTree& tree) {
  std::string text;
  for (const Node& node : tree.nodes) {
    if (!text.empty()) text += " ";
    if (node.target) {
      text += '=';
      text += std::to_string(*node.target);
    } else {
      char split[48];
      std::snprintf(split, sizeof split, "%llu<%g",
                    static_cast<unsigned long long>(node.split_index),
                    static_cast<double>(node.split_value));
      text += split;
    }
  }
  return text;
}

// x = 0..5, labels 0 1 1 1 1 1 (and x = 0..3, labels 0 1 1 1, weights 1 1 1 3).
// With one row a side allowed, the threshold 1 isolates the 0: cost 0. With
// two rows a side, thresholds 2, 3, 4 remain: {0,1}|{1,1,1,1} costs
// (1/2)(2/6) = 1/6, {0,1,1}|{1,1,1} (4/9)(3/6) = 2/9, {0,1,1,1}|{1,1} (3/8)(4/6)
// = 1/4: threshold 2. Weight 2 a side does the same by weight: threshold 1
// leaves weight 1 on the left, threshold 2 costs (1/2)(2/6) + 0 = 1/6 against
// (4/9)(3/6) for 3 (W_L = 3, W_R = 3). Both children of 2 are then leaves
// (fewer than 2 * min_samples_leaf rows, or pure).
TEST(GrowthOptions, SideMinimumsMoveTheThreshold) {
  struct Case {
    const char* name;
    std::uint64_t min_samples_leaf;
    double min_weight_leaf;
    bool weighted;
    float threshold;
    std::uint32_t cost_bits;
  };
  const Case cases[] = {
      {"one row a side", 1, 0.0, false, 1.0f, bits(0.0f)},
      {"two rows a side", 2, 0.0, false, 2.0f, 0x3e2aaaabu},  // 1/6 in float
      {"weight 2 a side", 1, 2.0, true, 2.0f, 0x3e2aaaabu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthParams params;
    params.min_samples_leaf = c.min_samples_leaf;
    params.min_weight_leaf = c.min_weight_leaf;
    const GrownTree tree = c.weighted
                               ? grow(column({0, 1, 2, 3}), {0, 1, 1, 1}, params, {1, 1, 1, 3})
                               : grow(column({0, 1, 2, 3, 4, 5}), {0, 1, 1, 1, 1, 1}, params);
    ASSERT_EQ(tree.nodes.size(), 3u) << shape(tree);
    EXPECT_EQ(bits(tree.nodes[0].split_value), bits(c.threshold));
    EXPECT_EQ(bits(tree.nodes[0].cost), c.cost_bits);
    const std::size_t left = tree.nodes[0].left_child_node;
    const std::size_t right = tree.nodes[0].right_child_node;
    EXPECT_GE(tree.n_node_samples[left], c.min_samples_leaf);
    EXPECT_GE(tree.weighted_n_node_samples[left], c.min_weight_leaf);
    EXPECT_GE(tree.weighted_n_node_samples[right], c.min_weight_leaf);
  }
}

// Rows (f0, f1, f2) -> label. Group A (f0 = 0): three of label 0 and one of
// label 1, which f1 alone separates; group B (f0 = 1): labels 2 and 3, which
// f2 separates. The root splits on f0:
//   larger-gain set (B = 2 2 3 3): f0 costs (3/8)(4/8) + (1/2)(4/8) = 7/16,
//     f2 < 1 costs (22/36)(6/8) = 11/24, f1 < 1 costs (32/49)(7/8) = 4/7;
//     A's gain (4/8)(3/8 - 0) = 3/16, B's (4/8)(1/2 - 0) = 1/4: B first.
//   tied set (B = 2 2 2 3): f0 costs 3/16 + 3/16 = 3/8, f1 and f2 15/28 each;
//     A's and B's gains are 3/16 exactly: the node made first, A, splits.
// With three leaves allowed, the other child stays a leaf.
TEST(GrowthOptions, BestFirstSplitsTheLargerGainAndTiesTheEarlierNode) {
  const Rows group_a = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}};
  const Labels labels_a = {0, 0, 0, 1};
  struct Case {
    const char* name;
    Labels labels_b;
    std::uint64_t max_leaf_nodes;
    const char* shape;
  };
  const Case cases[] = {
      {"B gains more", {2, 2, 3, 3}, 3, "0<1 =0 2<1 =2 =3"},
      {"equal gains", {2, 2, 2, 3}, 3, "0<1 1<1 =0 =1 =2"},
      {"equal gains, two leaves", {2, 2, 2, 3}, 2, "0<1 =0 =2"},
      {"equal gains, four leaves", {2, 2, 2, 3}, 4, "0<1 1<1 =0 =1 2<1 =2 =3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = group_a;
    Labels labels = labels_a;
    for (std::size_t i = 0; i < 4; ++i) {
      rows.push_back({1, 0, c.labels_b[i] == 3 ? 1.0f : 0.0f});
      labels.push_back(c.labels_b[i]);
    }
    GrowthParams params;
    params.max_leaf_nodes = c.max_leaf_nodes;
    const GrownTree tree = grow(rows, labels, params);
    EXPECT_EQ(shape(tree), c.shape);
    if (const auto defect = testing::shape_defect(tree.nodes)) ADD_FAILURE() << *defect;
  }
}

// Two rows of one label: pure, so a leaf under stop_when_pure. Without it the
// split at 1 costs 0 and gains 0, which passes min_impurity_decrease 0 by the
// margin of 2^-52; the children of one row are leaves by min_samples_split.
TEST(GrowthOptions, StopWhenPureKeepsAPureNodeWhole) {
  for (const bool stop : {true, false}) {
    GrowthParams params;
    params.stop_when_pure = stop;
    const GrownTree tree = grow(column({0, 1}), {4, 4}, params);
    EXPECT_EQ(shape(tree), stop ? "=4" : "0<1 =4 =4") << stop;
  }
}

// x = 0..3, labels 0 0 0 1: impurity 1 - (9/16 + 1/16) = 3/8 exactly, the
// split at 3 costs 0, so the root gains exactly 3/8 and splits while
// 3/8 + 2^-52 >= min_impurity_decrease (3/8 + 2^-52 is exact: 3/8's ulp is
// 2^-54). x = 0..3, labels 2 2 0 1: the root (impurity 5/8, split at 2 costing
// (1/2)(2/4) = 1/4) gains 3/8; its right child {0, 1} lowers its own
// impurity by 1/2 but gains (2/4)(1/2) = 1/4 as the rule weighs it.
TEST(GrowthOptions, MinImpurityDecreaseWeighsTheGainByTheNodesShare) {
  const double margin_edge = 0.375 + 0x1p-52;
  struct Case {
    const char* name;
    Labels labels;
    double min_impurity_decrease;
    const char* shape;
  };
  const Case cases[] = {
      {"at the margin", {0, 0, 0, 1}, margin_edge, "0<3 =0 =1"},
      {"past the margin", {0, 0, 0, 1}, std::nextafter(margin_edge, 1.0), "=0"},
      {"child's share too small", {2, 2, 0, 1}, 0.3, "0<2 =2 =0"},
      {"child's share enough", {2, 2, 0, 1}, 0.25, "0<2 =2 0<3 =0 =1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthParams params;
    params.min_impurity_decrease = c.min_impurity_decrease;
    EXPECT_EQ(shape(grow(column({0, 1, 2, 3}), c.labels, params)), c.shape);
  }
}

// Four features, every one varying: with max_features 1 the root examines
// only the first drawn. The root's draw (level 1, first position 0):
// s = mix(mix(mix(seed) ^ 1) ^ 0), then j = uniform(4) of the first output,
// worked out from the rules' SplitMix64 steps: seed 0 draws feature 3, seed 2
// feature 0, seed 3 feature 2, seed 6 feature 1. A constant feature is examined
// but not counted: with feature 3 constant, seed 0 goes on to its second
// draw, feature 1. max_features of F or more examines every feature.
TEST(GrowthOptions, DrawnFeaturesFollowTheSeed) {
  const Rows rows = {{0, 3, 0, 1}, {1, 2, 0, 0}, {2, 1, 1, 1}, {3, 0, 1, 0}};
  const Labels labels = {0, 0, 1, 1};
  const auto root_feature = [&](const Rows& x, std::uint64_t seed, std::uint64_t max_features) {
    GrowthParams params;
    params.max_features = max_features;
    params.seed = seed;
    const GrownTree first = grow(x, labels, params);
    const GrownTree again = grow(x, labels, params);
    if (const auto difference = testing::tree_difference(first.nodes, again.nodes)) {
      ADD_FAILURE() << "seed " << seed << ": " << *difference;
    }
    EXPECT_FALSE(first.nodes[0].target.has_value());
    return first.nodes[0].split_index;
  };
  EXPECT_EQ(root_feature(rows, 0, 1), 3u);
  EXPECT_EQ(root_feature(rows, 2, 1), 0u);
  EXPECT_EQ(root_feature(rows, 3, 1), 2u);
  EXPECT_EQ(root_feature(rows, 6, 1), 1u);

  Rows constant_last = rows;
  for (auto& row : constant_last) row[3] = 5.0f;
  EXPECT_EQ(root_feature(constant_last, 0, 1), 1u);

  // All features: the cost-0 splits of f0 (at 2, proposed by row 2), f1 (at
  // 2, by row 1) and f2 (at 1, by row 2) tie; the smallest proposer wins.
  for (const std::uint64_t all : {0u, 4u, 5u}) EXPECT_EQ(root_feature(rows, 0, all), 1u) << all;
}

// x = 0..6, labels 1 0 1 2 2 0 0. Gini: threshold 5, {1,0,1,2,2}|{0,0}, costs
// (16/25)(5/7) = 16/35 against 4/21 + 2/7 = 10/21 for threshold 3. Entropy:
// threshold 3, {1,0,1}|{2,2,0,0}, costs (3/7) H(2/3, 1/3) + (4/7) * 1 = 0.9650
// against (5/7) H(2/5, 1/5, 2/5) = 1.0871 for threshold 5.
TEST(GrowthOptions, EntropyAndGiniPreferDifferentSplits) {
  GrowthParams params;
  params.max_depth = 1;
  params.search_leaves = true;
  const Rows rows = column({0, 1, 2, 3, 4, 5, 6});
  const Labels labels = {1, 0, 1, 2, 2, 0, 0};
  const GrownTree gini = grow(rows, labels, params);
  EXPECT_EQ(bits(gini.nodes[0].split_value), bits(5.0f));
  EXPECT_EQ(bits(gini.nodes[0].cost), 0x3eea0ea1u);  // 16/35 in float
  params.criterion = Criterion::entropy;
  const GrownTree entropy = grow(rows, labels, params);
  EXPECT_EQ(bits(entropy.nodes[0].split_value), bits(3.0f));
  EXPECT_EQ(bits(entropy.nodes[0].cost), 0x3f770930u);  // 0.96498... in float
  // The root's own impurity: 1 - (4 + 9 + 4) / 49 = 32/49, and
  // H(2/7, 3/7, 2/7) = log2(7) - (2 + 3 log2(3) + 2) / 7.
  EXPECT_DOUBLE_EQ(gini.impurity[0], 32.0 / 49.0);
  EXPECT_NEAR(entropy.impurity[0], std::log2(7.0) - (4.0 + 3.0 * std::log2(3.0)) / 7.0, 1e-15);
}

// The documented failures: best first without a side minimum, rows of several
// lengths or of no feature outside the class's rules, and weights there.
TEST(GrowthOptions, DocumentedErrors) {
  GrowthParams one_leaf;
  one_leaf.max_leaf_nodes = 1;  // best first needs room for a split
  EXPECT_THROW(grow(column({0, 1, 2}), {0, 1, 0}, one_leaf), std::invalid_argument);

  const Rows ragged = {{1}, {0, 1}, {2, 0}};  // the first row the shortest: the class grows it
  EXPECT_THROW(grow(ragged, {0, 1, 0}, GrowthParams{}), InvalidTrainingDataError);
  EXPECT_THROW(grow(ragged, {0, 1, 0}, GrowthParams::of_class(0), {1, 1, 1}),
               InvalidTrainingDataError);
  EXPECT_THROW(grow({{}, {}}, {0, 1}, GrowthParams{}), InvalidTrainingDataError);
  // The class's rules grow ragged rows unweighted.
  EXPECT_NO_THROW(grow(ragged, {0, 1, 0}, GrowthParams::of_class(0)));
}

}  // namespace
}  // namespace kavro
