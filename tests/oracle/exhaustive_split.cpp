#include "exhaustive_split.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cost_funcs/gini.h"
#include "tree/worker_pool.h"

namespace kavro {

namespace {

std::vector<std::optional<std::int32_t>> labels_of(const SampleRefs& group) {
  std::vector<std::optional<std::int32_t>> labels;
  labels.reserve(group.size());
  for (const Sample* sample : group) labels.push_back(sample->class_);
  return labels;
}

}  // namespace

float gini_index(const SplitGroups& groups, std::span<const std::int32_t> classes) {
  return gini_index(labels_of(groups.left), labels_of(groups.right), classes);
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
