#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/sample.h"

namespace kavro {

// The sweep that finds a feature's best split from sorted values and running
// class counts. A candidate's cost depends only on the class counts of its left
// group (the right group is the rest), and its left group is every sample whose
// value is strictly below the threshold. So, with the values sorted, each run of
// equal values needs scoring once: all of its samples propose the same split,
// and the run's earliest sample (whose own value, bits included, is the
// threshold) is the one that can win a tie.

// One sample's value in one feature, the sample's key (its position in the
// node's set; any keys that order the samples as the set does will serve) and
// its class, carried along so that a sweep reads nothing but its entries.
struct SortedEntry {
  float value;
  std::uint32_t key;
  std::uint32_t class_id;
};

// Ascending value, NaN after every number, equal values (-0.0 == 0.0) by key.
inline bool sweep_order(const SortedEntry& a, const SortedEntry& b) noexcept {
  const bool a_nan = a.value != a.value;
  const bool b_nan = b.value != b.value;
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.value != b.value) return a.value < b.value;
  return a.key < b.key;
}

// The entries of `feature` for every sample of `x`, keyed by position in `x`,
// in sweep_order; class_of_position[k] is sample k's class id. Every sample must
// have a value at `feature`.
std::vector<SortedEntry> sorted_entries(SampleSet x, std::size_t feature,
                                        const std::uint32_t* class_of_position);

// Puts entries that start in key order into sweep_order.
void sort_entries(std::vector<SortedEntry>& entries);

// A candidate with the key of the sample that proposes it.
struct RankedCandidate {
  float gini;
  std::uint32_t key;
  std::uint64_t feature;
  float threshold;
};

// The tie rule of the search: the lower cost wins; among equal costs the
// earlier sample, then the lower feature index. A total order on candidates, so
// reducing in any order (and on any number of threads) picks the same winner.
inline bool ranks_before(const RankedCandidate& a, const RankedCandidate& b) noexcept {
  if (a.gini != b.gini) return a.gini < b.gini;
  if (a.key != b.key) return a.key < b.key;
  return a.feature < b.feature;
}

// The best candidate of `feature` over a node's non-empty `entries` in
// sweep_order. node_index_of_class[class_id] is the index into the node's class
// list, whose per-class sample counts are `class_totals`. `left_counts` and
// `right_counts` are scratch of class_totals.size() elements.
RankedCandidate sweep_feature(std::span<const SortedEntry> entries, std::uint64_t feature,
                              const std::uint32_t* node_index_of_class,
                              std::span<const std::uint64_t> class_totals,
                              std::span<std::uint64_t> left_counts,
                              std::span<std::uint64_t> right_counts) noexcept;

}  // namespace kavro
