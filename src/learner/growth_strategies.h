#pragma once

// The two ways growth keeps track of the samples of the nodes it grows. Both
// hold every node's samples as a contiguous range of positions, in the order of
// the training set, and both answer the same three questions about a range with
// the same results; they differ only in how fast.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/per_thread.h"
#include "learner/feature_draw.h"
#include "learner/growth.h"
#include "learner/histogram_sweep.h"
#include "learner/leaf_label.h"
#include "learner/shared_presort.h"
#include "learner/split_search.h"
#include "learner/split_sweep.h"
#include "learner/training_set.h"

namespace kavro {

// Any training data, ragged rows included: each node's set is searched on its
// own with best_split, which checks it (row lengths).
class SetGrowth {
 public:
  // Growth of the samples of `set`, in its order.
  explicit SetGrowth(RowSet set) : data_(set.data), order_(set.rows.begin(), set.rows.end()) {}
  std::size_t size() const noexcept { return order_.size(); }

  SplitCandidate search(NodeRange node) const { return best_split(set_of(node)); }
  std::int32_t leaf_label(NodeRange node) const { return kavro::leaf_label(set_of(node)); }
  std::size_t partition(NodeRange node, const SplitCandidate& split) {
    const SplitGroups groups = split_into_groups(split.split_index, split.split_value, set_of(node));
    if (groups.left.empty()) return 0;
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(node.begin);
    std::copy(groups.right.begin(), groups.right.end(),
              std::copy(groups.left.begin(), groups.left.end(), first));
    return groups.left.size();
  }

 protected:
  RowSet set_of(NodeRange node) const {
    return RowSet{data_, std::span<const std::size_t>(order_.data() + node.begin, node.size())};
  }

 private:
  const TrainingSet* data_;
  std::vector<std::size_t> order_;
};

// The working arrays of one feature's presort (presorted_growth.cpp).
struct SortScratch;

// Per class id of the training set, what counting a node's classes needs: the
// serial of the count that last saw the class, its first key, its number of
// samples and its index in the node's class list (written for the node's own
// classes before anything reads them). Sized once by whoever holds it.
struct ClassIdArrays {
  std::vector<std::uint64_t> seen_in_count;
  std::vector<std::uint32_t> first_key;
  std::vector<std::uint64_t> count;
  std::vector<std::uint32_t> node_index;
  std::uint64_t serial = 0;  // of the latest count
  void size_for(std::size_t n_classes) {
    if (seen_in_count.size() == n_classes) return;
    seen_in_count.assign(n_classes, 0);
    first_key.resize(n_classes);
    count.resize(n_classes);
    node_index.resize(n_classes);
    serial = 0;
  }
};

// Rows of one common length: every feature is sorted once, up front, and each
// node's range of every feature stays sorted because partitions are stable.
// A search is then one sweep per feature, and a partition one pass per feature.
// The sorted entries are tags (RunCoding): a key, a class id and a run flag,
// no value, so they take no more memory than the values themselves; a value
// is read from the rows only when it becomes a threshold, and a partition
// follows the positions that the search found, never a second reading of the
// rows. The rows may change while growth reads them (an array that another
// thread writes): the tree may then differ, but every step stays within its
// node's range.
//
// Every operation on a range reads and writes only that range of the sorted
// arrays and the side marks of that range's own samples, so disjoint ranges
// (the subtrees of different nodes) can be grown at once, each by a Worker of
// its own: a worker keeps the per-node class lists that a search fills.
template <typename Tag>
class BasicPresortedGrowth {
 public:
  using Coding = RunCoding<Tag>;
  // The tag coding for `data` when it suits: rows of one non-zero length,
  // fewer than 2^32 of them, and keys and class ids that fit a Tag.
  static std::optional<Coding> coding_for(const TrainingSet& data);
  // Sorts every feature of `data`, which must outlive the growth; its class
  // ids are freed once they are in the tags. Searches follow `params`'
  // criterion, candidate rule, feature draw and leaf rule.
  BasicPresortedGrowth(TrainingSet& data, Coding coding,
                       const GrowthParams& params = GrowthParams::of_class(0));
  BasicPresortedGrowth(const BasicPresortedGrowth&) = delete;
  BasicPresortedGrowth& operator=(const BasicPresortedGrowth&) = delete;

  std::size_t size() const noexcept { return n_samples_; }
  std::size_t n_features() const noexcept { return n_features_; }
  static constexpr std::size_t kEntryBytes = sizeof(Tag);

