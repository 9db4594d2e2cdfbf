// Drawn-threshold trees grown without a presort (RandomSetGrowth, which a fit
// takes for class trees of unit or whole weights) against the presorted
// growth, whose drawn candidates are held to the reference grower: node for
// node, bit for bit, on sets whose ties, signed zeros, NaNs and weights decide
// the draw's ends, its proposer and the class lists, and on sets large enough
// that nodes read their features side by side and subtrees grow as tasks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "learner/growth.h"
#include "learner/growth_params.h"
#include "learner/growth_strategies.h"
#include "learner/random_set_growth.h"
#include "learner/training_set.h"
#include "model/node.h"

namespace kavro {
namespace {

using testing::fields_of;
using testing::NodeFields;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Fixture {
  std::vector<std::vector<float>> rows;
  std::vector<std::int32_t> labels;
  std::vector<double> weights;  // empty: unweighted

  TrainingSet training_set() const {
    TrainingSet data(rows, labels);
    if (!weights.empty()) data.set_weights(LargeVector<double>(weights.begin(), weights.end()));
    return data;
  }
};

// The tree the presorted growth grows, depth first on this thread.
std::vector<NodeFields> presorted_tree(const Fixture& fixture, const GrowthParams& params) {
  TrainingSet data = fixture.training_set();
  PresortedGrowth samples(data, *PresortedGrowth::coding_for(data), params);
  GrowthRules rules(params);
  const NodeRange root{0, samples.size()};
  if (rules.reads_summary()) rules.root_weight = samples.summary(root).weight;
  NodeArray nodes;
  grow_subtree(nodes, root, 1, rules, samples);
  return fields_of(nodes);
}

// The tree a fit grows: without a presort, its subtrees as tasks on the pool.
std::vector<NodeFields> fitted_tree(const Fixture& fixture, const GrowthParams& params) {
  TrainingSet data = fixture.training_set();
  EXPECT_TRUE(RandomSetGrowth::suits(data, params));
  return fields_of(grow_nodes_keeping_rows(data, params));
}

std::string describe(const Fixture& fixture, const GrowthParams& params) {
  std::string text = "criterion " + std::to_string(static_cast<int>(params.criterion)) +
                     " max_features " + std::to_string(params.max_features) + " min_samples_leaf " +
                     std::to_string(params.min_samples_leaf) + " min_weight_leaf " +
                     std::to_string(params.min_weight_leaf) + " max_depth " +
                     std::to_string(params.max_depth) + " seed " + std::to_string(params.seed) +
                     " rows " + std::to_string(fixture.rows.size());
  if (fixture.rows.size() <= 40) {
    text += "\n";
    for (std::size_t i = 0; i < fixture.rows.size(); ++i) {
      text += "[";
      for (const float v : fixture.rows[i]) text += std::to_string(v) + (std::signbit(v) ? "(-) " : " ");
      text += "] y " + std::to_string(fixture.labels[i]);
      if (!fixture.weights.empty()) text += " w " + std::to_string(fixture.weights[i]);
      text += "\n";
    }
  }
  return text;
}

// Random growth options of a class tree with drawn thresholds.
GrowthParams random_params(std::mt19937_64& rng, std::size_t n_features) {
  const auto pick = [&](auto... options) {
    const std::vector<std::common_type_t<decltype(options)...>> all{options...};
    return all[rng() % all.size()];
  };
  GrowthParams params;
  params.splitter = Splitter::random;
  params.criterion = pick(Criterion::gini, Criterion::entropy);
  params.max_features = pick(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                             static_cast<std::uint64_t>(n_features));
  params.min_samples_leaf = pick(0, 1, 1, 2, 5);
  params.min_samples_split = pick(2, 2, 5);
  params.min_weight_leaf = pick(0.0, 0.0, 2.0);
  params.max_depth = pick(0, 0, 3, 8);
  params.min_impurity_decrease = pick(-kInf * 1.0, 0.0, 0.0, 0.01);
  params.stop_when_pure = pick(true, true, false);
  params.leaf_rule = pick(LeafRule::heaviest, LeafRule::first_most_frequent);
  // Leaves that keep their best split show the searches that found none too.
  params.search_leaves = pick(false, false, true);
  params.seed = rng();
  return params;
}

// Values that tie and that the sweep order treats specially: both zeros
// (equal, the earlier key first), NaN (after every number), infinities, the
// smallest subnormal beside zero.
Fixture awkward_set(std::mt19937_64& rng, std::size_t n_rows, std::size_t n_features,
                    int weight_kind) {
  const std::vector<float> pool{-0.0f, 0.0f, -0.0f, 0.0f, 1.0f, -1.0f, 2.5f, kNan, kInf, -kInf,
                                0x1p-149f};
  Fixture fixture;
  const std::size_t n_labels = 2 + rng() % 3;
  // Some features take few values, often both zeros and NaN; others many.
  std::vector<std::size_t> pool_size(n_features);
  for (std::size_t f = 0; f < n_features; ++f) pool_size[f] = 2 + rng() % (pool.size() - 1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::vector<float> row(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
      row[f] = f % 3 == 2 ? static_cast<float>(static_cast<int>(rng() % 2000) - 1000) / 8.0f
                          : pool[rng() % pool_size[f]];
    }
    fixture.rows.push_back(row);
    fixture.labels.push_back(static_cast<std::int32_t>(rng() % n_labels) * 3 - 2);
    if (weight_kind == 1) fixture.weights.push_back(static_cast<double>(rng() % 4));
    if (weight_kind == 2) fixture.weights.push_back(static_cast<double>(rng() % (1u << 20)));
  }
  return fixture;
}

TEST(RandomSetGrowth, GrowsThePresortedGrowthsTreesOnAwkwardSets) {
  std::mt19937_64 rng(20261231);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n_rows = 2 + rng() % 40;
    const std::size_t n_features = 1 + rng() % 4;
    const Fixture fixture = awkward_set(rng, n_rows, n_features, static_cast<int>(rng() % 3));
    const GrowthParams params = random_params(rng, n_features);
    ASSERT_EQ(fitted_tree(fixture, params), presorted_tree(fixture, params))
        << "trial " << trial << " " << describe(fixture, params);
  }
}

// Nodes large enough to read their features side by side on the pool, in
// blocks of samples whose ends merge, subtrees grown as tasks, and deep
// trees: along a feature whose values grow geometrically a uniform threshold
// mostly cuts off the largest few, so a label that alternates along it takes
// a level per few samples. A feature of one number and NaNs, the NaNs all in
// the first blocks, varies (two runs: the draw counts it) but proposes
// nothing: with one feature drawn, the root then has no split.
TEST(RandomSetGrowth, GrowsThePresortedGrowthsTreesOnLargeAndDeepSets) {
  std::mt19937_64 rng(7);
  enum class Kind { plain, deep, nan_head };
  struct Shape {
    std::size_t n_rows;
    std::size_t n_features;
    int weight_kind;
    Kind kind;
  };
  const std::vector<Shape> shapes{
      {6000, 8, 0, Kind::plain},    {6000, 8, 1, Kind::plain}, {20000, 4, 0, Kind::plain},
      {5000, 3, 2, Kind::plain},    {3000, 2, 0, Kind::deep},  {3000, 2, 1, Kind::deep},
      {40000, 3, 0, Kind::nan_head},
  };
  for (const Shape& shape : shapes) {
    Fixture fixture = awkward_set(rng, shape.n_rows, shape.n_features, shape.weight_kind);
    for (std::size_t i = 0; i < shape.n_rows; ++i) {
      if (shape.kind == Kind::deep) {
        fixture.rows[i][0] = std::exp2(static_cast<float>(i) * 0.04f);
        fixture.labels[i] = static_cast<std::int32_t>(i % 2);
      } else if (shape.kind == Kind::nan_head) {
        fixture.rows[i][0] = i < shape.n_rows / 10 ? kNan : 1.0f;
      }
    }
    for (int round = 0; round < (shape.kind == Kind::nan_head ? 8 : 4); ++round) {
      GrowthParams params = random_params(rng, shape.n_features);
      if (shape.kind == Kind::nan_head) {
        params.max_features = 1;
        params.max_depth = 3;
      } else if (round == 0) {
        params.max_features = 0;
        params.max_depth = 0;
        params.min_samples_leaf = 1;
        params.min_samples_split = 2;
        params.min_weight_leaf = 0.0;
        params.min_impurity_decrease = -kInf;
      }
      const std::vector<NodeFields> expected = presorted_tree(fixture, params);
      ASSERT_EQ(fitted_tree(fixture, params), expected) << describe(fixture, params);
      if (shape.kind == Kind::deep && round == 0) {
        std::uint64_t depth = 0;
        for (const NodeFields& node : expected) depth = std::max(depth, std::get<0>(node));
        EXPECT_GT(depth, 60u) << "the set should grow a deep tree";
      }
    }
  }
}

TEST(RandomSetGrowth, TakesOnlyWhatItGrowsExactly) {
  const Fixture fixture{{{1.0f}, {2.0f}}, {0, 1}, {}};
  GrowthParams params;
  params.splitter = Splitter::random;
  TrainingSet unweighted = fixture.training_set();
  EXPECT_TRUE(RandomSetGrowth::suits(unweighted, params));
  params.splitter = Splitter::best;
  EXPECT_FALSE(RandomSetGrowth::suits(unweighted, params));
  params.splitter = Splitter::random;
  for (const Criterion criterion :
       {Criterion::squared_error, Criterion::friedman_mse, Criterion::poisson}) {
    params.criterion = criterion;
    EXPECT_FALSE(RandomSetGrowth::suits(unweighted, params));
  }
  params.criterion = Criterion::gini;
  // Whole weights sum exactly in any order; fractional ones, or whole ones
  // whose sum leaves the exact integers, are summed in sweep order.
  const std::vector<std::pair<std::vector<double>, bool>> weights{
      {{1.0, 3.0}, true},      {{0.0, 2.0}, true},        {{0.5, 1.0}, false},
      {{0x1p31, 1.0}, false},  {{0x1p31 - 1, 1.0}, true}, {{0x1p30, 0x1p30}, true},
  };
  for (const auto& [w, suits] : weights) {
    Fixture weighted = fixture;
    weighted.weights = w;
    EXPECT_EQ(RandomSetGrowth::suits(weighted.training_set(), params), suits) << w[0];
  }
  const Fixture ragged{{{1.0f, 2.0f}, {2.0f}}, {0, 1}, {}};
  EXPECT_FALSE(RandomSetGrowth::suits(ragged.training_set(), params));
}

}  // namespace
}  // namespace kavro
