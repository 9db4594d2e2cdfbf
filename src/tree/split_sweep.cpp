#include "tree/split_sweep.h"

#include <algorithm>
#include <limits>

#include "cost_funcs/gini.h"

namespace kavro {

RankedCandidate sweep_feature(std::span<const SortedEntry> entries, std::uint64_t feature,
                              const std::uint32_t* class_of_key,
                              std::span<const std::uint64_t> class_totals,
                              std::span<std::uint64_t> left_counts,
                              std::span<std::uint64_t> right_counts) noexcept {
  const std::size_t n_samples = entries.size();
  std::fill(left_counts.begin(), left_counts.end(), 0);

  RankedCandidate best{std::numeric_limits<float>::infinity(),
                       std::numeric_limits<std::uint32_t>::max(), feature, 0.0f};
  const auto consider = [&](float cost, const SortedEntry& proposer) {
    const RankedCandidate candidate{cost, proposer.key, feature, proposer.value};
    if (ranks_before(candidate, best)) best = candidate;
  };

  // Every candidate that sends nothing left costs the same: those of the
  // smallest value's run, and those of every NaN (nothing is below NaN). They
  // compete by key like all others, so a NaN threshold can win.
  const float nothing_left_cost = gini_from_counts(left_counts, 0, class_totals, n_samples);
  const auto first_nan = std::partition_point(
      entries.begin(), entries.end(), [](const SortedEntry& e) { return e.value == e.value; });
  const std::size_t n_numbers = static_cast<std::size_t>(first_nan - entries.begin());
  if (n_numbers < n_samples) consider(nothing_left_cost, entries[n_numbers]);

  for (std::size_t run = 0; run < n_numbers;) {
    // The left group of this run's threshold is exactly entries [0, run).
    if (run == 0) {
      consider(nothing_left_cost, entries[0]);
    } else {
      for (std::size_t c = 0; c < class_totals.size(); ++c) {
        right_counts[c] = class_totals[c] - left_counts[c];
      }
      consider(gini_from_counts(left_counts, run, right_counts, n_samples - run), entries[run]);
    }
    const float value = entries[run].value;
    std::size_t end = run;
    for (; end < n_numbers && entries[end].value == value; ++end) {
      ++left_counts[class_of_key[entries[end].key]];
    }
    run = end;
  }
  return best;
}

}  // namespace kavro