  // The strategy for any ranges of this growth disjoint from those of the
  // other workers in use.
  class Worker {
   public:
    // The calling thread's worker keeps arrays per class id of its own; any
    // other borrows its thread's (one worker runs on a thread at a time: a
    // subtree's, whose loops run on its thread alone), so that a subtree
    // costs nothing per class its range does not hold.
    explicit Worker(BasicPresortedGrowth& shared, bool own_class_arrays = false);
    Worker(const Worker&) = delete;  // it may point into itself
    Worker& operator=(const Worker&) = delete;
    std::size_t size() const noexcept { return shared_->size(); }
    // The best split of the node at `level` (the root's is 1) holding `node`.
    SplitCandidate search(NodeRange node, std::uint64_t level);
    NodeSummary summary(NodeRange node);
    std::int32_t leaf_label(NodeRange node);
    // `split` must be this worker's latest search, of this very range.
    std::size_t partition(NodeRange node, const SplitCandidate& split);
    // How many samples the latest search's split sends left; and the
    // partition by a search of `node` made earlier, that many to the left
    // (best-first growth splits nodes long after their search).
    std::size_t searched_n_left() const noexcept { return searched_n_left_; }
    std::size_t partition_at(NodeRange node, const SplitCandidate& split, std::size_t n_left) {
      searched_ = node;
      searched_n_left_ = n_left;
      return partition(node, split);
    }

   private:
    // Fills the class list below with the classes of the range's own
    // samples, unless it holds them already.
    void count_classes(NodeRange node);
    template <typename Criterion, typename Count>
    void sweep_features(NodeRange node, std::span<const Count> totals, Count total);
    template <typename Criterion>
    void sweep_all_features(NodeRange node);
    // The range's own impurity under the growth's criterion, from the class
    // list or the target sums counted last.
    double counted_impurity(NodeRange node) const;
    // The regression sums of the range (out of line: class fits never run them).
    [[gnu::noinline]] void count_targets(NodeRange node);
    [[gnu::noinline]] double regression_node_impurity() const;

    BasicPresortedGrowth* shared_;
    // Class list of the range last counted: labels in order of first
    // appearance, their counts, and each class id's index into the list.
    std::vector<std::int32_t> node_labels_;
    std::vector<std::uint64_t> node_counts_;
    std::vector<double> node_weights_;  // per class of the list, with weights
    std::vector<std::uint64_t> node_weighed_;  // its samples of positive weight
    std::vector<std::int64_t> node_integer_weights_;  // node_weights_, when all are integers
    double node_weight_ = 0.0;
    // Regression: the range's sums of w * y, (w * y) * y and, for Poisson,
    // w * (y log2 y) in the first feature's order, and whether two of its samples of positive weight
    // differ in target.
    double node_target_sum_ = 0.0;
    double node_target_squares_ = 0.0;
    double node_target_logs_ = 0.0;  // of w * (y log2 y), Poisson's only
    bool node_targets_vary_ = false;
    // The range the class list is of, and the partitions done then: a later
    // partition may have moved other samples into the same positions.
    NodeRange counted_{0, 0};
    std::uint64_t counted_at_partition_ = ~std::uint64_t{0};
    std::uint64_t n_partitions_ = 0;
    std::vector<std::size_t> features_;  // examined by the latest search
    // With drawn thresholds, each examined feature's draw, in examined order.
    std::vector<std::uint64_t> threshold_bits_;
    // Per class id, while counting (ClassIdArrays): this worker's own or its
    // thread's; and the ids seen.
    ClassIdArrays own_class_arrays_;
    ClassIdArrays* class_arrays_;
    std::vector<std::uint32_t> classes_seen_;
    std::vector<RankedCandidate> best_of_feature_;
    std::vector<std::size_t> n_left_of_feature_;
    // The histograms of the features of few values (histogram_sweep.h).
    std::optional<CodeHistograms<Tag>> histograms_;
    // The latest search: its range and how many leading tags of the winning
    // feature its split sends left.
    NodeRange searched_{0, 0};
    std::size_t searched_n_left_ = 0;
  };

  // The calling thread's strategy.
  Worker& main() noexcept { return *main_; }
  SplitCandidate search(NodeRange node, std::uint64_t level) { return main_->search(node, level); }
  NodeSummary summary(NodeRange node) { return main_->summary(node); }
  std::int32_t leaf_label(NodeRange node) { return main_->leaf_label(node); }
  std::size_t partition(NodeRange node, const SplitCandidate& split) {
    return main_->partition(node, split);
  }
  const GrowthParams& params() const noexcept { return params_; }

