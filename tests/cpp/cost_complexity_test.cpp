// Minimal cost-complexity pruning against scikit-learn's own (trees it grew,
// its path and its pruned trees, in tests/cpp/data/ccp_sklearn.txt), against
// the plain step-by-step pruning of tests/oracle on random trees whose costs
// add up exactly (so that both must agree bit for bit, ties included), and on
// hand-built trees: ties, chains of one-child nodes, million-level chains,
// labels and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ccp_reference.h"
#include "fixtures.h"
#include "model/cost_complexity.h"

namespace kavro {
namespace {

using testing::Rng;

template <typename T>
std::vector<T> plain(const LargeVector<T>& column) {
  return std::vector<T>(column.begin(), column.end());
}

template <typename T>
LargeVector<T> large(const std::vector<T>& column) {
  return LargeVector<T>(column.begin(), column.end());
}

// A tree with statistics from its links and per-node weights, impurities and
// value rows; the other columns as a grown tree has them (depth from the
// links, a leaf's label the heaviest of its row).
TreeArrays make_tree(const std::vector<std::int64_t>& left, const std::vector<std::int64_t>& right,
                     const std::vector<double>& weight, const std::vector<double>& impurity,
                     const std::vector<double>& value, std::vector<std::int32_t> labels,
                     LeafRule rule = LeafRule::heaviest) {
  const std::size_t n = left.size();
  const std::size_t n_labels = labels.size();
  TreeArrays tree;
  tree.params.leaf_rule = rule;
  tree.n_features = 3;
  tree.labels = std::move(labels);
  tree.has_statistics = true;
  tree.children_left = large(left);
  tree.children_right = large(right);
  tree.weighted_n_node_samples = large(weight);
  tree.impurity = large(impurity);
  tree.value = large(value);
  tree.feature.assign(n, -2);
  tree.threshold.assign(n, -2.0f);
  tree.split_cost.assign(n, 0.0f);
  tree.depth.assign(n, 0);
  tree.label.assign(n, 0);
  tree.n_node_samples.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    tree.n_node_samples[i] = static_cast<std::int64_t>(std::ceil(weight[i]));
    for (const std::int64_t child : {left[i], right[i]}) {
      if (child >= 0) tree.depth[static_cast<std::size_t>(child)] = tree.depth[i] + 1;
    }
    if (tree.is_leaf(i)) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < n_labels; ++k) {
        if (value[i * n_labels + k] > value[i * n_labels + best]) best = k;
      }
      tree.label[i] = tree.labels[best];
      tree.split_cost[i] = 0.125f * static_cast<float>(i % 3);  // a leaf's searched split
    } else {
      tree.feature[i] = static_cast<std::int64_t>(i % 3);
      tree.threshold[i] = 0.5f + static_cast<float>(i);
      tree.split_cost[i] = 0.25f * static_cast<float>(i % 4);
    }
  }
  return tree;
}

void expect_same_tree(const TreeArrays& got, const TreeArrays& want) {
  EXPECT_EQ(plain(got.children_left), plain(want.children_left));
  EXPECT_EQ(plain(got.children_right), plain(want.children_right));
  EXPECT_EQ(plain(got.feature), plain(want.feature));
  EXPECT_EQ(plain(got.threshold), plain(want.threshold));
  EXPECT_EQ(plain(got.split_cost), plain(want.split_cost));
  EXPECT_EQ(plain(got.depth), plain(want.depth));
  EXPECT_EQ(plain(got.label), plain(want.label));
  EXPECT_EQ(plain(got.n_node_samples), plain(want.n_node_samples));
  EXPECT_EQ(plain(got.weighted_n_node_samples), plain(want.weighted_n_node_samples));
  EXPECT_EQ(plain(got.impurity), plain(want.impurity));
  EXPECT_EQ(plain(got.value), plain(want.value));
  EXPECT_EQ(got.labels, want.labels);
  EXPECT_EQ(got.params.leaf_rule, want.params.leaf_rule);
  EXPECT_EQ(got.n_features, want.n_features);
  EXPECT_TRUE(got.has_statistics);
}

