#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "learner/training_set.h"

namespace kavro {

// The sweep that finds a feature's best split from sorted values and running
// class counts. A candidate's cost depends only on the class counts of its left
// group (the right group is the rest), and its left group is every sample whose
// value is strictly below the threshold. So, with the values sorted, each run of
// equal values needs scoring once: all of its samples propose the same split,
// and the run's earliest sample (whose own value, bits included, is the
// threshold) is the one that can win a tie.

// An entry is one sample's value in one feature, with the sample's key (its
// position in the node's set; any keys that order the samples as the set does
// will serve) and its class id, carried along so that a sweep reads nothing but
// its entries. The search of one set makes them afresh (best_split).
struct WideEntry {
  float value;
  std::uint32_t key;
  std::uint32_t class_id;
};

struct WideCoding {
  using Entry = WideEntry;
  Entry make(float value, std::uint32_t key, std::uint32_t class_id) const noexcept {
    return {value, key, class_id};
  }
  std::uint32_t key(const Entry& e) const noexcept { return e.key; }
  std::uint32_t class_id(const Entry& e) const noexcept { return e.class_id; }
};

// The order of a sweep: ascending value, NaN after every number, equal values
// (-0.0 == 0.0) by key.
template <typename Coding>
bool sweep_order(const Coding& coding, const typename Coding::Entry& a,
                 const typename Coding::Entry& b) noexcept {
  const bool a_nan = a.value != a.value;
  const bool b_nan = b.value != b.value;
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.value != b.value) return a.value < b.value;
  return coding.key(a) < coding.key(b);
}

// Puts entries that start in key order into sweep_order. `scratch` is working
// room (as large as `entries` once it has served), its contents unspecified after.
template <typename Coding>
void sort_entries(const Coding& coding, LargeVector<typename Coding::Entry>& entries,
                  LargeVector<typename Coding::Entry>& scratch);

// The entries of `feature` for every sample of `set`, keyed by position in
// `set`, in sweep_order; class_of_position[k] is sample k's class id. Every
// sample must have a value at `feature`.
LargeVector<WideEntry> sorted_entries(RowSet set, std::size_t feature,
                                      const std::uint32_t* class_of_position);

// The entries of the presorted growth carry no value: one unsigned word per
// sample and feature, holding the sample's key, its class id and whether its
// value differs from the previous entry's (a run of equal values starts). The
// sweep needs nothing else, and the value of a sample is read from the rows
// only when it becomes a threshold. Laid out from the low bits: the class id in
// class_bits, the run flag, then the key.
template <typename Tag>
struct RunCoding {
  unsigned class_bits;
  // The coding for keys below n_keys and class ids below n_classes, if they fit a Tag.
  static std::optional<RunCoding> fitting(std::uint64_t n_keys, std::uint64_t n_classes) noexcept;
  Tag make(std::uint32_t key, std::uint32_t class_id, bool starts_run) const noexcept {
    return static_cast<Tag>((((Tag{key} << 1) | Tag{starts_run}) << class_bits) | Tag{class_id});
  }
  std::uint32_t key(Tag t) const noexcept { return static_cast<std::uint32_t>(t >> (class_bits + 1)); }
  std::uint32_t class_id(Tag t) const noexcept {
    return static_cast<std::uint32_t>(t & ((Tag{1} << class_bits) - 1));
  }
  bool starts_run(Tag t) const noexcept { return ((t >> class_bits) & 1) != 0; }
  Tag with_start(Tag t, bool starts) const noexcept {
    return static_cast<Tag>((t & ~(Tag{1} << class_bits)) | (Tag{starts} << class_bits));
  }
};

// An unsigned image of a float whose order is sweep_order's order of values:
// -0.0 maps as 0.0, every NaN after +inf, all NaNs alike.
std::uint32_t ordered_bits(float value) noexcept;

// A candidate with the key of the sample that proposes it. The cost is the
// criterion's own value, widened to double (exactly: a Gini cost is a float).
struct RankedCandidate {
  double cost;
  std::uint32_t key;
  std::uint64_t split_index;
  float split_value;
};

// The tie rule of the search: the lower cost wins; among equal costs the
// earlier sample, then the lower feature index. A total order on candidates, so
// reducing in any order (and on any number of threads) picks the same winner.
inline bool ranks_before(const RankedCandidate& a, const RankedCandidate& b) noexcept {
  if (a.cost != b.cost) return a.cost < b.cost;
  if (a.key != b.key) return a.key < b.key;
  return a.split_index < b.split_index;
}

// The one candidate rule: which splits may compete at all. Checked inside the
// sweep, where candidates fall between distinct values.
struct CandidateRule {
  std::uint64_t min_samples_leaf = 0;
  double min_weight_leaf = 0.0;
  bool admits(std::size_t n_left, std::size_t n_right, double w_left, double w_right) const noexcept {
    return n_left >= min_samples_leaf && n_right >= min_samples_leaf && w_left >= min_weight_leaf &&
           w_right >= min_weight_leaf;
  }
};

// What a sweep of one feature over a node's tags reads besides the tags: the
// node's class list (`node_index_of_class[class_id]` indexes it), each class's
// weight in the node (`class_totals`) and the node's weight (`total`), the
// samples' weights by key (null: every sample weighs 1, Count is an integer
// count), the candidate rule, and scratch of class_totals.size() elements.
template <typename Count>
struct SweepInput {
  const std::uint32_t* node_index_of_class;
  std::span<const Count> class_totals;
  // Per class of the list, its samples of positive weight (entropy reads
  // which classes a group holds weight of).
  std::span<const std::uint64_t> class_weighed;
  Count total;
  const double* weights;
  CandidateRule rule;
  std::span<Count> left_counts;
  std::span<Count> right_counts;
  // Whole weights below 256, a byte per key (or null): a sweep reads one
  // weight per sample in key order's disorder, and a byte array stays in
  // cache where the doubles do not.
  const std::uint8_t* byte_weights = nullptr;
  // Regression: the samples' targets by key, and the node's sums of w * y,
  // (w * y) * y and w * (y log2 y) (criterion.h); unread by the
  // classification criteria.
  const double* targets = nullptr;
  double target_sum = 0.0;
  double target_squares = 0.0;
  double target_logs = 0.0;
};

// The best candidate of feature `split_index` over a node's non-empty `tags`
// in sweep_order, whose run flags mark where the value changes (the first
// tag's flag is not read); `last_run_is_nan` says whether the last run holds
// NaNs, which sort after every number. Only candidates the rule admits
// compete; with none, the cost is +infinity. The candidate's split_value
// is left at 0: the caller reads it from the rows (by the proposer's key) for the one candidate that wins the
// node, not for every feature's. `n_left` is the number of leading tags that
// the best candidate sends left: the run's position, never a count from
// values, so a partition by it stays within the node whatever the rows hold
// now. Criterion is a policy of criterion.h.
template <typename Criterion, typename Count, typename Tag>
RankedCandidate sweep_runs(const RunCoding<Tag>& coding, std::span<const Tag> tags,
                           std::uint64_t split_index, bool last_run_is_nan,
                           const SweepInput<Count>& input, std::size_t& n_left) noexcept;

}  // namespace kavro
