#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tree/growth_strategies.h"
#include "tree/interruption.h"
#include "tree/leaf_label.h"
#include "tree/worker_pool.h"

namespace kavro {

namespace {

// Rows that the set-up passes over between two check points (interruption.h):
// each row costs a step per feature, so with the usual few to few dozen
// features this is tens of thousands of steps, tens of microseconds, and
// checking costs nothing measurable beside it.
constexpr std::size_t kRowsPerCheck = 4096;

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

std::optional<PackedCoding> PresortedGrowth::coding_for(SampleSet dataset) {
  if (dataset.empty() || dataset.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const std::size_t n_features = dataset.front()->data.size();
  if (n_features == 0) return std::nullopt;
  std::unordered_set<std::int32_t> labels;
  for (std::size_t key = 0; key < dataset.size(); ++key) {
    const Sample* const sample = dataset[key];
    if (sample->data.size() != n_features || !sample->class_) return std::nullopt;
    labels.insert(*sample->class_);
    if (key % kRowsPerCheck == kRowsPerCheck - 1) interruption_point(kRowsPerCheck * n_features);
  }
  return PackedCoding::fitting(dataset.size(), labels.size());
}

std::optional<PackedCoding> PresortedGrowth::coding_for(const RowMatrix& rows,
                                                        std::span<const std::int32_t> labels) {
  if (labels.empty() || labels.size() > rows.n_rows() || rows.n_columns() == 0 ||
      labels.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  std::unordered_set<std::int32_t> distinct;
  for (std::size_t key = 0; key < labels.size(); ++key) {
    distinct.insert(labels[key]);
    if (key % kRowsPerCheck == kRowsPerCheck - 1) interruption_point(kRowsPerCheck);
  }
  return PackedCoding::fitting(labels.size(), distinct.size());
}

PresortedGrowth::PresortedGrowth(SampleSet dataset, PackedCoding coding)
    : coding_(coding), n_features_(dataset.front()->data.size()) {
  sort_in(
      dataset.size(), [&](std::size_t key) { return dataset[key]->data.data(); },
      [&](std::size_t key) { return *dataset[key]->class_; }, [](std::size_t, std::size_t) {},
      false);
}

PresortedGrowth::PresortedGrowth(RowMatrix rows, std::span<const std::int32_t> labels,
                                 PackedCoding coding)
    : coding_(coding), n_features_(rows.n_columns()) {
  RowMatrix owned = std::move(rows);
  sort_in(
      labels.size(), [&](std::size_t key) { return owned.row(key).data(); },
      [&](std::size_t key) { return labels[key]; },
      [&](std::size_t begin, std::size_t end) {
        if (end == 0) {
          owned = RowMatrix();  // every row is read: free the rest
        } else {
          owned.release_rows(begin, end);
        }
      },
      true);
}

// Fills and sorts the entries of every feature. row_of(key) gives the sample's
// n_features_ values, label_of(key) its label. done_with(begin, end) is told
// when rows [begin, end) have been read, from whichever thread read them, and
// done_with(0, 0) once all have been. `rows_freed`: done_with gives the rows'
// memory back, so the entries should grow only as fast as the rows shrink.
template <typename RowOf, typename LabelOf, typename DoneWith>
void PresortedGrowth::sort_in(std::size_t n_samples, RowOf row_of, LabelOf label_of,
                              DoneWith done_with, bool rows_freed) {
  class_of_key_.resize(n_samples);
  sorted_.resize(n_features_);
  members_.resize(n_samples);
  goes_left_.assign(n_samples, 0);
  std::unordered_map<std::int32_t, std::uint32_t> class_of_label;
  for (std::size_t key = 0; key < n_samples; ++key) {
    const std::int32_t label = label_of(key);
    const auto [slot, inserted] =
        class_of_label.try_emplace(label, static_cast<std::uint32_t>(label_of_class_.size()));
    if (inserted) label_of_class_.push_back(label);
    class_of_key_[key] = slot->second;
    members_[key] = static_cast<std::uint32_t>(key);
    if (key % kRowsPerCheck == kRowsPerCheck - 1) interruption_point(kRowsPerCheck * n_features_);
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
  // A block writes 4096 consecutive entries (32 KiB) of every feature: long
  // runs of one cache line after another, and enough work per unit (4096 x
  // features entries) that handing it to a thread costs little, while 500,000
  // rows still make over a hundred units to spread.
  constexpr std::size_t kRowsPerBlock = 4096;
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

void PresortedGrowth::forget_before(std::size_t position) noexcept {
  if (sorted_.empty()) return;
  // In at most about 16 steps per feature, none below 64 KiB: a system call per
  // feature per step.
  const std::size_t step = std::max((std::size_t{64} << 10) / sizeof(PackedEntry), size() / 16);
  if (position < forgotten_ + step) return;
  const std::size_t up_to = position / step * step;
  release_positions(forgotten_, up_to);
  forgotten_ = up_to;
}

void PresortedGrowth::release_positions(std::size_t begin, std::size_t end) noexcept {
  for (LargeVector<PackedEntry>& entries : sorted_) release_elements(entries, begin, end);
  release_elements(members_, begin, end);
}

void PresortedGrowth::release_chunk(std::size_t chunk) noexcept {
  release_positions(chunk * kForgetChunk, std::min(size(), (chunk + 1) * kForgetChunk));
}

// Calls part(chunk, count) for each chunk that `range` meets, with the number
// of the range's positions in it.
template <typename Part>
void PresortedGrowth::for_each_chunk_of(NodeRange range, Part part) {
  for (std::size_t at = range.begin; at < range.end;) {
    const std::size_t chunk = at / kForgetChunk;
    const std::size_t next = std::min(range.end, (chunk + 1) * kForgetChunk);
    part(chunk, next - at);
    at = next;
  }
}

void PresortedGrowth::hand_out(std::span<const NodeRange> ranges) {
  const std::size_t n_chunks = (size() + kForgetChunk - 1) / kForgetChunk;
  pending_in_chunk_ = std::make_unique<std::atomic<std::size_t>[]>(n_chunks);
  for (const NodeRange range : ranges) {
    for_each_chunk_of(range, [&](std::size_t chunk, std::size_t count) {
      pending_in_chunk_[chunk].fetch_add(count, std::memory_order_relaxed);
    });
  }
  // Chunks with nothing handed out are complete already; those below
  // forgotten_ were given back while the top of the tree grew.
  for (std::size_t chunk = forgotten_ / kForgetChunk; chunk < n_chunks; ++chunk) {
    if (pending_in_chunk_[chunk].load(std::memory_order_relaxed) == 0) release_chunk(chunk);
  }
}

void PresortedGrowth::forget_range(NodeRange range) noexcept {
  for_each_chunk_of(range, [&](std::size_t chunk, std::size_t count) {
    // acq_rel: the thread that takes a chunk's count to zero sees every other
    // worker's work on that chunk finished before it gives the pages back.
    if (pending_in_chunk_[chunk].fetch_sub(count, std::memory_order_acq_rel) == count) {
      release_chunk(chunk);
    }
  });
}

PresortedGrowth::Worker::Worker(PresortedGrowth& shared)
    : shared_(&shared),
      node_index_of_class_(shared.label_of_class_.size()),
      class_seen_in_count_(shared.label_of_class_.size(), 0),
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
      node_labels_.push_back(shared_->label_of_class_[class_id]);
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
