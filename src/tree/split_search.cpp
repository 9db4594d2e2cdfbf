/*
 * Finds the cheapest threshold split of a sample set and divides sets by such a split. The search
 * first turns labels into dense class indices and checks the row lengths, then sorts and sweeps
 * each feature as a separate unit of work, and last reduces the winners of the features to one.
 * Both preparations must come before the sweeps, which index rows and class counts without checks
 * of their own.
 */
#include "tree/split_search.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "tree/errors.h"
#include "tree/split_sweep.h"
#include "tree/worker_pool.h"

namespace kavro {

namespace {

// The class list of a set with, per position, the sample's index into it and,
// per class, its number of samples.
struct SetClasses {
  std::vector<std::int32_t> classes;
  std::vector<std::uint64_t> totals;
  std::vector<std::uint32_t> class_of_position;
};

SetClasses classes_of(SampleSet x) {
  SetClasses result;
  result.class_of_position.reserve(x.size());
  std::unordered_map<std::int32_t, std::uint32_t> index_of_label;
  for (const Sample* sample : x) {
    if (!sample->class_) throw MissingClassError();
    // The index offered is the next free one and is used only for a new label: labels 7, 3, 7 give
    // classes {7, 3}, totals {2, 1} and positions {0, 1, 0}.
    const auto [slot, inserted] =
        index_of_label.try_emplace(*sample->class_, static_cast<std::uint32_t>(result.classes.size()));
    if (inserted) {
      result.classes.push_back(*sample->class_);
      result.totals.push_back(0);
    }
    ++result.totals[slot->second];
    result.class_of_position.push_back(slot->second);
  }
  return result;
}

}  // namespace

SplitGroups split_into_groups(std::uint64_t index, float value, SampleSet dataset) {
  SplitGroups groups;
  for (const Sample* sample : dataset) {
    // Checked per row, since rows may differ in length.
    if (index >= sample->data.size()) {
      throw InvalidTrainingDataError("Invalid training data: a row has no value at feature " +
                                     std::to_string(index));
    }
    (goes_left(sample->data[index], value) ? groups.left : groups.right).push_back(sample);
  }
  return groups;
}

std::vector<std::int32_t> class_list(SampleSet x) { return classes_of(x).classes; }

std::size_t checked_feature_count(SampleSet x) {
  if (x.empty()) throw InvalidTrainingDataError("Invalid training data: no training pairs");
  const std::size_t n_features = x.front()->data.size();
  if (n_features == 0) {
    throw InvalidTrainingDataError("Invalid training data: the first row has no feature values");
  }
  for (const Sample* sample : x) {
    // Longer rows pass; their values beyond the first row's length are never proposed as
    // thresholds.
    if (sample->data.size() < n_features) {
      throw InvalidTrainingDataError(
          "Invalid training data: a row has " + std::to_string(sample->data.size()) +
          " feature values, fewer than the " + std::to_string(n_features) +
          " of the first row of a set it belongs to");
    }
  }
  // Sample positions serve as 32-bit keys, and the sweep starts from the largest such key as its
  // placeholder; at this limit the last position is still one below it.
  if (x.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw InvalidTrainingDataError("Invalid training data: more than 2^32 - 1 training pairs");
  }
  return n_features;
}

SplitCandidate best_split(SampleSet x) {
  const SetClasses set_classes = classes_of(x);
  // An empty set gets through the class list and is rejected here.
  const std::size_t n_features = checked_feature_count(x);
  const std::size_t n_samples = x.size();
  const std::size_t n_classes = set_classes.classes.size();

  std::vector<std::uint32_t> class_indices(n_classes);  // class ids are already indices
  for (std::size_t c = 0; c < n_classes; ++c) class_indices[c] = static_cast<std::uint32_t>(c);
  std::vector<RankedCandidate> best_of_feature(n_features);
  for_each_unit(n_features, n_features * n_samples, [&](std::size_t feature) {
    const LargeVector<WideEntry> entries =
        sorted_entries(x, feature, set_classes.class_of_position.data());
    // Scratch counts belong to one unit, because features may be swept at the same time.
    std::vector<std::uint64_t> left_counts(n_classes);
    std::vector<std::uint64_t> right_counts(n_classes);
    best_of_feature[feature] =
        sweep_feature(WideCoding{}, std::span<const WideEntry>(entries), feature,
                      class_indices.data(), set_classes.totals, left_counts, right_counts);
  });

  // There is at least one feature, so the minimum exists. Equal costs fall to the lower key, then
  // the lower feature, whatever order the units finished in.
  const RankedCandidate best = *std::min_element(best_of_feature.begin(), best_of_feature.end(),
                                                 ranks_before);
  return SplitCandidate{best.split_index, best.split_value, best.gini};
}

}  // namespace kavro
