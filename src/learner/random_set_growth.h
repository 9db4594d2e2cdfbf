#pragma once

// Growth for drawn thresholds (GrowthParams::splitter random) that sorts
// nothing. A drawn candidate needs, per examined feature, only the node's
// smallest and largest value, the class weights below the drawn threshold and
// the first sample at or above it: two scans of the node's values, in any
// order, provided that the sums come out the same in any order. Keeping every
// feature sorted (BasicPresortedGrowth) would cost a presort per tree and a
// partition of every feature at every node; here a node is a range of sample
// keys in ascending order, and a partition moves only those keys.
//
// Only where the result is exact in any order: classification with unit or
// whole weights (integers below 2^31 summing below 2^53). Fractional weights
// and the regression criteria, whose sums the rules define in sweep order,
// grow presorted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "learner/growth.h"
#include "learner/growth_params.h"
#include "learner/split_search.h"
#include "learner/split_sweep.h"
#include "learner/training_set.h"

namespace kavro {

class RandomSetGrowth {
 public:
  // Whether this growth grows `data` under `params` exactly: drawn
  // thresholds, a class criterion, rows of one non-zero length, fewer than
  // 2^32 of them, and unit or whole weights.
  static bool suits(const TrainingSet& data, const GrowthParams& params);
  // `data` must outlive the growth and suit `params`; its class ids are read
  // throughout.
  RandomSetGrowth(const TrainingSet& data, const GrowthParams& params);
  RandomSetGrowth(const RandomSetGrowth&) = delete;
  RandomSetGrowth& operator=(const RandomSetGrowth&) = delete;

  std::size_t size() const noexcept { return n_samples_; }
  std::size_t n_features() const noexcept { return n_features_; }
  const GrowthParams& params() const noexcept { return params_; }
  // Nothing to give back as growth completes positions: the keys are all it
  // holds, and they stay in use to the end.
  static constexpr std::size_t kEntryBytes = sizeof(std::uint32_t);
  void release(std::size_t, std::size_t) noexcept {}

  // The strategy for ranges disjoint from those of the other workers in use.
  class Worker {
   public:
    explicit Worker(RandomSetGrowth& shared);
    std::size_t size() const noexcept { return shared_->size(); }
    SplitCandidate search(NodeRange node, std::uint64_t level);
    NodeSummary summary(NodeRange node);
    std::int32_t leaf_label(NodeRange node);
    // `split` must be this worker's latest search, of this very range.
    std::size_t partition(NodeRange node, const SplitCandidate& split);
    std::size_t searched_n_left() const noexcept { return searched_n_left_; }
    // The partition by a search of `node` made earlier (best-first growth),
    // which sent `n_left` samples left.
    std::size_t partition_at(NodeRange node, const SplitCandidate& split, std::size_t n_left);

   private:
    // The range's class list (order of first appearance, keys ascending),
    // its counts and weights, and each position's class in the list.
    void count_classes(NodeRange node);
    // What the draw needs of one feature in the range (or in a block of it).
    struct Ends {
      float low;   // the first value in sweep order
      float high;  // the last number in sweep order
      std::size_t n_nan;
      std::size_t n_values;
      bool has_number() const noexcept { return n_nan < n_values; }
      // One run: all NaN, or no NaN and one value.
      bool constant() const noexcept {
        return !has_number() || (n_nan == 0 && !(low < high));
      }
      // These ends followed by `later`'s, of the samples after these.
      void then(const Ends& later) noexcept;
    };
    // Reads features_[first, first + count) of positions [begin, end) of the
    // range into their blocks of values_ (each of `stride` values), one pass
    // over the rows for all of them, and gives their ends there, in `ends`.
    void read_block(NodeRange node, std::size_t first, std::size_t count, std::size_t begin,
                    std::size_t end, Ends* ends) const noexcept;
    template <typename Criterion, typename Count>
    void cost_features(NodeRange node);
    template <typename Count>
    std::span<const Count> class_totals() const noexcept;
    double counted_impurity() const;
    std::size_t partition_by(NodeRange node, std::size_t feature, float threshold,
                             const float* values);

    RandomSetGrowth* shared_;
    // Class list of the range last counted.
    std::vector<std::int32_t> node_labels_;
    std::vector<std::uint64_t> node_counts_;
    std::vector<std::int64_t> node_weights_;   // per class of the list, with weights
    std::vector<std::uint64_t> node_weighed_;  // its samples of positive weight
    double node_weight_ = 0.0;
    std::vector<std::uint32_t> index_of_class_;  // per class id, into the list
    std::vector<std::uint64_t> class_seen_in_count_;
    std::uint64_t count_serial_ = 0;
    // Per position of the counted range: its class in the list, its weight.
    std::vector<std::uint32_t> class_at_;
    std::vector<std::uint32_t> weight_at_;
    NodeRange counted_{0, 0};
    std::uint64_t counted_at_partition_ = ~std::uint64_t{0};
    std::uint64_t n_partitions_ = 0;
    // The latest search: the examined features, their ends and draws, their
    // values (a block of the range's size each), their candidates.
    std::vector<std::size_t> features_;
    std::vector<Ends> ends_;
    std::vector<Ends> block_ends_;  // per block of samples and feature, while reading
    std::vector<std::uint64_t> threshold_bits_;
    std::unique_ptr<float[]> values_;
    std::size_t values_capacity_ = 0;
    std::vector<RankedCandidate> best_of_feature_;
    std::vector<std::size_t> n_left_of_feature_;
    // Per examined feature, scratch of the class list's size: left weights,
    // left samples of positive weight, right weights.
    std::vector<std::uint64_t> unit_counts_;
    std::vector<std::int64_t> unit_weights_;
    NodeRange searched_{0, 0};
    std::uint64_t searched_at_partition_ = ~std::uint64_t{0};
    std::size_t searched_n_left_ = 0;
    std::size_t searched_unit_ = 0;  // the winner's block of values_
    std::vector<std::uint32_t> right_keys_;
  };

  Worker& main() noexcept { return *main_; }
  SplitCandidate search(NodeRange node, std::uint64_t level) { return main_->search(node, level); }
  NodeSummary summary(NodeRange node) { return main_->summary(node); }
  std::int32_t leaf_label(NodeRange node) { return main_->leaf_label(node); }
  std::size_t partition(NodeRange node, const SplitCandidate& split) {
    return main_->partition(node, split);
  }

 private:
  const TrainingSet* data_;
  GrowthParams params_;
  std::size_t n_samples_;
  std::size_t n_features_;
  // The samples' keys, each node's a range in ascending order.
  std::vector<std::uint32_t> keys_;
  // Per key, its whole weight, copied once (empty without weights): the
  // caller's array may change meanwhile, the tree's sums may not.
  std::vector<std::uint32_t> weights_;
  std::optional<Worker> main_;
};

}  // namespace kavro
