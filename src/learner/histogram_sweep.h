#pragma once

// The split search of features that take few distinct values, from exact
// histograms instead of sorted entries. A feature's distinct values are
// ranked once (its codes: the rank of each sample's value, -0.0 as 0.0, NaN
// last), and a node's histogram holds, per code, the weight of each class
// and the number of samples. The codes a node holds are exactly
// the runs of its sorted entries, in the same order, so bin by bin the sweep
// meets the same candidates, with the same left groups and the same proposers
// (a run's least key, looked up for the bins of the least cost only), and
// computes the same costs from the same sums: every
// sum here is of whole numbers (unit or whole weights), exact in any order.
// Fractional weights never come here, since their running sums depend on
// the order of the samples.
//
// A histogram needs no order of the samples, so the entries of such a
// feature are never sorted nor partitioned: a node's samples are one list of
// keys (ascending within every node, as a stable partition keeps them), and
// a child's histogram is its parent's less its sibling's, the smaller child
// counted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/per_thread.h"
#include "learner/growth.h"
#include "learner/split_sweep.h"
#include "learner/training_set.h"

namespace kavro {

// One coded feature's codes, by key: a column of the codes' rows.
struct CodeColumn {
  const std::uint8_t* first;
  std::size_t stride;
  std::uint8_t operator[](std::size_t key) const noexcept { return first[key * stride]; }
};

// The codes of every feature of a training set that takes at most
// `max_codes` distinct values (all NaNs one value, -0.0 and 0.0 one).
class FeatureCodes {
 public:
  static constexpr std::size_t kMaxCodes = 256;  // a code is a byte
  // The most cells of one feature's histogram (codes times the classes and
  // two): a node's histograms stay in cache, and the sweep over them short;
  // a feature of more (256 values of 10 classes) keeps its sorted entries,
  // which serve mid-sized nodes better than such histograms would.
  static constexpr std::size_t kMaxCells = 1024;

  FeatureCodes() = default;
  // Reads every value of rows of `n_features` values; max_codes at most kMaxCodes.
  FeatureCodes(const TrainingSet& data, std::size_t n_features, std::size_t max_codes);

  bool any() const noexcept { return n_coded_ != 0; }
  bool coded(std::size_t feature) const noexcept {
    return feature < slot_.size() && slot_[feature] != kNotCoded;
  }
  std::size_t n_coded() const noexcept { return n_coded_; }
  // The number of codes of a coded feature, and whether its last is NaN's.
  std::size_t n_codes(std::size_t feature) const noexcept { return images_[slot_[feature]].size(); }
  bool last_is_nan(std::size_t feature) const noexcept {
    return images_[slot_[feature]].back() == std::numeric_limits<std::uint32_t>::max();
  }
  // Per key, its code in a coded feature.
  CodeColumn codes_of(std::size_t feature) const noexcept {
    return CodeColumn{codes_.data() + slot_[feature], n_coded_};
  }
  // A key's row of codes: its code of every coded feature, in feature
  // order, so that a node's histograms of every feature are counted in one
  // pass over its keys.
  const std::uint8_t* row(std::size_t key) const noexcept { return codes_.data() + key * n_coded_; }

 private:
  static constexpr std::uint32_t kNotCoded = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slot_;                  // per feature
  std::vector<std::vector<std::uint32_t>> images_;  // per slot: the values' ordered_bits, ascending
  LargeVector<std::uint8_t> codes_;                  // a row per key, a code per slot
  std::size_t n_coded_ = 0;
};

// What a histogram sweep of one node reads besides the histogram: the
// node's class list as the training set's class ids, in list order, each
// class's weight in the node and its samples of positive weight (list order),
// the node's weight and size, and the candidate rule.
template <typename Count>
struct CodeSweepInput {
  std::span<const std::uint32_t> class_ids;
  std::span<const Count> class_totals;
  std::span<const std::uint64_t> class_weighed;
  Count total;
  std::size_t n_samples;
  CandidateRule rule;
};

// The histograms of one worker's nodes, and the sweeps over them. Keys are
// read from `keys` (tags of RunCoding<Tag>: key and class id), the node's
// range of them ascending by key.
template <typename Tag>
class CodeHistograms {
 public:
  CodeHistograms(const FeatureCodes& codes, std::size_t n_features, std::size_t n_classes,
                 const RunCoding<Tag>& coding);

  // Readies the histograms of `node` before its features are swept (on the
  // calling thread: it allocates): `every_feature` when the search examines
  // all of them, the only case where a node keeps its histograms for its
  // children. `byte_weights`/`weights` (both null: unit weights) weigh keys.
  void prepare(NodeRange node, bool every_feature, const Tag* keys,
               const std::uint8_t* byte_weights, const double* weights);
  // The best candidate of coded `feature` over the prepared node, as
  // sweep_runs gives it; safe on several threads at once for different features.
  template <typename Criterion, typename Count>
  RankedCandidate sweep(std::size_t feature, const CodeSweepInput<Count>& input,
                        std::size_t& n_left);
  // The prepared node was split with `n_left` samples to the left: its
  // histograms (if kept) serve its children.
  void split(NodeRange node, std::size_t n_left);
  // Whether coded `feature` takes two values or more within `node`.
  bool varies(std::size_t feature, NodeRange node, const Tag* keys) const noexcept;

