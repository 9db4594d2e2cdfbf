#pragma once

// A random forest's growth: per tree, a sample of the training rows drawn
// with replacement (a bootstrap) and a seed for the tree's own feature
// draws, both from a generator of that tree alone, then the trees grown side
// by side on a worker pool, one tree per unit of the loop.
//
// The generator of tree i of a forest seeded s is SplitMix64 started at
// splitmix_mix(splitmix_mix(s) ^ i) (learner/feature_draw.h): each draw
// returns splitmix_mix(state) and then advances the state by the golden gamma
// 0x9E3779B97F4A7C15. Its first draw is the tree's growth seed
// (GrowthParams::seed); with a bootstrap, the next n_draw draws d pick rows
// floor(d * n_rows / 2^64), each adding 1 to its row's count. A tree
// therefore depends only on (s, i), the rows and the parameters: never on the
// number of threads, on the other trees, or on how many trees are grown at
// once (warm starts append trees i = n, n + 1, ... that the same call for more
// trees would have grown).
//
// A tree grows on the rows of positive weight only, in row order, each
// weighing its count times its sample weight: rows the bootstrap missed are
// not samples of that tree at all. Every feature is sorted once per call
// (learner/shared_presort.h), and each tree takes its sample's sorted order
// from that one, reading the rows where they are: no tree copies its rows
// or sorts them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "learner/feature_draw.h"
#include "learner/growth_params.h"
#include "model/tree_arrays.h"

namespace kavro {

// The draws of one tree of a forest (see above).
class TreeDraws {
 public:
  TreeDraws(std::uint64_t forest_seed, std::uint64_t tree_index) noexcept
      : state_(splitmix_mix(splitmix_mix(forest_seed) ^ tree_index)) {}

  std::uint64_t next() noexcept {
    const std::uint64_t out = splitmix_mix(state_);
    state_ += 0x9E3779B97F4A7C15ull;
    return out;
  }
  // In [0, n): the high word of next() * n, from 32-bit halves.
  std::uint64_t below(std::uint64_t n) noexcept {
    const std::uint64_t a = next();
    const std::uint64_t a_low = a & 0xFFFFFFFFull, a_high = a >> 32;
    const std::uint64_t n_low = n & 0xFFFFFFFFull, n_high = n >> 32;
    const std::uint64_t low_low = a_low * n_low;
    const std::uint64_t low_high = a_low * n_high;
    const std::uint64_t high_low = a_high * n_low;
    const std::uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFFull) + (high_low & 0xFFFFFFFFull);
    return a_high * n_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
  }

 private:
  std::uint64_t state_;
};

struct ForestParams {
  // The trees' growth; its seed is replaced by each tree's own.
  GrowthParams tree;
  std::uint64_t n_trees = 100;
  // The index of the first tree grown: a call grows trees first_tree to
  // first_tree + n_trees - 1 of the forest.
  std::uint64_t first_tree = 0;
  bool bootstrap = true;
  // Rows drawn per tree with a bootstrap; 0: as many as there are rows.
  std::uint64_t max_samples = 0;
  std::uint64_t seed = 0;
  // When positive, each tree's min_weight_leaf is this share of its own
  // total weight (its sample's weights summed in row order), in place of
  // tree.min_weight_leaf.
  double min_weight_fraction_leaf = 0.0;
  // With a bootstrap: each row's weight also times its class's weight in the
  // tree's own draw, n_draw / (classes drawn * draws of the class), in double.
  bool balanced_subsample = false;
};

// What tree `tree_index` grows on: its growth seed and, per row, how many
// times the bootstrap drew it (1 for every row without a bootstrap).
struct TreeSample {
  std::uint64_t growth_seed = 0;
  std::vector<std::uint32_t> counts;
};
TreeSample draw_tree_sample(const ForestParams& params, std::uint64_t tree_index, std::size_t n_rows);

// Where each grown tree goes: take(i, tree) for the call's tree i (from 0),
// on the thread that grew it, as soon as it is grown. Calls for different
// trees may run at once; each keeps only its own tree.
using TreeSink = std::function<void(std::size_t, TreeArrays&&)>;

// The trees of a forest on `rows` (one common length), `labels` (ids below
// n_labels, one per row) and `weights` (empty: every row weighs 1), each
// tree's label columns widened to the ids 0..n_labels-1. Trees are grown on
// `pool`, one per unit; an exception of any tree reaches the caller (growth
// throws as grow_with_statistics). InvalidTrainingDataError when no tree can
// be grown (no rows, or a sample of no weight).
std::vector<TreeArrays> grow_forest(const RowMatrix& rows, std::span<const std::int32_t> labels,
                                    std::size_t n_labels, std::span<const double> weights,
                                    const ForestParams& params, WorkerPool& pool);
// The same trees, each handed to `take` once grown, so that a caller may keep
// it in a smaller form and let its columns go: a fit's memory then grows with
// the kept forms, not with every tree's columns.
void grow_forest(const RowMatrix& rows, std::span<const std::int32_t> labels, std::size_t n_labels,
                 std::span<const double> weights, const ForestParams& params, WorkerPool& pool,
                 const TreeSink& take);

// The regression trees of a forest on `rows` and their real, finite
// `targets` (one per row), under a regression criterion: the same draws and
// samples as grow_forest's, each tree's leaves holding the weighted mean of
// their targets (a value row of width 1).
std::vector<TreeArrays> grow_regression_forest(const RowMatrix& rows, std::span<const double> targets,
                                               std::span<const double> weights, const ForestParams& params,
                                               WorkerPool& pool);
void grow_regression_forest(const RowMatrix& rows, std::span<const double> targets,
                            std::span<const double> weights, const ForestParams& params, WorkerPool& pool,
                            const TreeSink& take);

struct ForestStore;

// Per row, the sum in tree order of the leaf rows of the trees whose
// bootstrap did not draw it (trees numbered from 0, drawn as `params` says),
// and how many trees those were (a regressor's: the sum of the leaf means).
// `rows` are the training rows.
struct OutOfBag {
  LargeVector<double> sums;            // n_rows x n_values
  LargeVector<std::uint64_t> n_trees;  // n_rows
};
OutOfBag out_of_bag(const ForestStore& store, const RowMatrix& rows, const ForestParams& params, WorkerPool& pool);

}  // namespace kavro
