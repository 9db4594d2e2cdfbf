/*
 * Searches a sample set for its cheapest threshold split, and divides a set by a given threshold.
 * The search numbers the classes, checks the set's shape, then for each feature sorts the values,
 * packs them into tags and sweeps them for that feature's best candidate. Features share only
 * inputs that they read, and each writes its own result slot, so the final pick does not depend on
 * which thread ran what.
 */
#include "learner/split_search.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "learner/criterion.h"
#include "model/node.h"
#include "learner/split_sweep.h"
#include "common/worker_pool.h"

namespace kavro {

SplitGroups split_into_groups(std::uint64_t index, float value, RowSet set) {
  SplitGroups groups;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::span<const float> row = set.row(k);
    // Tested for each row, as rows may differ in length; a throw drops both partly built groups.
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
  // Longer rows pass and their extra values are never searched: after a first row of 3 values, a
  // row of 5 is accepted and a row of 2 throws.
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::size_t n_values = set.row(k).size();
    if (n_values < n_features) {
      throw InvalidTrainingDataError(
          "Invalid training data: a row has " + std::to_string(n_values) +
          " feature values, fewer than the " + std::to_string(n_features) +
          " of the first row of a set it belongs to");
    }
  }
  // Entries store a sample's position as a 32-bit key, so a larger set would give two samples the
  // same key.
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
  // A tag packs key, class and one run flag: 1,000 samples of 3 classes need 10 + 2 + 1 = 13 bits.
  // The result is empty when the sum exceeds 64.
  const std::optional<RunCoding<std::uint64_t>> coding =
      RunCoding<std::uint64_t>::fitting(n_samples, n_classes);
  if (!coding) {
    throw InvalidTrainingDataError("Invalid training data: too many distinct labels in one set");
  }

  std::vector<std::uint32_t> class_indices(n_classes);  // class ids are already indices
  for (std::size_t c = 0; c < n_classes; ++c) class_indices[c] = static_cast<std::uint32_t>(c);
  std::vector<RankedCandidate> best_of_feature(n_features);
  for_each_unit(n_features, n_features * n_samples, [&](std::size_t feature) {
    // The one sweep reads tags with run flags: the entries sorted with their
    // values, flagged where the value changes (-0.0 equals 0.0, NaNs are alike).
    const LargeVector<WideEntry> entries =
        sorted_entries(set, feature, set_classes.class_of_position.data());
    LargeVector<std::uint64_t> tags(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
      const float value = entries[i].value;
      const float previous = i == 0 ? value : entries[i - 1].value;
      // NaN == NaN is false, hence the second test. Sorted values 1, 1, 2, NaN, NaN start runs at
      // positions 0, 2 and 3.
      const bool same = value == previous || (value != value && previous != previous);
      tags[i] = coding->make(entries[i].key, entries[i].class_id, i == 0 || !same);
    }
    // Tags carry no values, so the sweep has to be told whether its last run is NaN.
    const float last = entries[n_samples - 1].value;
    // The sweep overwrites both count buffers, so each feature needs its own pair while others run
    // at the same time.
    std::vector<std::uint64_t> left_counts(n_classes);
    std::vector<std::uint64_t> right_counts(n_classes);
    const SweepInput<std::uint64_t> input{class_indices.data(), set_classes.totals,
                                          set_classes.totals, n_samples, nullptr,
                                          CandidateRule{}, left_counts, right_counts};
    std::size_t n_left = 0;
    best_of_feature[feature] = sweep_runs<GiniCriterion, std::uint64_t, std::uint64_t>(
        *coding, std::span<const std::uint64_t>(tags.data(), n_samples), feature, last != last,
        input, n_left);
  });

  // The check above guarantees at least one feature, so there is always an element to dereference.
  RankedCandidate best = *std::min_element(best_of_feature.begin(), best_of_feature.end(),
                                           ranks_before);
  // The threshold: the proposer's own value (its key is its position in the set).
  best.split_value = set.row(best.key)[best.split_index];
  return SplitCandidate{best.split_index, best.split_value, static_cast<float>(best.cost),
                        best.cost};
}

}  // namespace kavro
