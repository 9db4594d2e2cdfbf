#pragma once

// The drawn-threshold candidate of one feature (GrowthParams::splitter
// random, as extremely randomised trees split): in place of every run's
// candidate, a single threshold drawn uniformly between the node's smallest
// and largest value of the feature, weighed under the same criterion, tie
// rule and candidate rule as the sweep's candidates (split_sweep.h).
// docs/dev/learner_rules.md defines the draw bit for bit.

#include <cstddef>
#include <cstdint>
#include <span>

#include "learner/split_sweep.h"
#include "learner/training_set.h"

namespace kavro {

// The threshold t that the 64-bit draw `bits` makes between `low` < `high`
// (numbers, infinities allowed): low < t <= high, so that a value below t
// (the left side) and one at or above it (the right side) exist. Uniform in
// value, computed in double from the top 53 bits of the draw and rounded to
// float once.
float drawn_threshold(float low, float high, std::uint64_t bits) noexcept;

// The drawn candidate of feature `split_index` over a node's non-empty
// `tags` in sweep order (run flags as the sweep reads them, values read from
// `data`'s rows by key): its left group is every sample whose value is below
// drawn_threshold(first value, last non-NaN value, bits), which is a prefix
// of the tags, and its proposer the first sample after that prefix. NaNs
// go right. +infinity as cost (and n_left 0) when the feature proposes
// nothing: constant (or all NaN) in the node, or a candidate that the rule
// does not admit (or Poisson's criterion refuses). The candidate's
// split_value is the drawn threshold.
template <typename Criterion, typename Count, typename Tag>
RankedCandidate random_split(const RunCoding<Tag>& coding, std::span<const Tag> tags,
                             const TrainingSet& data, std::uint64_t split_index,
                             bool last_run_is_nan, std::uint64_t bits,
                             const SweepInput<Count>& input, std::size_t& n_left) noexcept;

}  // namespace kavro
