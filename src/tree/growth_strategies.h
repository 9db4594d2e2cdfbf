#pragma once

// The two ways growth keeps track of the samples of the nodes it grows. Both
// hold every node's samples as a contiguous range of positions, in the order of
// the training set, and both answer the same three questions about a range with
// the same results; they differ only in how fast.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "tree/leaf_label.h"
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
// own with `Search`, which checks it (row lengths, labels). The shipped learner
// searches with best_split; tests grow the same trees with the exhaustive
// definition of the search, which lives with them.
template <SplitCandidate (*Search)(SampleSet)>
class SetGrowthBy {
 public:
  explicit SetGrowthBy(SampleSet dataset) : order_(dataset.begin(), dataset.end()) {}
  std::size_t size() const noexcept { return order_.size(); }

  SplitCandidate search(NodeRange node) { return Search(set_of(node)); }
  std::int32_t leaf_label(NodeRange node) const { return kavro::leaf_label(set_of(node)); }
  // Rearranges the range into its left group, then its right group, each in set
  // order, and returns the size of the left group (0: nothing is moved).
  std::size_t partition(NodeRange node, const SplitCandidate& split) {
    const SplitGroups groups = split_into_groups(split.split_index, split.split_value, set_of(node));
    if (groups.left.empty()) return 0;
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(node.begin);
    std::copy(groups.right.begin(), groups.right.end(),
              std::copy(groups.left.begin(), groups.left.end(), first));
    return groups.left.size();
  }
  // Positions below `position` will not be read again (see PresortedGrowth).
  void forget_before(std::size_t) noexcept {}

 private:
  SampleSet set_of(NodeRange node) const { return SampleSet(order_.data() + node.begin, node.size()); }
  SampleRefs order_;
};

using SetGrowth = SetGrowthBy<best_split>;

// Rows of one common length: every feature is sorted once, up front, and each
// node's range of every feature stays sorted because partitions are stable.
// A search is then one sweep per feature, and a partition one pass per feature.
//
// Every operation on a range reads and writes only that range of the sorted
// arrays and the side marks of that range's own samples, so disjoint ranges
// (the subtrees of different nodes) can be grown at once, each by a Worker of
// its own: a worker keeps the per-node class lists that a search fills.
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
  PresortedGrowth(const PresortedGrowth&) = delete;
  PresortedGrowth& operator=(const PresortedGrowth&) = delete;

  std::size_t size() const noexcept { return members_.size(); }
  std::size_t n_features() const noexcept { return n_features_; }

  // The strategy for any ranges of this growth disjoint from those of the
  // other workers in use.
  class Worker {
   public:
    explicit Worker(PresortedGrowth& shared);
    std::size_t size() const noexcept { return shared_->size(); }
    SplitCandidate search(NodeRange node);
    std::int32_t leaf_label(NodeRange node);
    std::size_t partition(NodeRange node, const SplitCandidate& split);
    // A worker's ranges may lie beside those of other workers, still being
    // grown: it forgets nothing.
    void forget_before(std::size_t) noexcept {}

   private:
    // Fills the class list below with the classes of the range's own samples.
    void count_classes(NodeRange node);

    PresortedGrowth* shared_;
    // Class list of the range last counted: labels in order of first
    // appearance, their counts, and each class id's index into the list.
    std::vector<std::int32_t> node_labels_;
    std::vector<std::uint64_t> node_counts_;
    std::vector<std::uint32_t> node_index_of_class_;
    std::vector<std::uint64_t> class_seen_in_count_;
    std::vector<RankedCandidate> best_of_feature_;
    std::uint64_t count_serial_ = 0;
  };

  SplitCandidate search(NodeRange node) { return main_->search(node); }
  std::int32_t leaf_label(NodeRange node) { return main_->leaf_label(node); }
  std::size_t partition(NodeRange node, const SplitCandidate& split) {
    return main_->partition(node, split);
  }
  // Positions below `position` will not be read again: the calling thread's
  // growth is depth-first, left before right, so every range below the next
  // node's is complete, unless handed to a worker (growth.h takes care of
  // that). Their memory goes back to the system, and the sorted entries
  // shrink as the tree grows.
  void forget_before(std::size_t position) noexcept;

  // Growth by workers: `ranges` (disjoint, in increasing order) are handed
  // out, and every position outside them is complete. Each worker reports its
  // range with forget_range once the range is complete; memory goes back in
  // chunks of positions, each given back by the thread that completes the
  // last range in it, so the sorted entries keep shrinking while workers grow.
  void hand_out(std::span<const NodeRange> ranges);
  // Safe to call from several threads at once, each for its own range.
  void forget_range(NodeRange range) noexcept;

 private:
  // 8,192 positions are 64 KiB of one feature's entries: a few system calls
  // per feature for a whole chunk, and small enough beside a training set of
  // hundreds of thousands of rows that the chunks still being grown in (a few
  // per thread) hold little. With 4 KiB pages a chunk is whole pages in both
  // arrays (64 KiB of entries, 32 KiB of members); with larger pages the
  // release rounds inward, and gives back less.
  static constexpr std::size_t kForgetChunk = 8192;
  void release_positions(std::size_t begin, std::size_t end) noexcept;
  void release_chunk(std::size_t chunk) noexcept;
  template <typename Part>
  static void for_each_chunk_of(NodeRange range, Part part);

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
  // Per sample, its side in the latest partition of its range: 1 left, 0
  // right. A byte each, so that workers on disjoint ranges never write to
  // the same memory location.
  LargeVector<std::uint8_t> goes_left_;
  std::size_t forgotten_ = 0;                        // positions given back so far
  // Per chunk, its positions within ranges handed out and not yet complete.
  std::unique_ptr<std::atomic<std::size_t>[]> pending_in_chunk_;
  // Per thread, for this growth only: the calling thread and every worker's
  // thread each get their own, and no two threads share a buffer.
  tbb::enumerable_thread_specific<Scratch> scratch_;
  std::optional<Worker> main_;  // the calling thread's
};

}  // namespace kavro