// ---------------------------------------------------------------------------
// scikit-learn's trees (format: tests/oracle/make_ccp_fixtures.py).

struct SklearnPrune {
  bool at_path_step = false;  // else at `alpha`
  std::size_t step = 0;
  double alpha = 0.0;
  std::vector<std::int64_t> kept, left, right;
  std::vector<std::int32_t> labels;
};

struct SklearnCase {
  int id = 0;
  TreeArrays tree;
  PruningPath path;
  std::vector<SklearnPrune> prunes;
};

double read_double(std::istream& in) {
  std::string token;
  in >> token;
  return std::strtod(token.c_str(), nullptr);
}

template <typename T>
std::vector<T> read_rest(std::istringstream& line) {
  std::vector<T> items;
  for (T item; line >> item;) items.push_back(item);
  return items;
}

std::vector<SklearnCase> read_sklearn_cases() {
  std::ifstream file(KAVRO_TEST_DATA_DIR "/ccp_sklearn.txt");
  EXPECT_TRUE(file) << "cannot open " KAVRO_TEST_DATA_DIR "/ccp_sklearn.txt";
  std::vector<SklearnCase> cases;
  std::vector<std::int64_t> left, right;
  std::vector<double> weight, impurity, value;
  std::vector<std::int64_t> feature, n_samples;
  std::vector<float> threshold;
  std::vector<std::int32_t> labels;
  std::size_t n_labels = 0;
  for (std::string text; std::getline(file, text);) {
    std::istringstream line(text);
    std::string kind;
    line >> kind;
    if (kind == "tree") {
      cases.emplace_back();
      std::size_t n_nodes = 0;
      line >> cases.back().id >> n_nodes >> n_labels;
      left.clear(), right.clear(), weight.clear(), impurity.clear(), value.clear();
      feature.clear(), n_samples.clear(), threshold.clear();
    } else if (kind == "labels") {
      labels = read_rest<std::int32_t>(line);
    } else if (kind == "node") {
      std::int64_t index, l, r, f, count;
      line >> index >> l >> r >> f;
      left.push_back(l), right.push_back(r), feature.push_back(f);
      threshold.push_back(static_cast<float>(read_double(line)));
      line >> count;
      n_samples.push_back(count);
      weight.push_back(read_double(line));
      impurity.push_back(read_double(line));
      for (std::size_t k = 0; k < n_labels; ++k) value.push_back(read_double(line));
    } else if (kind == "path") {
      TreeArrays& tree = cases.back().tree;
      tree = make_tree(left, right, weight, impurity, value, labels);
      tree.feature = large(feature);
      tree.threshold = large(threshold);
      tree.n_node_samples = large(n_samples);
    } else if (kind == "step") {
      cases.back().path.ccp_alphas.push_back(read_double(line));
      cases.back().path.impurities.push_back(read_double(line));
    } else if (kind == "prune") {
      SklearnPrune prune;
      std::string how;
      line >> how;
      prune.at_path_step = how == "path";
      if (prune.at_path_step) {
        line >> prune.step;
      } else {
        prune.alpha = read_double(line);
      }
      cases.back().prunes.push_back(prune);
    } else if (kind == "kept") {
      std::size_t count;
      line >> count;
      cases.back().prunes.back().kept = read_rest<std::int64_t>(line);
    } else if (kind == "left") {
      cases.back().prunes.back().left = read_rest<std::int64_t>(line);
    } else if (kind == "right") {
      cases.back().prunes.back().right = read_rest<std::int64_t>(line);
    } else if (kind == "label") {
      cases.back().prunes.back().labels = read_rest<std::int32_t>(line);
    }
  }
  return cases;
}

bool close(double got, double want) {
  return std::fabs(got - want) <= 1e-12 * std::fmax(std::fabs(got), std::fabs(want));
}

