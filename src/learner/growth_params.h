#pragma once

// Everything that decides which tree a fit grows, as one value: it flows from
// the binding to growth unchanged, and a fitted tree's saved state carries it.

#include <cstdint>
#include <limits>

namespace kavro {

// The cost a split minimises: the weighted impurity of its two groups.
enum class Criterion : std::uint8_t {
  gini = 0,     // 1 - sum of squared class shares, in single precision
  entropy = 1,  // - sum of share * log2(share), in double precision (portable_log2)
  // Regression on real targets (TrainingSet::targets), in double precision:
  squared_error = 2,  // the weighted variance of the targets
  friedman_mse = 3,   // the same impurity, splits ranked by Friedman's improvement
  poisson = 4,        // half the Poisson deviance of the mean (targets >= 0)
};

// Whether `criterion` grows a regression tree: its leaves hold the weighted
// mean of their targets, its training labels are all one class.
constexpr bool is_regression(Criterion criterion) noexcept {
  return criterion == Criterion::squared_error || criterion == Criterion::friedman_mse ||
         criterion == Criterion::poisson;
}

// The label a leaf carries.
enum class LeafRule : std::uint8_t {
  // The smallest of the most frequent labels when the highest count is at
  // least 2, else the first sample's label (the class KavroDecisionTree's).
  first_most_frequent = 0,
  // The label of the largest weight; among equal weights the smallest label.
  heaviest = 1,
};

// How a node proposes thresholds for a feature it examines.
enum class Splitter : std::uint8_t {
  // Every run of equal values proposes its own: the best split of the feature.
  best = 0,
  // One threshold drawn uniformly between the node's smallest and largest
  // value of the feature (learner/random_split.h): extremely randomised trees.
  random = 1,
};

struct GrowthParams {
  // Levels of nodes, the root being level 1: a node at level max_depth is a
  // leaf. 0: no limit.
  std::uint64_t max_depth = 0;
  // A node of fewer samples (rows, whatever their weights) is a leaf.
  std::uint64_t min_samples_split = 2;
  // Each side of a split keeps at least this many samples. 0 admits splits
  // that send nothing left (a threshold at a node's smallest value or NaN).
  std::uint64_t min_samples_leaf = 1;
  // Each side of a split keeps at least this much weight.
  double min_weight_leaf = 0.0;
  // A node is a leaf unless its best split lowers the impurity by at least
  // this much, as (node weight / root weight) * (node impurity - split cost),
  // plus a margin of 2^-52. The cost of a Gini split is a float and the
  // impurity a double, so at 0 a split that gains nothing may fall either
  // side of the margin. -infinity: never checked.
  double min_impurity_decrease = 0.0;
  // Features examined per node, drawn in an order of the node's own (see
  // learner/feature_draw.h); 0 or at least the number of features: all, in order.
  std::uint64_t max_features = 0;
  std::uint64_t seed = 0;
  // Growth best first, at most this many leaves; 0: depth first, no limit.
  std::uint64_t max_leaf_nodes = 0;
  Criterion criterion = Criterion::gini;
  Splitter splitter = Splitter::best;
  LeafRule leaf_rule = LeafRule::heaviest;
  // A node whose impurity is at most 2^-52 is a leaf.
  bool stop_when_pure = true;
  // Leaves search too, so that their split fields hold the best split of
  // their samples (the class's saved trees carry it); otherwise a leaf's
  // split fields are zero.
  bool search_leaves = false;

  // The rules of the class KavroDecisionTree, under its depth limit.
  static GrowthParams of_class(std::uint64_t max_depth) noexcept {
    GrowthParams params;
    params.max_depth = max_depth;
    params.min_samples_split = 3;
    params.min_samples_leaf = 0;
    params.min_weight_leaf = 0.0;
    params.min_impurity_decrease = -std::numeric_limits<double>::infinity();
    params.leaf_rule = LeafRule::first_most_frequent;
    params.stop_when_pure = false;
    params.search_leaves = true;
    return params;
  }
};

}  // namespace kavro
