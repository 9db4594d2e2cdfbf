#include "tree/split_search.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "cost_funcs/gini.h"
#include "tree/errors.h"
#include "tree/worker_pool.h"

namespace kavro {

namespace {

// Throws unless `x` meets the expectations of the search (labels are checked by
// class_list). Returns the feature count of the search: the first row's length.
std::size_t checked_feature_count(SampleSet x) {
  const std::size_t n_features = x.front()->data.size();
  if (n_features == 0) {
    throw InvalidTrainingDataError("Invalid training data: the first row has no feature values");
  }
  for (const Sample* sample : x) {
    if (sample->data.size() < n_features) {
      throw InvalidTrainingDataError(
          "Invalid training data: a row has " + std::to_string(sample->data.size()) +
          " feature values, fewer than the " + std::to_string(n_features) +
          " of the first row of a set it belongs to");
    }
  }
  return n_features;
}

}  // namespace

SplitGroups split_into_groups(std::uint64_t index, float value, SampleSet dataset) {
  SplitGroups groups;
  for (const Sample* sample : dataset) {
    if (index >= sample->data.size()) {
      throw InvalidTrainingDataError("Invalid training data: a row has no value at feature " +
                                     std::to_string(index));
    }
    (goes_left(sample->data[index], value) ? groups.left : groups.right).push_back(sample);
  }
  return groups;
}

std::vector<std::int32_t> class_list(SampleSet x) {
  std::vector<std::int32_t> classes;
  std::unordered_set<std::int32_t> seen;
  for (const Sample* sample : x) {
    if (!sample->class_) throw MissingClassError();
    if (seen.insert(*sample->class_).second) classes.push_back(*sample->class_);
  }
  return classes;
}

SplitCandidate best_split(SampleSet x) {
  if (x.empty()) throw InvalidTrainingDataError("Invalid training data: no training pairs");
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