TEST(CostComplexity, PathAndPrunedTreesAreScikitLearns) {
  const std::vector<SklearnCase> cases = read_sklearn_cases();
  ASSERT_GE(cases.size(), 30u);
  std::size_t n_prunes = 0;
  for (const SklearnCase& c : cases) {
    SCOPED_TRACE("tree " + std::to_string(c.id));
    const TreeArrays& tree = c.tree;
    // The plain pruning sums as scikit-learn sums: its very numbers.
    const PruningPath reference = reference_pruning_path(tree);
    EXPECT_EQ(reference.ccp_alphas, c.path.ccp_alphas);
    EXPECT_EQ(reference.impurities, c.path.impurities);

    const PruningPath path = pruning_path(tree);
    ASSERT_EQ(path.ccp_alphas.size(), c.path.ccp_alphas.size());
    for (std::size_t k = 0; k < path.ccp_alphas.size(); ++k) {
      EXPECT_PRED2(close, path.ccp_alphas[k], c.path.ccp_alphas[k]) << "step " << k;
      EXPECT_PRED2(close, path.impurities[k], c.path.impurities[k]) << "step " << k;
    }

    for (const SklearnPrune& prune : c.prunes) {
      const double alpha = prune.at_path_step ? path.ccp_alphas.at(prune.step) : prune.alpha;
      SCOPED_TRACE((prune.at_path_step ? "at step " + std::to_string(prune.step) : "at alpha ") +
                   std::to_string(alpha));
      const TreeArrays got = pruned(tree, alpha);
      ++n_prunes;
      EXPECT_EQ(plain(got.children_left), prune.left);
      EXPECT_EQ(plain(got.children_right), prune.right);
      ASSERT_EQ(got.node_count(), prune.kept.size());
      for (std::size_t j = 0; j < got.node_count(); ++j) {
        const auto i = static_cast<std::size_t>(prune.kept[j]);
        const bool new_leaf = got.is_leaf(j) && !tree.is_leaf(i);
        EXPECT_EQ(got.weighted_n_node_samples[j], tree.weighted_n_node_samples[i]) << j;
        EXPECT_EQ(got.impurity[j], tree.impurity[i]) << j;
        EXPECT_EQ(got.n_node_samples[j], tree.n_node_samples[i]) << j;
        EXPECT_EQ(got.depth[j], tree.depth[i]) << j;
        EXPECT_EQ(got.feature[j], new_leaf ? -2 : tree.feature[i]) << j;
        EXPECT_EQ(got.threshold[j], new_leaf ? -2.0f : tree.threshold[i]) << j;
        EXPECT_EQ(got.split_cost[j], new_leaf ? 0.0f : tree.split_cost[i]) << j;
        EXPECT_EQ(got.label[j], prune.labels[j]) << j;
        for (std::size_t k = 0; k < tree.n_labels(); ++k) {
          EXPECT_EQ(got.value[j * tree.n_labels() + k], tree.value[i * tree.n_labels() + k]);
        }
      }
      expect_same_tree(
          reference_pruned(tree, prune.at_path_step ? c.path.ccp_alphas[prune.step] : alpha), got);
    }
  }
  EXPECT_GE(n_prunes, 200u);
}

// ---------------------------------------------------------------------------
// Random trees against the plain pruning. Costs are multiples of 2^-9 (root
// weight 64, other weights whole, impurities eighths), so every sum is exact
// and both prunings see the same strengths to the bit: ties are real ties,
// and there are many. Weights and impurities are drawn freely, so strengths
// may be negative or out of order. One-child nodes take their child's counts
// in `counts_from_training` trees, as grown trees have them, and not in others.