 private:
  static constexpr std::uint64_t kUnknownKey = std::numeric_limits<std::uint64_t>::max();
  // Every coded feature's histogram of one node: per slot, per code, the
  // weights of the class ids, the samples and a slot for the least key
  // (kUnknownKey: looked up by the sweep where needed).
  struct Entry {
    NodeRange range{0, 0};
    std::size_t split_at = 0;  // with `split`: its children's boundary
    bool is_parent = false;
    std::vector<std::uint64_t> cells;
  };
  // Per thread: a small node's samples of one feature, sorted by code, and
  // the bins a sweep reads.
  struct Scratch {
    std::vector<std::uint64_t> gathered;  // code << 32 | position in the node
    std::vector<std::uint64_t> bin_cells;  // per bin, as an entry's per code
    std::vector<std::uint8_t> bin_code;
    std::vector<std::uint8_t> needed;
    std::vector<double> costs;
    std::vector<std::size_t> positions;
    std::vector<std::size_t> bin_of_code;
    std::vector<std::uint64_t> dense;
    std::vector<std::uint32_t> tally;
    std::vector<std::uint64_t> left;
    std::vector<std::uint64_t> right;
    std::vector<double> left_terms;
    std::vector<double> right_terms;
  };

  std::size_t cell_stride() const noexcept { return n_classes_ + 2; }
  std::size_t weighed_cells(const Entry& e, std::size_t slot) const noexcept;
  std::uint64_t weight_of(std::uint32_t key) const noexcept;
  // Counts `range`'s histogram of `feature` into `cells` (its slot's part);
  // least keys are looked up only where a sweep needs them.
  void count(std::size_t feature, NodeRange range, std::uint64_t* cells) noexcept;
  // Counts `range`'s histograms of every coded feature into `e` at once, in
  // blocks of keys spread over the pool.
  void count_all(NodeRange range, Entry& e);
  Entry* find(NodeRange range) noexcept;
  void drop_used_parent() noexcept;
  Entry& make_entry(NodeRange range);

  const FeatureCodes* codes_;
  RunCoding<Tag> coding_;
  std::size_t n_classes_;
  std::vector<std::size_t> offset_;  // per feature, into an entry's cells
  std::vector<std::size_t> coded_features_;  // by slot
  std::vector<std::size_t> tally_offset_;  // per slot, into a block's tallies (codes times classes)
  std::size_t n_tallies_ = 0;
  std::vector<std::uint32_t> tally_offsets_;  // the same, narrow, for the counting loop
  std::vector<std::uint64_t> block_tallies_;
  std::vector<std::uint32_t> unit_tallies_;  // unit weights: counts below 2^32
  std::size_t n_cells_ = 0;
  std::size_t dense_from_ = 0;  // nodes this large take dense histograms
  bool counts_at_once_ = true;  // every feature's histograms in one pass (count_all)
  std::vector<Entry> entries_;
  // The prepared node: its histograms (own), or its parent's, which the
  // sweep of each feature splits into this node's and its sibling's.
  NodeRange node_{0, 0};
  const Tag* keys_ = nullptr;
  const std::uint8_t* byte_weights_ = nullptr;
  const double* weights_ = nullptr;
  Entry* own_ = nullptr;
  Entry* parent_ = nullptr;
  Entry* sibling_ = nullptr;
  bool counts_own_ = false;  // whether own_ is counted (else derived or read)
  PerThread<Scratch> scratch_;
};

// Splits `n` keys stably by side (goes_left by key: 1 left, 0 right), left
// first, with `right_side` as working room (grown here when short).
template <typename Tag>
void partition_keys(Tag* keys, std::size_t n, const std::uint8_t* goes_left,
                    const RunCoding<Tag>& coding, LargeArray<Tag>& right_side) {
  if (right_side.size() < n) {
    right_side = LargeArray<Tag>();
    right_side.reserve(n);
    large_memory::advise_huge_pages(right_side.data(), n * sizeof(Tag), false);
    right_side.extend(n);
  }
  Tag* left_out = keys;
  Tag* right_out = right_side.data();
  for (std::size_t i = 0; i < n; ++i) {
    const Tag tag = keys[i];
    const std::size_t left = goes_left[coding.key(tag)];
    *left_out = tag;
    *right_out = tag;
    left_out += left;
    right_out += 1 - left;
  }
  std::copy(right_side.data(), right_out, left_out);
}

}  // namespace kavro
