#include "forest/forest_growth.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/interruption.h"
#include "learner/grown_tree.h"
#include "learner/shared_presort.h"
#include "learner/training_set.h"
#include "model/forest_store.h"
#include "model/node.h"

namespace kavro {

namespace {

// The label columns of a grown tree (the labels its sample holds) widened to
// every id 0..n_labels-1, so that value's column k is label k in every tree.
void widen_labels(TreeArrays& tree, std::size_t n_labels) {
  const std::vector<std::int32_t> present = tree.labels;
  if (present.size() == n_labels) return;  // ids below n_labels, all there
  const std::size_t n_nodes = tree.node_count();
  LargeVector<double> value(n_nodes * n_labels);
  for (double& v : value) v = 0.0;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    for (std::size_t c = 0; c < present.size(); ++c) {
      value[k * n_labels + static_cast<std::size_t>(present[c])] = tree.value[k * present.size() + c];
    }
  }
  tree.value = std::move(value);
  tree.labels.resize(n_labels);
  for (std::size_t c = 0; c < n_labels; ++c) tree.labels[c] = static_cast<std::int32_t>(c);
}

// A view of `rows` where they are.
RowMatrix view_of(const RowMatrix& rows) {
  const std::size_t n_rows = rows.n_rows();
  if (n_rows == 0) return RowMatrix::of_width(rows.n_columns());
  const std::size_t stride =
      n_rows > 1 ? static_cast<std::size_t>(rows.row(1).data() - rows.row(0).data()) : rows.n_columns();
  return RowMatrix::borrowed(rows.row(0).data(), n_rows, rows.n_columns(), stride);
}

// `targets` empty: a class tree on `labels`; else a regression tree on these
// real targets (every label 0, n_labels 1). The tree reads the rows where
// they are, through its keys' rows; `presort` (or null) is their order.
TreeArrays grow_one(const RowMatrix& rows, std::span<const std::int32_t> labels, std::size_t n_labels,
                    std::span<const double> targets, std::span<const double> weights, const ForestParams& params,
                    std::uint64_t tree_index, SharedPresort* presort) {
  const std::size_t n_rows = rows.n_rows();
  TreeSample sample = draw_tree_sample(params, tree_index, n_rows);
  GrowthParams growth = params.tree;
  growth.seed = sample.growth_seed;

  // Every row and no weights: every row a key, the integer counts.
  if (!params.bootstrap && weights.empty()) {
    sample.counts = {};
    TrainingSet data(view_of(rows), {}, labels, n_labels);
    data.read_presorted(presort);
    if (!targets.empty()) {
      LargeVector<double> own(n_rows);
      std::copy(targets.begin(), targets.end(), own.begin());
      data.set_targets(std::move(own));
    }
    if (params.min_weight_fraction_leaf > 0.0) {
      growth.min_weight_leaf = params.min_weight_fraction_leaf * static_cast<double>(n_rows);
    }
    TreeArrays tree = tree_arrays_of(grow_with_statistics(std::move(data), growth));
    widen_labels(tree, n_labels);
    return tree;
  }

  std::size_t n_kept = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (sample.counts[r] != 0 && (weights.empty() || weights[r] > 0.0)) ++n_kept;
  }
  if (n_kept == 0) {
    throw InvalidTrainingDataError("the sample of tree " + std::to_string(tree_index) +
                                   " has no row of positive weight");
  }
  LargeVector<std::size_t> row_of_key;
  row_of_key.reserve(n_kept);
  LargeVector<double> kept_weights;
  kept_weights.reserve(n_kept);
  LargeVector<double> kept_targets;
  if (!targets.empty()) kept_targets.reserve(n_kept);
  // The class weights of this tree's draw (balanced_subsample).
  std::vector<double> class_weight;
  if (params.balanced_subsample && params.bootstrap) {
    std::vector<std::uint64_t> drawn(n_labels, 0);
    std::uint64_t n_draw = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      drawn[static_cast<std::size_t>(labels[r])] += sample.counts[r];
      n_draw += sample.counts[r];
    }
    std::uint64_t n_present = 0;
    for (const std::uint64_t d : drawn) n_present += d != 0 ? 1 : 0;
    class_weight.resize(n_labels, 0.0);
    for (std::size_t c = 0; c < n_labels; ++c) {
      if (drawn[c] != 0) {
        class_weight[c] = static_cast<double>(n_draw) / (static_cast<double>(n_present) * static_cast<double>(drawn[c]));
      }
    }
  }
  double total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double weight = weights.empty() ? 1.0 : weights[r];
    if (sample.counts[r] == 0 || !(weight > 0.0)) continue;
    row_of_key.push_back(r);
    if (!targets.empty()) kept_targets.push_back(targets[r]);
    double w = static_cast<double>(sample.counts[r]) * weight;
    if (!class_weight.empty()) w *= class_weight[static_cast<std::size_t>(labels[r])];
    kept_weights.push_back(w);
    total += w;
  }
  interruption_point(n_rows);
  if (params.min_weight_fraction_leaf > 0.0) growth.min_weight_leaf = params.min_weight_fraction_leaf * total;
  sample.counts = {};  // in the weights now: not held while the tree grows
  TrainingSet data(view_of(rows), std::move(row_of_key), labels, n_labels);
  data.read_presorted(presort);
  data.set_weights(std::move(kept_weights));
  if (!targets.empty()) data.set_targets(std::move(kept_targets));
  TreeArrays tree = tree_arrays_of(grow_with_statistics(std::move(data), growth));
  widen_labels(tree, n_labels);
  return tree;
}

}  // namespace