TreeArrays random_tree(Rng& rng, std::size_t max_nodes, bool one_child_nodes,
                       bool counts_from_training) {
  std::vector<std::int64_t> left, right;
  struct Pending {
    std::int64_t parent;
    bool is_left;
    std::size_t budget;
  };
  std::vector<Pending> pending{{-1, false, 1 + rng.below(max_nodes)}};
  std::vector<std::int64_t> single_child_parent;  // per node: its parent if that has one child only
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    const auto id = static_cast<std::int64_t>(left.size());
    left.push_back(-1);
    right.push_back(-1);
    single_child_parent.push_back(-1);
    if (p.parent >= 0) (p.is_left ? left : right)[static_cast<std::size_t>(p.parent)] = id;
    if (p.budget < 2 || rng.below(8) == 0) continue;
    if (one_child_nodes && rng.below(4) == 0) {
      pending.push_back({id, false, p.budget - 1});
      single_child_parent.back() = -2;  // resolved below
      continue;
    }
    const std::size_t left_budget = 1 + rng.below(p.budget - 1);
    pending.push_back({id, false, std::max<std::size_t>(1, p.budget - 1 - left_budget)});
    pending.push_back({id, true, left_budget});
  }
  const std::size_t n = left.size();
  const std::size_t n_labels = 1 + rng.below(3);
  std::vector<double> weight(n), impurity(n), value(n * n_labels);
  // Few distinct weights and impurities, pure leaves often: equal strengths.
  for (std::size_t i = 0; i < n; ++i) {
    weight[i] = i == 0 ? 64.0 : static_cast<double>(8u << rng.below(3));
    const bool pure = left[i] < 0 && right[i] < 0 && rng.below(2) == 0;
    impurity[i] = pure ? 0.0 : static_cast<double>(rng.below(5)) / 4.0;
    for (std::size_t k = 0; k < n_labels; ++k)
      value[i * n_labels + k] = static_cast<double>(rng.below(4));
  }
  if (counts_from_training) {
    for (std::size_t i = 0; i < n; ++i) {
      if (single_child_parent[i] != -2) continue;
      const auto child = static_cast<std::size_t>(right[i]);
      weight[child] = weight[i];
      impurity[child] = impurity[i];
      for (std::size_t k = 0; k < n_labels; ++k)
        value[child * n_labels + k] = value[i * n_labels + k];
    }
  }
  const std::vector<std::int32_t> all_labels{-1, 4, 9};
  return make_tree(left, right, weight, impurity, value,
                   std::vector<std::int32_t>(all_labels.begin(), all_labels.begin() + n_labels));
}

