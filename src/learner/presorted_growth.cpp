#include <algorithm>
#include <limits>

#include "learner/growth_strategies.h"
#include "common/interruption.h"
#include "common/tuning.h"
#include "learner/leaf_label.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

// Moves the elements of [first, last) whose sample goes left to the front and
// the others behind them, each side keeping its order.
template <typename T, typename Allocator, typename KeyOf>
void stable_partition_by_side(T* first, T* last, const LargeVector<std::uint8_t>& goes_left,
                              KeyOf key_of, std::vector<T, Allocator>& right_side) {
  right_side.clear();
  T* out = first;
  for (T* it = first; it != last; ++it) {
    if (goes_left[key_of(*it)] != 0) {
      *out++ = *it;
    } else {
      right_side.push_back(*it);
    }
  }
  std::copy(right_side.begin(), right_side.end(), out);
}

}  // namespace

std::optional<PackedCoding> PresortedGrowth::coding_for(const TrainingSet& data) {
  const std::optional<std::size_t> n_features = data.common_length();
  if (!n_features || *n_features == 0 || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return PackedCoding::fitting(data.size(), data.n_classes());
}

PresortedGrowth::PresortedGrowth(TrainingSet& data, PackedCoding coding)
    : data_(&data),
      class_of_key_(data.class_ids().data()),
      coding_(coding),
      n_features_(*data.common_length()) {
  sort_in(
      [&](std::size_t key) { return data.row(key).data(); },
      [&](std::size_t begin, std::size_t end) {
        if (end == 0) {
          data.drop_rows();  // every row is read: free the rest
        } else {
          data.release_rows(begin, end);
        }
      },
      data.rows_freed_as_read());
}

// Fills and sorts the entries of every feature. row_of(key) gives the sample's
// n_features_ values. done_with(begin, end) is told when rows [begin, end)
// have been read, from whichever thread read them, and done_with(0, 0) once
// all have been. `rows_freed`: done_with gives the rows' memory back, so the
// entries should grow only as fast as the rows shrink.
template <typename RowOf, typename DoneWith>
void PresortedGrowth::sort_in(RowOf row_of, DoneWith done_with, bool rows_freed) {
  const std::size_t n_samples = data_->size();
  sorted_.resize(n_features_);
  members_.resize(n_samples);
  goes_left_.assign(n_samples, 0);
  for (std::size_t key = 0; key < n_samples; ++key) {
    members_[key] = static_cast<std::uint32_t>(key);
    if (closes_run(key, tuning::kRowsPerCheck)) interruption_point(tuning::kRowsPerCheck);
  }

  // One pass over the rows fills every feature (reading a row-major block once
  // per feature would miss the cache n * f times). Blocks of rows fill disjoint
  // parts of every feature, so they run in parallel.
  for (LargeVector<PackedEntry>& entries : sorted_) {
    entries.resize(n_samples);
    // A huge page would take 2 MiB of a feature at its first entry, for every
    // feature at once, long before the rows that fill it are given back.
    if (rows_freed) advise_huge_pages(entries, false);
    interruption_point(n_samples);
  }
  constexpr std::size_t kRowsPerBlock = tuning::kPresortBlockRows;
  const std::size_t n_blocks = (n_samples + kRowsPerBlock - 1) / kRowsPerBlock;
  for_each_unit(n_blocks, n_features_ * n_samples, [&](std::size_t block) {
    const std::size_t begin = block * kRowsPerBlock;
    const std::size_t end = std::min(n_samples, begin + kRowsPerBlock);
    for (std::size_t key = begin; key < end; ++key) {
      const float* const row = row_of(key);
      for (std::size_t feature = 0; feature < n_features_; ++feature) {
        sorted_[feature][key] =
            coding_.make(row[feature], static_cast<std::uint32_t>(key), class_of_key_[key]);
      }
    }
    done_with(begin, end);
  });
  done_with(0, 0);
  if (rows_freed) {
    for (LargeVector<PackedEntry>& entries : sorted_) advise_huge_pages(entries, true);
  }
  for_each_unit(n_features_, n_features_ * n_samples, [&](std::size_t feature) {
    sort_entries(coding_, sorted_[feature], scratch_.local().right_entries);
  });
  main_.emplace(*this);
}

void PresortedGrowth::release(std::size_t begin, std::size_t end) noexcept {
  for (LargeVector<PackedEntry>& entries : sorted_) release_elements(entries, begin, end);
  release_elements(members_, begin, end);
}

PresortedGrowth::Worker::Worker(PresortedGrowth& shared)
    : shared_(&shared),
      node_index_of_class_(shared.data_->n_classes()),
      class_seen_in_count_(shared.data_->n_classes(), 0),
      best_of_feature_(shared.n_features_) {}

void PresortedGrowth::Worker::count_classes(NodeRange node) {
  // The class list in order of first appearance within this node's own set.
  ++count_serial_;
  node_labels_.clear();
  node_counts_.clear();
  for (std::size_t i = node.begin; i < node.end; ++i) {
    const std::uint32_t key = shared_->members_[i];
    const std::uint32_t class_id = shared_->class_of_key_[key];
    if (class_seen_in_count_[class_id] != count_serial_) {
      class_seen_in_count_[class_id] = count_serial_;
      node_index_of_class_[class_id] = static_cast<std::uint32_t>(node_labels_.size());
      node_labels_.push_back(shared_->data_->label_of(class_id));
      node_counts_.push_back(0);
    }
    ++node_counts_[node_index_of_class_[class_id]];
  }
}

SplitCandidate PresortedGrowth::Worker::search(NodeRange node) {
  PresortedGrowth& shared = *shared_;
  const std::size_t n_features = shared.n_features_;
  count_classes(node);

  const std::size_t n_classes = node_labels_.size();
  for_each_unit(n_features, n_features * node.size(), [&](std::size_t feature) {
    // Scratch per thread: most nodes are small, and allocating it per feature
    // and node would cost more than their sweeps.
    Scratch& scratch = shared.scratch_.local();
    std::vector<std::uint64_t>& left_counts = scratch.left_counts;
    std::vector<std::uint64_t>& right_counts = scratch.right_counts;
    left_counts.resize(n_classes);
    right_counts.resize(n_classes);
    const std::span<const PackedEntry> entries(shared.sorted_[feature].data() + node.begin,
                                               node.size());
    best_of_feature_[feature] = sweep_feature(shared.coding_, entries, feature,
                                              node_index_of_class_.data(), node_counts_,
                                              left_counts, right_counts);
  });
  const RankedCandidate best =
      *std::min_element(best_of_feature_.begin(), best_of_feature_.end(), ranks_before);
  return SplitCandidate{best.split_index, best.split_value, best.gini};
}

std::int32_t PresortedGrowth::Worker::leaf_label(NodeRange node) {
  count_classes(node);
  return kavro::leaf_label(node_labels_, node_counts_);
}

std::size_t PresortedGrowth::Worker::partition(NodeRange node, const SplitCandidate& split) {
  PresortedGrowth& shared = *shared_;
  const std::size_t n_features = shared.n_features_;
  const PackedCoding coding = shared.coding_;
  // The tested feature's range is sorted, so the left group is a prefix of it.
  PackedEntry* const first = shared.sorted_[split.split_index].data() + node.begin;
  PackedEntry* const last = first + node.size();
  PackedEntry* const first_right = std::partition_point(
      first, last, [&](const PackedEntry& e) { return goes_left(e.value, split.split_value); });
  if (first_right == first) return 0;
  for (const PackedEntry* e = first; e != last; ++e) {
    shared.goes_left_[coding.key(*e)] = e < first_right ? 1 : 0;
  }

  // One unit per feature, and one for the members list.
  for_each_unit(n_features + 1, (n_features + 1) * node.size(), [&](std::size_t unit) {
    if (unit < n_features) {
      PackedEntry* const begin = shared.sorted_[unit].data() + node.begin;
      stable_partition_by_side(begin, begin + node.size(), shared.goes_left_,
                               [&](const PackedEntry& e) { return coding.key(e); },
                               shared.scratch_.local().right_entries);
    } else {
      std::uint32_t* const begin = shared.members_.data() + node.begin;
      stable_partition_by_side(begin, begin + node.size(), shared.goes_left_,
                               [](std::uint32_t key) { return key; },
                               shared.scratch_.local().right_keys);
    }
  });
  return static_cast<std::size_t>(first_right - first);
}

}  // namespace kavro
