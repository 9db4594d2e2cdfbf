#include "exhaustive_split.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "learner/gini.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

std::vector<std::uint64_t> count_classes(std::span<const std::optional<std::int32_t>> group,
                                         std::span<const std::int32_t> classes) {
  std::vector<std::uint64_t> counts(classes.size(), 0);
  for (std::size_t c = 0; c < classes.size(); ++c) {
    counts[c] = static_cast<std::uint64_t>(std::count(group.begin(), group.end(), classes[c]));
  }
  return counts;
}

// One group's part of the cost, from its rows' labels: its impurity, one minus
// the squared share of each class of `classes` in turn, times its share of all
// `n_rows`. Written out here rather than taken from the learner, so that the
// trees grown with the definition check the learner's arithmetic too: every
// step is one single-precision operation, in this order.
float group_cost(const TrainingSet& data, const std::vector<std::size_t>& group,
                 std::span<const std::int32_t> classes, float n_rows) {
  const float size = static_cast<float>(group.size());
  float sum_of_squares = 0.0f;
  for (const std::int32_t label : classes) {
    std::uint64_t count = 0;
    for (const std::size_t row : group) count += data.label_of(data.class_of(row)) == label ? 1 : 0;
    const float share = static_cast<float>(count) / size;
    sum_of_squares = sum_of_squares + share * share;
  }
  const float share_of_all = size / n_rows;
  return (1.0f - sum_of_squares) * share_of_all;
}

}  // namespace

float gini_index(std::span<const std::optional<std::int32_t>> left,
                 std::span<const std::optional<std::int32_t>> right,
                 std::span<const std::int32_t> classes) {
  const std::vector<std::uint64_t> left_counts = count_classes(left, classes);
  const std::vector<std::uint64_t> right_counts = count_classes(right, classes);
  return gini_from_counts(left_counts, left.size(), right_counts, right.size());
}

float gini_index(const TrainingSet& data, const SplitGroups& groups,
                      std::span<const std::int32_t> classes) {
  const float n_rows = static_cast<float>(groups.left.size() + groups.right.size());
  float cost = 0.0f;
  if (!groups.left.empty()) cost = cost + group_cost(data, groups.left, classes, n_rows);
  if (!groups.right.empty()) cost = cost + group_cost(data, groups.right, classes, n_rows);
  return cost;
}

std::vector<std::int32_t> class_list(RowSet set) {
  std::vector<std::int32_t> classes;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::int32_t label = set.data->label_of(set.class_of(k));
    if (std::find(classes.begin(), classes.end(), label) == classes.end()) classes.push_back(label);
  }
  return classes;
}

SplitCandidate exhaustive_best_split(RowSet set) {
  const std::vector<std::int32_t> classes = class_list(set);
  const std::size_t n_features = checked_feature_count(set);

  // Candidate (sample k, feature i) sits at k * n_features + i whichever thread
  // evaluated it, so the sequence is that of a plain loop over samples and features.
  std::vector<SplitCandidate> gini_splits(set.size() * n_features);
  WorkerPool::shared().for_each_index(set.size(), [&](std::size_t k) {
    for (std::size_t i = 0; i < n_features; ++i) {
      const float threshold = set.row(k)[i];
      const float cost = gini_index(*set.data, split_into_groups(i, threshold, set), classes);
      gini_splits[k * n_features + i] = SplitCandidate{i, threshold, cost};
    }
  });

  // Stable: among equal costs the earlier candidate stays first.
  std::stable_sort(gini_splits.begin(), gini_splits.end(),
                   [](const SplitCandidate& a, const SplitCandidate& b) { return a.cost < b.cost; });
  return gini_splits.front();
}

}  // namespace kavro