TEST(CostComplexity, RandomTreesPruneAsThePlainPruningDoes) {
  Rng rng(7);
  std::size_t n_ties = 0, n_steps = 0;
  for (int round = 0; round < 6000; ++round) {
    const bool one_child_nodes = round % 3 != 0;
    const TreeArrays tree =
        random_tree(rng, round % 10 == 0 ? 200 : 40, one_child_nodes, round % 2 == 0);
    SCOPED_TRACE("round " + std::to_string(round));
    const PruningPath want = reference_pruning_path(tree);
    const PruningPath path = pruning_path(tree);
    ASSERT_EQ(path.ccp_alphas, want.ccp_alphas);
    ASSERT_EQ(path.impurities, want.impurities);
    n_steps += path.ccp_alphas.size() - 1;
    std::vector<double> alphas{0.0, 1.0 / 1024.0, 1e300};
    for (std::size_t k = 1; k < path.ccp_alphas.size(); ++k) {
      const double alpha = path.ccp_alphas[k];
      n_ties += alpha == path.ccp_alphas[k - 1];
      alphas.push_back(alpha);
      alphas.push_back(std::nextafter(alpha, -1.0));
      alphas.push_back(0.5 * (alpha + path.ccp_alphas[k - 1]));
    }
    for (const double alpha : alphas) {
      if (alpha < 0.0) continue;
      SCOPED_TRACE("alpha " + std::to_string(alpha));
      expect_same_tree(pruned(tree, alpha), reference_pruned(tree, alpha));
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The trees must have been hard: many steps, many of them ties.
  EXPECT_GE(n_steps, 15000u);
  EXPECT_GE(n_ties, 1000u);
}

// ---------------------------------------------------------------------------
// Hand-built trees.

struct HandCase {
  const char* name;
  std::vector<std::int64_t> left, right;
  std::vector<double> weight, impurity;
  std::vector<double> alphas, impurities;  // the path
  double prune_at;
  std::vector<std::int64_t> pruned_left, pruned_right;
};

// Costs: weight * impurity / 4.
const HandCase kHandCases[] = {
    {"single leaf", {-1}, {-1}, {4}, {0.5}, {0.0}, {0.5}, 1e300, {-1}, {-1}},
    // Two equal links side by side, of different sizes: two steps at the same
    // alpha, the first in pre-order first (the totals show which); then the
    // root. The right link took in the one below it (as strong as 0.375).
    {"equal siblings",
     {1, 2, -1, -1, 5, -1, 7, -1, -1},
     {4, 3, -1, -1, 6, -1, 8, -1, -1},
     {4, 4, 4, 4, 4, 4, 4, 4, 4},
     {1.5, 0.25, 0, 0, 0.5, 0, 0.375, 0, 0},
     {0.0, 0.25, 0.25, 0.75},
     {0.0, 0.25, 0.75, 1.5},
     0.25,
     {1, -1, -1},
     {2, -1, -1}},
    // The root as weak as the links below it: pruned first, with them.
    {"equal root and links",
     {1, 2, -1, -1, 5, -1, -1},
     {4, 3, -1, -1, 6, -1, -1},
     {4, 2, 1, 1, 2, 1, 1},
     {0.75, 0.5, 0, 0, 0.5, 0, 0},
     {0.0, 0.25},
     {0.0, 0.75},
     std::nextafter(0.25, 0.0),
     {1, 2, -1, -1, 5, -1, -1},
     {4, 3, -1, -1, 6, -1, -1}},
    // A right child only, with its counts: the root takes its child's link.
    {"one-child root over a link",
     {-1, 2, -1, -1},
     {1, 3, -1, -1},
     {4, 4, 2, 2},
     {0.5, 0.5, 0.25, 0.25},
     {0.0, 0.25},
     {0.25, 0.5},
     0.25,
     {-1},
     {-1}},
    // A root costing more than its child's link: the chain stays, the link goes.
    {"costlier one-child root",
     {-1, 2, -1, -1},
     {1, 3, -1, -1},
     {4, 4, 2, 2},
     {0.75, 0.5, 0.25, 0.25},
     {0.0, 0.25},
     {0.25, 0.5},
     1e300,
     {-1, -1},
     {1, -1}},
    // A chain of one-child nodes above one leaf is no link.
    {"one-child chain above a leaf",
     {-1, -1, -1},
     {1, 2, -1},
     {4, 4, 4},
     {0.5, 0.5, 0.5},
     {0.0},
     {0.5},
     1e300,
     {-1, -1, -1},
     {1, 2, -1}},
    // A one-child node inside: its subtree's link is its own, as strong.
    {"one-child node below the root",
     {1, -1, 3, -1, -1, -1},
     {5, 2, 4, -1, -1, -1},
     {4, 2, 2, 1, 1, 2},
     {1.0, 0.5, 0.5, 0, 0, 0},
     {0.0, 0.25, 0.75},
     {0.0, 0.25, 1.0},
     0.25,
     {1, -1, -1},
     {2, -1, -1}},
};

TEST(CostComplexity, HandBuiltTreesTiesAndOneChildNodes) {
  for (const HandCase& c : kHandCases) {
    SCOPED_TRACE(c.name);
    const TreeArrays tree = make_tree(c.left, c.right, c.weight, c.impurity,
                                      std::vector<double>(c.left.size(), 1.0), {3});
    const PruningPath path = pruning_path(tree);
    EXPECT_EQ(path.ccp_alphas, c.alphas);
    EXPECT_EQ(path.impurities, c.impurities);
    const TreeArrays cut = pruned(tree, c.prune_at);
    EXPECT_EQ(plain(cut.children_left), c.pruned_left);
    EXPECT_EQ(plain(cut.children_right), c.pruned_right);
    expect_same_tree(cut, reference_pruned(tree, c.prune_at));
  }
}

// A chain of `levels` inner nodes, each with a leaf beside it: going right
// (the leaf on the left, right after its parent) or going left (the leaf on
// the right, after the whole chain below). All leaves are pure; inner node k
// from the top costs what is given.
TreeArrays chain(std::size_t levels, bool going_right, const std::vector<double>& inner_cost) {
  const std::size_t n = 2 * levels + 1;
  TreeArrays tree;
  tree.params.leaf_rule = LeafRule::heaviest;
  tree.labels = {2, 5};
  tree.has_statistics = true;
  tree.children_left.assign(n, -1);
  tree.children_right.assign(n, -1);
  tree.weighted_n_node_samples.assign(n, 1.0);
  tree.impurity.assign(n, 0.0);
  tree.value.assign(2 * n, 1.0);
  tree.feature.assign(n, -2);
  tree.threshold.assign(n, -2.0f);
  tree.split_cost.assign(n, 0.0f);
  tree.depth.assign(n, 0);
  tree.label.assign(n, 2);
  tree.n_node_samples.assign(n, 1);
  for (std::size_t k = 0; k < levels; ++k) {
    const std::size_t node = going_right ? 2 * k : k;
    const std::size_t inner_below = going_right ? 2 * k + 2 : k + 1;
    const std::size_t leaf = going_right ? 2 * k + 1 : 2 * levels - k;
    const bool last = k + 1 == levels;
    const std::size_t next = last ? (going_right ? 2 * k + 2 : levels) : inner_below;
    tree.children_left[node] = static_cast<std::int64_t>(going_right ? leaf : next);
    tree.children_right[node] = static_cast<std::int64_t>(going_right ? next : leaf);
    tree.impurity[node] = inner_cost[k];
    tree.feature[node] = 0;
    tree.threshold[node] = 1.0f;
    tree.label[node] = 0;
    tree.value[2 * node + 1] = 2.0;  // a new leaf is labelled 5
    tree.depth[leaf] = tree.depth[next] = static_cast<std::int64_t>(k + 1);
  }
  return tree;
}

TEST(CostComplexity, MillionLevelChainsWithoutRecursion) {
  constexpr std::size_t kLevels = 1'000'000;
  const double unit = std::ldexp(1.0, -40);
  for (const bool going_right : {true, false}) {
    SCOPED_TRACE(going_right ? "going right" : "going left");
    {
      // Each level's link a unit stronger than the one below it: one step per
      // level, from the bottom up.
      std::vector<double> cost(kLevels);
      double below = 0.0;
      for (std::size_t k = kLevels; k-- > 0;)
        cost[k] = below += static_cast<double>(kLevels - k) * unit;
      const TreeArrays tree = chain(kLevels, going_right, cost);
      const PruningPath path = pruning_path(tree);
      ASSERT_EQ(path.ccp_alphas.size(), kLevels + 1);
      bool all_right = true;
      for (std::size_t s = 1; s <= kLevels; ++s) {
        all_right = all_right && path.ccp_alphas[s] == static_cast<double>(s) * unit &&
                    path.impurities[s] == cost[kLevels - s];
      }
      EXPECT_TRUE(all_right);
      constexpr std::size_t kCut = 400'000;  // the bottom levels pruned
      const TreeArrays cut = pruned(tree, (static_cast<double>(kCut) + 0.5) * unit);
      const std::size_t kept_levels = kLevels - kCut;
      ASSERT_EQ(cut.node_count(), 2 * kept_levels + 1);
      const std::size_t new_leaf = going_right ? 2 * kept_levels : kept_levels;
      EXPECT_TRUE(cut.is_leaf(new_leaf));
      EXPECT_EQ(cut.depth[new_leaf], static_cast<std::int64_t>(kept_levels));
      EXPECT_EQ(cut.label[new_leaf], 5);
      EXPECT_EQ(cut.feature[new_leaf], -2);
      EXPECT_EQ(cut.children_right[0],
                going_right ? 2 : static_cast<std::int64_t>(2 * kept_levels));
    }
    {
      // Every level as weak as the one below: the root's link takes all.
      std::vector<double> cost(kLevels);
      for (std::size_t k = 0; k < kLevels; ++k) cost[k] = static_cast<double>(kLevels - k) * unit;
      const TreeArrays tree = chain(kLevels, going_right, cost);
      const PruningPath path = pruning_path(tree);
      EXPECT_EQ(path.ccp_alphas, (std::vector<double>{0.0, unit}));
      EXPECT_EQ(path.impurities, (std::vector<double>{0.0, cost[0]}));
      EXPECT_EQ(pruned(tree, std::nextafter(unit, 0.0)).node_count(), tree.node_count());
      const TreeArrays root = pruned(tree, unit);
      ASSERT_EQ(root.node_count(), 1u);
      EXPECT_EQ(root.label[0], 5);
    }
  }
}

TEST(CostComplexity, NewLeavesTakeTheTreesLeafRule) {
  struct Case {
    LeafRule rule;
    std::vector<double> root_row;
    std::int32_t label;  // 0: refused
  };
  const Case cases[] = {
      {LeafRule::heaviest, {3, 3, 1}, -4},
      {LeafRule::heaviest, {1, 4, 4}, 6},
      {LeafRule::heaviest, {0.5, 0.25, 0.75}, 8},
      {LeafRule::first_most_frequent, {2, 1, 2}, -4},
      {LeafRule::first_most_frequent, {1, 2, 0}, 6},
      // No label repeats: the label is the first sample's, which is not kept.
      {LeafRule::first_most_frequent, {1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> value = c.root_row;
    value.insert(value.end(), {9, 0, 0, 0, 0, 9});  // the leaves: labels -4 and 8
    const TreeArrays tree =
        make_tree({1, -1, -1}, {2, -1, -1}, {2, 1, 1}, {0.5, 0, 0}, value, {-4, 6, 8}, c.rule);
    if (c.label == 0) {
      EXPECT_THROW(pruned(tree, 1.0), std::invalid_argument);
      EXPECT_EQ(pruned(tree, 0.1).node_count(), 3u);  // no new leaf, no label needed
    } else {
      const TreeArrays root = pruned(tree, 1.0);
      ASSERT_EQ(root.node_count(), 1u);
      EXPECT_EQ(root.label[0], c.label);
    }
  }
}

TEST(CostComplexity, RefusesWhatItCannotPrune) {
  const TreeArrays good =
      make_tree({1, -1, -1}, {2, -1, -1}, {2, 1, 1}, {0.5, 0, 0}, {1, 1, 1, 0, 0, 1}, {0, 1});
  EXPECT_NO_THROW(pruning_path(good));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double alpha : {-1e-300, -1.0, nan}) {
    EXPECT_THROW(pruned(good, alpha), std::invalid_argument) << alpha;
  }
  struct Case {
    const char* name;
    void (*spoil)(TreeArrays&);
  };
  const Case cases[] = {
      {"no statistics", [](TreeArrays& t) { t.has_statistics = false; }},
      {"right child out of order", [](TreeArrays& t) { t.children_right[0] = 1; }},
      {"left child not next", [](TreeArrays& t) { t.children_left[0] = 2; }},
      {"child beyond the last node", [](TreeArrays& t) { t.children_right[0] = 3; }},
      {"node outside the root's subtree", [](TreeArrays& t) { t.children_right[0] = -1; }},
      {"short column", [](TreeArrays& t) { t.impurity.pop_back(); }},
      {"no labels", [](TreeArrays& t) { t.labels.clear(); }},
      {"zero root weight", [](TreeArrays& t) { t.weighted_n_node_samples[0] = 0.0; }},
      {"infinite impurity",
       [](TreeArrays& t) { t.impurity[1] = std::numeric_limits<double>::infinity(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeArrays tree = good;
    c.spoil(tree);
    EXPECT_THROW(pruning_path(tree), std::invalid_argument);
    EXPECT_THROW(pruned(tree, 0.5), std::invalid_argument);
  }
}

}  // namespace
}  // namespace kavro
