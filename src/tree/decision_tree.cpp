#include "tree/decision_tree.h"

#include <algorithm>
#include <utility>

#include "tree/errors.h"

namespace kavro {

void DecisionTree::fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y) {
  const std::size_t n_pairs = std::min(x.size(), y.size());
  if (n_pairs == 0) {
    throw InvalidTrainingDataError("Invalid training data: no training pairs (x or y is empty)");
  }
  std::vector<Sample> samples;
  samples.reserve(n_pairs);
  for (std::size_t i = 0; i < n_pairs; ++i) samples.emplace_back(std::move(x[i]), y[i]);

  SampleRefs root_set;
  root_set.reserve(n_pairs);
  for (const Sample& sample : samples) root_set.push_back(&sample);

  Node grown(1, max_depth, root_set);
  root_node = std::move(grown);
}

std::vector<std::int32_t> DecisionTree::predict(std::vector<std::vector<float>> x) const {
  std::vector<std::int32_t> labels;
  labels.reserve(x.size());
  for (std::size_t row = 0; row < x.size(); ++row) {
    const Sample query(std::move(x[row]));
    try {
      labels.push_back(root_node.predict(query));
    } catch (const RowTooShortError& e) {
      throw RowTooShortError(row, e.feature(), e.n_values());
    }
  }
  return labels;
}

}  // namespace kavro
