#include "learner/grown_tree.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/interruption.h"
#include "common/tuning.h"
#include "common/worker_pool.h"
#include "learner/criterion.h"
#include "learner/growth.h"
#include "model/packed_walk.h"

namespace kavro {

namespace {

// The leaf that `row` reaches. Training rows reach a node only on a side its
// split sent samples to, so a missing left child is never met in training;
// should the rows have changed since (an array another thread writes), the
// row follows the child the node has.
std::size_t leaf_of(std::span<const Node> nodes, std::span<const float> row) noexcept {
  std::size_t at = 0;
  while (!nodes[at].target) {
    const Node& node = nodes[at];
    const bool left = node.split_index < row.size() && goes_left(row[node.split_index], node.split_value);
    at = left && node.has_left_child() ? node.left_child_node : node.right_child_node;
  }
  return at;
}

// Rows walked per unit of the pool.
constexpr std::size_t kRowsPerUnit = 4096;

// A regression tree's counts: per node its samples, their weight W, the sums
// S of w * y, Q of (w * y) * y and (Poisson's) T of w * (y log2 y), and the least and largest target of
// positive weight; a leaf's in ascending key order, an inner node's its
// children's (left, then right). value is S / W (0 for a node of no weight),
// impurity regression_impurity of the sums (criterion.h).
void count_targets(GrownTree& grown, const TrainingSet& data, std::span<const std::int32_t> leaf_of_row) {
  const std::span<const Node> nodes = grown.nodes;
  const std::size_t n_nodes = nodes.size();
  const std::span<const double> targets = data.targets();
  LargeVector<double> sum(n_nodes, 0.0);
  LargeVector<double> squares(n_nodes, 0.0);
  LargeVector<double> log_terms(n_nodes, 0.0);
  const Criterion criterion = grown.params.criterion;
  const bool logs = criterion == Criterion::poisson;
  LargeVector<double> lowest(n_nodes, std::numeric_limits<double>::infinity());
  LargeVector<double> highest(n_nodes, -std::numeric_limits<double>::infinity());
  grown.n_node_samples.assign(n_nodes, 0);
  grown.weighted_n_node_samples.assign(n_nodes, 0.0);
  // The set's size is gone with its class ids: one row per leaf entry.
  for (std::size_t i = 0; i < leaf_of_row.size(); ++i) {
    const std::size_t leaf = static_cast<std::uint32_t>(leaf_of_row[i]);
    const double w = data.weight_of(i);
    const double y = targets[i];
    const double wy = w * y;
    ++grown.n_node_samples[leaf];
    grown.weighted_n_node_samples[leaf] += w;
    sum[leaf] += wy;
    squares[leaf] += wy * y;
    if (logs) log_terms[leaf] += w * target_log_term(y);
    if (w > 0.0) {
      lowest[leaf] = std::min(lowest[leaf], y);
      highest[leaf] = std::max(highest[leaf], y);
    }
  }
  for (std::size_t k = n_nodes; k-- > 0;) {
    const Node& node = nodes[k];
    if (node.target) continue;
    for (const std::size_t child : {node.left_child_node, node.right_child_node}) {
      if (child == Node::kNoChild) continue;
      grown.n_node_samples[k] += grown.n_node_samples[child];
      grown.weighted_n_node_samples[k] += grown.weighted_n_node_samples[child];
      sum[k] += sum[child];
      squares[k] += squares[child];
      log_terms[k] += log_terms[child];
      lowest[k] = std::min(lowest[k], lowest[child]);
      highest[k] = std::max(highest[k], highest[child]);
    }
  }
  grown.value.resize(n_nodes);
  grown.impurity.resize(n_nodes);
  for (std::size_t k = 0; k < n_nodes; ++k) {
    const double w = grown.weighted_n_node_samples[k];
    grown.value[k] = w > 0.0 ? sum[k] / w : 0.0;
    grown.impurity[k] =
        regression_impurity(criterion, w, sum[k], squares[k], log_terms[k], lowest[k] < highest[k]);
  }
}

}  // namespace

GrownTree grow_with_statistics(TrainingSet data, const GrowthParams& params) {
  GrownTree grown;
  grown.params = params;
  grown.n_features = data.common_length().value_or(0);
  const std::size_t n_rows = data.size();

  // Labels ascending, and each row's column among them, taken before growth
  // gives the class ids' memory back.
  const std::size_t n_classes = data.n_classes();
  std::vector<std::uint32_t> by_label(n_classes);
  std::iota(by_label.begin(), by_label.end(), 0u);
  std::sort(by_label.begin(), by_label.end(),
            [&](std::uint32_t a, std::uint32_t b) { return data.label_of(a) < data.label_of(b); });
  std::vector<std::uint32_t> column_of_class(n_classes);
  for (std::size_t column = 0; column < n_classes; ++column) {
    column_of_class[by_label[column]] = static_cast<std::uint32_t>(column);
    grown.labels.push_back(data.label_of(by_label[column]));
  }
  LargeVector<std::uint32_t> column_of_row(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) column_of_row[i] = column_of_class[data.class_of(i)];

  grown.nodes = grow_nodes_keeping_rows(data, params);
  const std::span<const Node> nodes = grown.nodes;
  const std::size_t n_nodes = nodes.size();

  // The rows walked side by side in a packed copy of the tree, as predict
  // walks them (packed_walk.h), each answering its leaf's index; a row the
  // copy leaves to the plain walk, and every row of a tree too large for it,
  // takes leaf_of.
  // (A tree of 2^31 nodes would take over 100 GiB: never grown.)
  if (n_nodes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("a tree too large to count its training rows");
  }
  LargeVector<std::int32_t> leaf_of_row(n_rows);
  const std::optional<PackedTree> packed = PackedTree::of(nodes, PackedTree::LeafAnswer::index);
  const auto row_of = [&](std::size_t i) { return data.row(i); };
  const std::size_t n_units = (n_rows + kRowsPerUnit - 1) / kRowsPerUnit;
  for_each_unit(n_units, n_rows * 8, [&](std::size_t unit) {
    const std::size_t end = std::min(n_rows, (unit + 1) * kRowsPerUnit);
    std::size_t at = unit * kRowsPerUnit;
    while (at < end) {
      if (packed) at = packed->label(at, end, row_of, leaf_of_row.data());
      if (at == end) break;
      leaf_of_row[at] = static_cast<std::int32_t>(leaf_of(nodes, data.row(at)));
      ++at;
    }
  });
  interruption_point(n_rows);

  if (is_regression(params.criterion)) {
    count_targets(grown, data, leaf_of_row);
    return grown;
  }
  grown.n_node_samples.assign(n_nodes, 0);
  grown.weighted_n_node_samples.assign(n_nodes, 0.0);
  grown.value.assign(n_nodes * n_classes, 0.0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t leaf = static_cast<std::uint32_t>(leaf_of_row[i]);
    const double w = data.weight_of(i);
    ++grown.n_node_samples[leaf];
    grown.weighted_n_node_samples[leaf] += w;
    grown.value[leaf * n_classes + column_of_row[i]] += w;
  }
  // Children come after their parent in pre-order: from the last node back,
  // every node's children are complete before it.
  for (std::size_t k = n_nodes; k-- > 0;) {
    const Node& node = nodes[k];
    if (node.target) continue;
    double* const row = grown.value.data() + k * n_classes;
    for (const std::size_t child : {node.left_child_node, node.right_child_node}) {
      if (child == Node::kNoChild) continue;
      grown.n_node_samples[k] += grown.n_node_samples[child];
      grown.weighted_n_node_samples[k] += grown.weighted_n_node_samples[child];
      const double* const from = grown.value.data() + child * n_classes;
      for (std::size_t c = 0; c < n_classes; ++c) row[c] += from[c];
    }
  }
  grown.impurity.resize(n_nodes);
  for (std::size_t k = 0; k < n_nodes; ++k) {
    grown.impurity[k] = node_impurity(params.criterion,
                                      std::span<const double>(grown.value.data() + k * n_classes, n_classes),
                                      grown.weighted_n_node_samples[k]);
  }
  return grown;
}

}  // namespace kavro