  // Gives the memory of positions [begin, end) of the sorted entries back to
  // the system (whole pages only): they must not be read again. Safe to call
  // from several threads at once for disjoint positions.
  void release(std::size_t begin, std::size_t end) noexcept;

 private:
  // Sorts feature `feature` into its tags, the class of key k being
  // class_of_key[k]; `ordered` and `spare` are working room of n_samples_
  // elements each, `spare` possibly the very memory of `class_of_key`
  // (`spare_holds_class_ids`), which is then not read after the first pass.
  // The sort runs in as many blocks as `scratch` was made for, spread over
  // the pool.
  void sort_feature(std::size_t feature, std::uint32_t* ordered,
                    std::span<const std::uint32_t> class_of_key, Tag* spare,
                    bool spare_holds_class_ids, SortScratch& scratch);
  // Sorts the first features each on one thread, several at a time, and
  // returns how many; the others are sorted in turn.
  std::size_t sort_side_by_side();
  // Every feature's tags from an order of the rows sorted once for many sets
  // (TrainingSet::read_presorted): one pass over it per feature, no sort,
  // each feature's order told when read.
  void derive_tags(SharedPresort& presort);

  // What one thread needs in a search or a partition; it lives as long as the
  // growth, so no thread keeps scratch the size of one training set into the next.
  struct Scratch {
    std::vector<std::uint64_t> left_counts;
    std::vector<std::uint64_t> right_counts;
    std::vector<double> left_weights;
    std::vector<double> right_weights;
    std::vector<std::int64_t> left_integer_weights;
    std::vector<std::int64_t> right_integer_weights;
    LargeArray<Tag> right_tags;
    ClassIdArrays class_arrays;  // of the workers that run on this thread
  };

  // Feature `feature`'s tags, sorted within every range (never read for a
  // coded feature).
  Tag* tags_of(std::size_t feature) noexcept { return tags_.data() + feature * feature_stride_; }
  // Codes the features of few values, which then take no sorted tags, and
  // keeps the nodes' keys for them.
  void code_features();

  const TrainingSet* data_;
  Coding coding_;
  GrowthParams params_;
  // Whether every weight is a whole number below 2^31 and their sum below
  // 2^53, so that every sum of them is exact: the sweeps then count them as
  // integers (a bootstrap's weights, copies), and Gini's pruning bound,
  // proven for integers, holds.
  bool integer_weights_ = false;
  // Those weights as bytes, when all are below 256 (a bootstrap's are).
  std::vector<std::uint8_t> byte_weights_;
  std::size_t n_samples_ = 0;
  std::size_t n_features_ = 0;
  // Tags from one feature's first to the next's: the samples, rounded up to
  // whole 4 KiB pages, so that positions that start a page in one feature
  // start one in every feature.
  std::size_t feature_stride_ = 0;
  // Per feature, whether the presort saw a NaN in it: a search reads a value
  // to find a node's NaN run only in such a feature.
  // A byte each: features sorted side by side set theirs at once.
  std::vector<std::uint8_t> may_hold_nan_;
  // Every feature's tags in one block, one feature after the other: one
  // mapping, whose completed positions go back to the system page by page
  // however few samples a feature has.
  LargeVector<Tag> tags_;
  // Per sample, its side in the latest partition of its range: 1 left, 0
  // right. A byte each, so that workers on disjoint ranges never write to
  // the same memory location.
  LargeVector<std::uint8_t> goes_left_;
  // The features of few distinct values, searched by histograms instead of
  // sorted tags; and, when there are any, every node's keys (tags without a
  // run flag), ascending within its range, partitioned as the tags are.
  FeatureCodes feature_codes_;
  LargeVector<Tag> node_keys_;
  // Per thread, for this growth only: the calling thread and every worker's
  // thread each get their own, and no two threads share a buffer.
  PerThread<Scratch> scratch_;
  std::optional<Worker> main_;  // the calling thread's
};

// Tags of 4 bytes whenever keys and class ids fit them (up to 2^31 samples
// of one class, or 2^28 of 8 classes); 8 bytes otherwise.
using PresortedGrowth = BasicPresortedGrowth<std::uint32_t>;
using WidePresortedGrowth = BasicPresortedGrowth<std::uint64_t>;

}  // namespace kavro