TreeSample draw_tree_sample(const ForestParams& params, std::uint64_t tree_index, std::size_t n_rows) {
  TreeDraws draws(params.seed, tree_index);
  TreeSample sample;
  sample.growth_seed = draws.next();
  if (!params.bootstrap) {
    sample.counts.assign(n_rows, 1);
    return sample;
  }
  sample.counts.assign(n_rows, 0);
  if (n_rows == 0) return sample;
  const std::uint64_t n_draw = params.max_samples == 0 ? n_rows : params.max_samples;
  for (std::uint64_t d = 0; d < n_draw; ++d) ++sample.counts[static_cast<std::size_t>(draws.below(n_rows))];
  return sample;
}

namespace {

void grow_trees(const RowMatrix& rows, std::span<const std::int32_t> labels, std::size_t n_labels,
                std::span<const double> targets, std::span<const double> weights, const ForestParams& params,
                WorkerPool& pool, const TreeSink& take) {
  if (rows.n_rows() == 0) throw InvalidTrainingDataError("a forest needs at least one row");
  const std::size_t n_trees = static_cast<std::size_t>(params.n_trees);
  const std::size_t steps_per_tree = rows.n_rows() * (rows.n_columns() + 1);
  // Every feature sorted once for all trees, each of which takes its own
  // sample's order from it; its memory goes once every tree has.
  std::optional<SharedPresort> presort;
  if (SharedPresort::suits(rows) && n_trees != 0) presort.emplace(rows, pool, n_trees);
  // One tree per unit: growth inside a unit runs on its thread alone, so
  // trees grow side by side and none depends on the others' timing.
  //
  // Several trees may find their sample unusable; the error names the first
  // such tree, whichever thread finds one first: every tree before the
  // earliest failure seen so far still grows, the trees after it are skipped.
  std::vector<std::exception_ptr> refusals(n_trees);
  std::atomic<std::size_t> first_refused{n_trees};
  pool.for_each_index(
      n_trees,
      [&](std::size_t i) {
        if (i > first_refused.load(std::memory_order_relaxed)) return;
        TreeArrays tree;
        try {
          tree = grow_one(rows, labels, n_labels, targets, weights, params, params.first_tree + i,
                          presort ? &*presort : nullptr);
        } catch (const InvalidTrainingDataError&) {
          refusals[i] = std::current_exception();
          std::size_t seen = first_refused.load(std::memory_order_relaxed);
          while (i < seen && !first_refused.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          return;
        }
        take(i, std::move(tree));
      },
      steps_per_tree);
  const std::size_t refused = first_refused.load(std::memory_order_relaxed);
  if (refused < n_trees) std::rethrow_exception(refusals[refused]);
}

// Every tree kept in its columns.
std::vector<TreeArrays> all_trees(const ForestParams& params,
                                  const std::function<void(const TreeSink&)>& grow) {
  std::vector<TreeArrays> trees(static_cast<std::size_t>(params.n_trees));
  grow([&](std::size_t i, TreeArrays&& tree) { trees[i] = std::move(tree); });
  return trees;
}

}  // namespace

void grow_forest(const RowMatrix& rows, std::span<const std::int32_t> labels, std::size_t n_labels,
                 std::span<const double> weights, const ForestParams& params, WorkerPool& pool,
                 const TreeSink& take) {
  if (is_regression(params.tree.criterion)) {
    throw InvalidTrainingDataError("a forest of regression trees needs real targets");
  }
  grow_trees(rows, labels, n_labels, {}, weights, params, pool, take);
}

std::vector<TreeArrays> grow_forest(const RowMatrix& rows, std::span<const std::int32_t> labels,
                                    std::size_t n_labels, std::span<const double> weights,
                                    const ForestParams& params, WorkerPool& pool) {
  return all_trees(params, [&](const TreeSink& take) {
    grow_forest(rows, labels, n_labels, weights, params, pool, take);
  });
}

std::vector<TreeArrays> grow_regression_forest(const RowMatrix& rows, std::span<const double> targets,
                                               std::span<const double> weights, const ForestParams& params,
                                               WorkerPool& pool) {
  return all_trees(params, [&](const TreeSink& take) {
    grow_regression_forest(rows, targets, weights, params, pool, take);
  });
}

void grow_regression_forest(const RowMatrix& rows, std::span<const double> targets,
                            std::span<const double> weights, const ForestParams& params, WorkerPool& pool,
                            const TreeSink& take) {
  if (!is_regression(params.tree.criterion)) {
    throw InvalidTrainingDataError("a forest of real targets needs a regression criterion");
  }
  if (params.balanced_subsample) throw InvalidTrainingDataError("class weights need classes, not real targets");
  if (targets.size() != rows.n_rows()) {
    throw InvalidTrainingDataError(std::to_string(rows.n_rows()) + " rows but " + std::to_string(targets.size()) +
                                   " targets");
  }
  // Every row is of the one class 0.
  const std::vector<std::int32_t> labels(rows.n_rows(), 0);
  grow_trees(rows, labels, 1, targets, weights, params, pool, take);
}

OutOfBag out_of_bag(const ForestStore& store, const RowMatrix& rows, const ForestParams& params, WorkerPool& pool) {
  const std::size_t n_rows = rows.n_rows();
  const std::size_t n_values = static_cast<std::size_t>(store.n_values);
  if (store.n_features != 0 && rows.n_columns() < store.n_features) {
    throw RowTooShortError(0, store.n_features - 1, rows.n_columns());
  }
  OutOfBag oob;
  oob.sums.resize(n_rows * n_values);
  std::fill(oob.sums.begin(), oob.sums.end(), 0.0);
  oob.n_trees.resize(n_rows);
  std::fill(oob.n_trees.begin(), oob.n_trees.end(), 0);
  constexpr std::size_t kRowsPerBlock = 1024;
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  // Tree after tree, so every row's sum is in tree order; a tree's rows in
  // blocks on the pool.
  for (std::size_t t = 0; t < store.n_trees(); ++t) {
    const TreeSample sample = draw_tree_sample(params, t, n_rows);
    const auto walk_block = [&](std::size_t block) {
      const std::size_t end = std::min(n_rows, (block + 1) * kRowsPerBlock);
      for (std::size_t r = block * kRowsPerBlock; r < end; ++r) {
        if (sample.counts[r] != 0) continue;
        const float* const row = rows.row(r).data();
        const double* const from = store.value_row(t, store.leaf_of(t, row));
        for (std::size_t c = 0; c < n_values; ++c) oob.sums[r * n_values + c] += from[c];
        ++oob.n_trees[r];
      }
    };
    pool.for_each_index(n_blocks, walk_block, kRowsPerBlock * 32);
  }
  return oob;
}

}  // namespace kavro
