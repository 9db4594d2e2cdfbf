#pragma once

// The two ways growth keeps track of the samples of the nodes it grows. Both
// hold every node's samples as a contiguous range of positions, in the order of
// the training set, and both answer the same three questions about a range with
// the same results; they differ only in how fast.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "tree/row_matrix.h"
#include "tree/sample.h"
#include "tree/split_search.h"
#include "tree/split_sweep.h"

namespace kavro {

struct NodeRange {
  std::size_t begin;
  std::size_t end;
  std::size_t size() const noexcept { return end - begin; }
};

// Any training data, ragged rows included: each node's set is searched on its
// own with `search_set` (best_split, or the exhaustive definition in tests),
// which checks it (row lengths, labels).
class SetGrowth {
 public:
  using SearchFunction = SplitCandidate (*)(SampleSet);
  explicit SetGrowth(SampleSet dataset, SearchFunction search_set = best_split);
  std::size_t size() const noexcept { return order_.size(); }

  SplitCandidate search(NodeRange node);
  std::int32_t leaf_label(NodeRange node) const;
  // Rearranges the range into its left group, then its right group, each in set
  // order, and returns the size of the left group (0: nothing is moved).
  std::size_t partition(NodeRange node, const SplitCandidate& split);
  // Positions below `position` will not be read again (see PresortedGrowth).
  void forget_before(std::size_t) noexcept {}

 private:
  SampleSet set_of(NodeRange node) const;
  SampleRefs order_;
  SearchFunction search_set_;
};

// Rows of one common length: every feature is sorted once, up front, and each
// node's range of every feature stays sorted because partitions are stable.
// A search is then one sweep per feature, and a partition one pass per feature.
class PresortedGrowth {
 public:
  // The entry coding for `dataset` when it suits: non-empty, labelled, rows of
  // one non-zero length, and sample keys and class ids that pack into 32 bits.
  static std::optional<PackedCoding> coding_for(SampleSet dataset);
  PresortedGrowth(SampleSet dataset, PackedCoding coding);

  // The same for the first labels.size() rows of a matrix; nullopt when the
  // rows have no columns, or keys and class ids do not pack.
  static std::optional<PackedCoding> coding_for(const RowMatrix& rows,
                                                std::span<const std::int32_t> labels);
  // Takes the matrix over and frees it as its rows are sorted in: the sorted
  // entries take its place in memory instead of adding to it.
  PresortedGrowth(RowMatrix rows, std::span<const std::int32_t> labels, PackedCoding coding);

  std::size_t size() const noexcept { return members_.size(); }

  SplitCandidate search(NodeRange node);
  // Both refer to the range of the latest search.
  std::int32_t leaf_label(NodeRange node) const;
  std::size_t partition(NodeRange node, const SplitCandidate& split);
  // Positions below `position` will not be read again: growth is depth-first,
  // left before right, so every range below the next node's is complete. Their
  // memory goes back to the system, and the sorted entries shrink as the tree grows.
  void forget_before(std::size_t position) noexcept;

 private:
  template <typename RowOf, typename LabelOf, typename AfterBlock>
  void sort_in(std::size_t n_samples, RowOf row_of, LabelOf label_of, AfterBlock after_block,
               bool rows_freed);

  // What one thread needs in a search or a partition; it lives as long as the
  // growth, so no thread keeps scratch the size of one training set into the next.
  struct Scratch {
    std::vector<std::uint64_t> left_counts;
    std::vector<std::uint64_t> right_counts;
    LargeVector<PackedEntry> right_entries;
    LargeVector<std::uint32_t> right_keys;
  };

  PackedCoding coding_;
  std::size_t n_features_ = 0;
  std::vector<std::int32_t> label_of_class_;         // class id -> label
  LargeVector<std::uint32_t> class_of_key_;          // sample -> class id
  std::vector<LargeVector<PackedEntry>> sorted_;     // per feature, sorted within every range
  LargeVector<std::uint32_t> members_;               // samples of every range, in set order
  LargeVector<std::uint64_t> goes_left_;             // bit per sample: side in the latest partition
  std::size_t forgotten_ = 0;                        // positions given back so far
  tbb::enumerable_thread_specific<Scratch> scratch_;

  // Class list of the latest searched range: labels in order of first
  // appearance, their counts, and each class id's index into the list.
  std::vector<std::int32_t> node_labels_;
  std::vector<std::uint64_t> node_counts_;
  std::vector<std::uint32_t> node_index_of_class_;
  std::vector<std::uint64_t> class_seen_in_search_;
  std::vector<RankedCandidate> best_of_feature_;
  std::uint64_t search_serial_ = 0;
};

}  // namespace kavro
