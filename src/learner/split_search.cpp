#include "learner/split_search.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "model/node.h"
#include "learner/split_sweep.h"
#include "common/worker_pool.h"

namespace kavro {

SplitGroups split_into_groups(std::uint64_t index, float value, RowSet set) {
  SplitGroups groups;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::span<const float> row = set.row(k);
    if (index >= row.size()) {
      throw InvalidTrainingDataError("Invalid training data: a row has no value at feature " +
                                     std::to_string(index));
    }
    (goes_left(row[index], value) ? groups.left : groups.right).push_back(set.rows[k]);
  }
  return groups;
}

std::size_t checked_feature_count(RowSet set) {
  if (set.empty()) throw InvalidTrainingDataError("Invalid training data: no training pairs");
  const std::size_t n_features = set.row(0).size();
  if (n_features == 0) {
    throw InvalidTrainingDataError("Invalid training data: the first row has no feature values");
  }
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::size_t n_values = set.row(k).size();
    if (n_values < n_features) {
      throw InvalidTrainingDataError(
          "Invalid training data: a row has " + std::to_string(n_values) +
          " feature values, fewer than the " + std::to_string(n_features) +
          " of the first row of a set it belongs to");
    }
  }
  if (set.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw InvalidTrainingDataError("Invalid training data: more than 2^32 - 1 training pairs");
  }
  return n_features;
}

SplitCandidate best_split(RowSet set) {
  const SetClasses set_classes = classes_of(set);
  const std::size_t n_features = checked_feature_count(set);
  const std::size_t n_samples = set.size();
  const std::size_t n_classes = set_classes.class_ids.size();

  std::vector<std::uint32_t> class_indices(n_classes);  // class ids are already indices
  for (std::size_t c = 0; c < n_classes; ++c) class_indices[c] = static_cast<std::uint32_t>(c);
  std::vector<RankedCandidate> best_of_feature(n_features);
  for_each_unit(n_features, n_features * n_samples, [&](std::size_t feature) {
    const LargeVector<WideEntry> entries =
        sorted_entries(set, feature, set_classes.class_of_position.data());
    std::vector<std::uint64_t> left_counts(n_classes);
    std::vector<std::uint64_t> right_counts(n_classes);
    best_of_feature[feature] =
        sweep_feature(WideCoding{}, std::span<const WideEntry>(entries), feature,
                      class_indices.data(), set_classes.totals, left_counts, right_counts);
  });

  const RankedCandidate best = *std::min_element(best_of_feature.begin(), best_of_feature.end(),
                                                 ranks_before);
  return SplitCandidate{best.split_index, best.split_value, static_cast<float>(best.cost)};
}

}  // namespace kavro
