#include "tree/decision_tree.h"

#include <algorithm>
#include <utility>

#include "tree/errors.h"
#include "tree/growth.h"

namespace kavro {

namespace {
// Check-point steps per row walked: a walk touches one node per level.
constexpr std::size_t kStepsPerRow = 32;
// Training pairs made between two check points.
constexpr std::size_t kPairsPerCheck = 4096;
}  // namespace

void DecisionTree::fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
                       const InterruptCheck& check) {
  const InterruptScope scope(check);
  fit_rows(std::move(x), std::move(y), max_depth);
}

void DecisionTree::fit_matrix(RowMatrix x, std::vector<std::int32_t> y,
                              const InterruptCheck& check) {
  const InterruptScope scope(check);
  const std::size_t n_pairs = std::min(x.n_rows(), y.size());
  if (n_pairs == 0) {
    throw InvalidTrainingDataError("Invalid training data: no training pairs (x or y is empty)");
  }
  y.resize(n_pairs);
  const std::uint64_t depth_limit = max_depth;
  if (std::optional<Node> grown = grow_from_matrix(x, y, depth_limit)) {
    commit(std::move(*grown), depth_limit);
    return;
  }
  // Rows without values, or more samples and classes than the packed entries
  // hold: the general path has the answer (its error, or its slower growth).
  std::vector<std::vector<float>> rows = x.to_rows(n_pairs);
  x = RowMatrix();
  fit_rows(std::move(rows), std::move(y), depth_limit);
}

void DecisionTree::fit_rows(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
                            std::uint64_t depth_limit) {
  const std::size_t n_pairs = std::min(x.size(), y.size());
  if (n_pairs == 0) {
    throw InvalidTrainingDataError("Invalid training data: no training pairs (x or y is empty)");
  }
  std::vector<Sample> samples;
  samples.reserve(n_pairs);
  for (std::size_t i = 0; i < n_pairs; ++i) {
    samples.emplace_back(std::move(x[i]), y[i]);
    // Fresh memory: a million samples fault in tens of milliseconds of pages.
    if (i % kPairsPerCheck == kPairsPerCheck - 1) interruption_point(kPairsPerCheck);
  }

  SampleRefs root_set;
  root_set.reserve(n_pairs);
  for (const Sample& sample : samples) root_set.push_back(&sample);

  commit(Node(1, depth_limit, root_set), depth_limit);
}

void DecisionTree::commit(Node grown, std::uint64_t depth_limit) noexcept {
  root_node = std::move(grown);
  max_depth = depth_limit;
  ++tree_generation_;
}

void DecisionTree::load(DecisionTree&& saved) noexcept {
  root_node = std::move(saved.root_node);
  max_depth = saved.max_depth;
  ++tree_generation_;
}

template <typename WalkRow>
std::vector<std::int32_t> DecisionTree::label_rows(std::size_t n_rows, WalkRow walk_row) const {
  std::vector<std::int32_t> labels;
  labels.reserve(n_rows);
  std::uint64_t tree_walked = tree_generation_;
  std::size_t row = 0;
  while (row < n_rows) {
    try {
      labels.push_back(walk_row(row));
    } catch (const RowTooShortError& e) {
      throw RowTooShortError(row, e.feature(), e.n_values());
    }
    ++row;
    interruption_point(kStepsPerRow);
    if (tree_generation_ != tree_walked) {
      // The hook retrained or reloaded this model: the labels so far come from
      // a tree that is gone. Start again with the new one.
      tree_walked = tree_generation_;
      labels.clear();
      row = 0;
    }
  }
  return labels;
}

std::vector<std::int32_t> DecisionTree::predict(std::vector<std::vector<float>> x,
                                                const InterruptCheck& check) const {
  const InterruptScope scope(check);
  return label_rows(x.size(), [&](std::size_t row) {
    Sample query(std::move(x[row]));
    struct GiveBack {  // kept, in case the rows must be walked again
      std::vector<float>& row;
      Sample& query;
      ~GiveBack() { row = std::move(query.data); }
    } give_back{x[row], query};
    return root_node.predict(query);
  });
}

std::vector<std::int32_t> DecisionTree::predict_matrix(const RowMatrix& x,
                                                       const InterruptCheck& check) const {
  const InterruptScope scope(check);
  Sample query(std::vector<float>(x.n_columns()));
  return label_rows(x.n_rows(), [&](std::size_t row) {
    const std::span<const float> values = x.row(row);
    std::copy(values.begin(), values.end(), query.data.begin());
    return root_node.predict(query);
  });
}

}  // namespace kavro
