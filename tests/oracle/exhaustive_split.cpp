#include "exhaustive_split.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "tree/worker_pool.h"

namespace kavro {

namespace {

// One group's part of the cost, from its samples' labels: its impurity, one
// minus the squared share of each class of `classes` in turn, times its share
// of all `n_samples`. Written out here rather than taken from the learner, so
// that the trees grown with the definition check the learner's arithmetic too:
// every step is one single-precision operation, in this order.
float group_cost(const SampleRefs& group, std::span<const std::int32_t> classes, float n_samples) {
  const float size = static_cast<float>(group.size());
  float sum_of_squares = 0.0f;
  for (const std::int32_t label : classes) {
    std::uint64_t count = 0;
    for (const Sample* sample : group) count += sample->class_ == label ? 1 : 0;
    const float share = static_cast<float>(count) / size;
    sum_of_squares = sum_of_squares + share * share;
  }
  const float share_of_all = size / n_samples;
  return (1.0f - sum_of_squares) * share_of_all;
}

}  // namespace

float gini_index(const SplitGroups& groups, std::span<const std::int32_t> classes) {
  const float n_samples = static_cast<float>(groups.left.size() + groups.right.size());
  float cost = 0.0f;
  if (!groups.left.empty()) cost = cost + group_cost(groups.left, classes, n_samples);
  if (!groups.right.empty()) cost = cost + group_cost(groups.right, classes, n_samples);
  return cost;
}

SplitCandidate exhaustive_best_split(SampleSet x) {
  const std::vector<std::int32_t> classes = class_list(x);
  const std::size_t n_features = checked_feature_count(x);

  // Candidate (sample k, feature i) sits at k * n_features + i whichever thread
  // evaluated it, so the sequence is that of a plain loop over samples and features.
  std::vector<SplitCandidate> gini_splits(x.size() * n_features);
  WorkerPool::shared().for_each_index(x.size(), [&](std::size_t k) {
    for (std::size_t i = 0; i < n_features; ++i) {
      const float threshold = x[k]->data[i];
      const float cost = gini_index(split_into_groups(i, threshold, x), classes);
      gini_splits[k * n_features + i] = SplitCandidate{i, threshold, cost};
    }
  });

  // Stable: among equal costs the earlier candidate stays first.
  std::stable_sort(gini_splits.begin(), gini_splits.end(),
                   [](const SplitCandidate& a, const SplitCandidate& b) { return a.gini < b.gini; });
  return gini_splits.front();
}

}  // namespace kavro
