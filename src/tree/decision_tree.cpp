#include "tree/decision_tree.h"

#include <algorithm>
#include <utility>

#include "tree/errors.h"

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

  Node grown(1, max_depth, root_set);
  root_node = std::move(grown);
  ++fits_completed_;
}

std::vector<std::int32_t> DecisionTree::predict(std::vector<std::vector<float>> x,
                                                const InterruptCheck& check) const {
  const InterruptScope scope(check);
  std::vector<std::int32_t> labels;
  labels.reserve(x.size());
  std::uint64_t tree_walked = fits_completed_;
  std::size_t row = 0;
  while (row < x.size()) {
    Sample query(std::move(x[row]));
    try {
      labels.push_back(root_node.predict(query));
    } catch (const RowTooShortError& e) {
      throw RowTooShortError(row, e.feature(), e.n_values());
    }
    x[row] = std::move(query.data);  // kept, in case the rows must be walked again
    ++row;
    interruption_point(kStepsPerRow);
    if (fits_completed_ != tree_walked) {
      // The hook retrained this model: the labels so far come from a tree that
      // is gone. Start again with the new one.
      tree_walked = fits_completed_;
      labels.clear();
      row = 0;
    }
  }
  return labels;
}

}  // namespace kavro
