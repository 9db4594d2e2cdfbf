#include "learner/random_set_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/worker_pool.h"
#include "learner/criterion.h"
#include "learner/feature_draw.h"
#include "learner/leaf_label.h"
#include "learner/random_split.h"

namespace kavro {

namespace {

// The most blocks of samples a node's read is spread over: enough to keep a
// few threads each busy.
constexpr std::size_t kMaxReadBlocks = 64;
// Samples whose rows a read keeps in the first-level cache while it reads
// every feature of a batch from them: 256 rows of up to two 64-byte lines.
constexpr std::size_t kRowsPerStep = 256;

// Whether every weight is a whole number below 2^31 and their running sum in
// row order stays below 2^53: every sum of them is then exact in any order.
// The presorted growth counts such weights as integers by the same test.
bool whole_weights(std::span<const double> weights) noexcept {
  double total = 0.0;
  for (const double w : weights) {
    total += w;
    if (w != std::floor(w) || !(w < 0x1p31) || !(total < 0x1p53)) return false;
  }
  return true;
}

// Blocks of the class list's size per examined feature: the left group's
// weights, its samples of positive weight, the right group's weights.
constexpr std::size_t kScratchBlocks = 3;

struct LeftGroup {
  std::size_t n_left;
  std::size_t proposer;  // position of the first sample at or above the threshold
  bool found;            // whether there is one
};

// The left group of `threshold` over a node's values in key order: per class
// its weight (`left`, zeroed) and, with weights, its samples of positive
// weight (`left_weighed`, zeroed); its size, and its proposer: the first
// sample at or above the threshold in sweep order, the least such value and
// among equals the earliest key. (Adding the test's outcome in place of the
// branch measured slower: the counts then wait on each other.)
template <bool kWeighted, typename Count>
LeftGroup count_left(const float* values, const std::uint32_t* class_at,
                     const std::uint32_t* weight_at, std::size_t n, float threshold,
                     Count* left, Count* left_weighed) noexcept {
  std::size_t n_left = 0;
  bool found = false;
  float proposer_value = 0.0f;
  std::size_t proposer = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = values[i];
    if (v < threshold) {
      const std::uint32_t c = class_at[i];
      ++n_left;
      if constexpr (kWeighted) {
        const Count w = weight_at[i];
        left[c] += w;
        left_weighed[c] += w > 0 ? 1 : 0;
      } else {
        ++left[c];
      }
    } else if (v >= threshold && (!found || v < proposer_value)) {
      found = true;
      proposer_value = v;
      proposer = i;
    }
  }
  return LeftGroup{n_left, proposer, found};
}

}  // namespace

bool RandomSetGrowth::suits(const TrainingSet& data, const GrowthParams& params) {
  if (params.splitter != Splitter::random) return false;
  if (params.criterion != Criterion::gini && params.criterion != Criterion::entropy) return false;
  const std::optional<std::size_t> n_features = data.common_length();
  if (!n_features || *n_features == 0 || data.size() == 0 ||
      data.size() > std::numeric_limits<std::uint32_t>::max() ||
      data.class_ids().size() != data.size()) {
    return false;
  }
  return !data.weighted() || whole_weights(data.weights());
}

RandomSetGrowth::RandomSetGrowth(const TrainingSet& data, const GrowthParams& params)
    : data_(&data),
      params_(params),
      n_samples_(data.size()),
      n_features_(data.common_length().value_or(0)),
      keys_(data.size()) {
  for (std::size_t k = 0; k < n_samples_; ++k) keys_[k] = static_cast<std::uint32_t>(k);
  if (data.weighted()) {
    const std::span<const double> weights = data.weights();
    weights_.resize(n_samples_);
    for (std::size_t k = 0; k < n_samples_; ++k) {
      const double w = weights[k];  // whole and below 2^31 (suits), unless written meanwhile
      weights_[k] = w >= 0.0 && w < 0x1p31 ? static_cast<std::uint32_t>(w) : 0;
    }
  }
  main_.emplace(*this);
}

RandomSetGrowth::Worker::Worker(RandomSetGrowth& shared)
    : shared_(&shared),
      index_of_class_(shared.data_->n_classes()),
      class_seen_in_count_(shared.data_->n_classes(), 0),
      best_of_feature_(shared.n_features_),
      n_left_of_feature_(shared.n_features_) {}

void RandomSetGrowth::Worker::count_classes(NodeRange node) {
  if (node.begin == counted_.begin && node.end == counted_.end &&
      counted_at_partition_ == n_partitions_) {
    return;
  }
  const RandomSetGrowth& shared = *shared_;
  const TrainingSet& data = *shared.data_;
  const std::span<const std::uint32_t> class_of = data.class_ids();
  const std::uint32_t* const keys = shared.keys_.data() + node.begin;
  const std::size_t n = node.size();
  const bool weighted = !shared.weights_.empty();
  ++count_serial_;
  node_labels_.clear();
  node_counts_.clear();
  node_weights_.clear();
  node_weighed_.clear();
  class_at_.resize(n);
  if (weighted) weight_at_.resize(n);
  std::int64_t total = 0;
  // Keys ascend within the range: classes come in order of first appearance.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = keys[i];
    const std::uint32_t class_id = class_of[key];
    if (class_seen_in_count_[class_id] != count_serial_) {
      class_seen_in_count_[class_id] = count_serial_;
      index_of_class_[class_id] = static_cast<std::uint32_t>(node_labels_.size());
      node_labels_.push_back(data.label_of(class_id));
      node_counts_.push_back(0);
      node_weights_.push_back(0);
      node_weighed_.push_back(0);
    }
    const std::uint32_t c = index_of_class_[class_id];
    class_at_[i] = c;
    ++node_counts_[c];
    if (weighted) {
      const std::uint32_t w = shared.weights_[key];
      weight_at_[i] = w;
      node_weights_[c] += w;
      node_weighed_[c] += w > 0 ? 1 : 0;
      total += w;
    }
  }
  node_weight_ = weighted ? static_cast<double>(total) : static_cast<double>(n);
  counted_ = node;
  counted_at_partition_ = n_partitions_;
}

double RandomSetGrowth::Worker::counted_impurity() const {
  const Criterion criterion = shared_->params_.criterion;
  // Whole weights convert to double exactly: the presorted growth's double
  // sums of them are these very numbers.
  if (!shared_->weights_.empty()) {
    return node_impurity<std::int64_t>(criterion, node_weights_,
                                       static_cast<std::int64_t>(node_weight_));
  }
  return node_impurity<std::uint64_t>(criterion, node_counts_, counted_.size());
}

NodeSummary RandomSetGrowth::Worker::summary(NodeRange node) {
  count_classes(node);
  NodeSummary result;
  result.weight = node_weight_;
  result.impurity = counted_impurity();
  return result;
}

std::int32_t RandomSetGrowth::Worker::leaf_label(NodeRange node) {
  count_classes(node);
  if (shared_->params_.leaf_rule == LeafRule::first_most_frequent) {
    return kavro::leaf_label(node_labels_, node_counts_);
  }
  // The heaviest class; among equal weights the smallest label.
  const bool weighted = !shared_->weights_.empty();
  std::size_t best = 0;
  for (std::size_t c = 1; c < node_labels_.size(); ++c) {
    const std::uint64_t w = weighted ? static_cast<std::uint64_t>(node_weights_[c]) : node_counts_[c];
    const std::uint64_t w_best =
        weighted ? static_cast<std::uint64_t>(node_weights_[best]) : node_counts_[best];
    if (w > w_best || (w == w_best && node_labels_[c] < node_labels_[best])) best = c;
  }
  return node_labels_[best];
}

// The first value in sweep order is the least number, the earliest key among
// equals (-0.0 equal to 0.0): only a smaller one replaces it. The last number
// is the largest, the latest key among equals: an equal one replaces it. NaN
// compares false both ways and replaces neither. Blocks merge in key order by
// the same rule, so any division into blocks gives the same ends.
void RandomSetGrowth::Worker::Ends::then(const Ends& later) noexcept {
  low = later.low < low ? later.low : low;
  high = later.high >= high ? later.high : high;
  n_nan += later.n_nan;
  n_values += later.n_values;
}

void RandomSetGrowth::Worker::read_block(NodeRange node, std::size_t first, std::size_t count,
                                         std::size_t begin, std::size_t end,
                                         Ends* ends) const noexcept {
  const TrainingSet& data = *shared_->data_;
  const std::uint32_t* const keys = shared_->keys_.data() + node.begin;
  const std::size_t stride = node.size();
  for (std::size_t u = 0; u < count; ++u) {
    ends[u] = Ends{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                   0, end - begin};
  }
  const std::size_t* const features = features_.data() + first;
  float* const values = values_.get() + first * stride;
  // Feature after feature over a few hundred samples at a time: their rows
  // stay in cache from the first feature's reads to the last's, so each row
  // comes from memory once for the whole batch.
  for (std::size_t from = begin; from < end; from += kRowsPerStep) {
    const std::size_t to = std::min(end, from + kRowsPerStep);
    for (std::size_t u = 0; u < count; ++u) {
      const std::size_t feature = features[u];
      float* const out = values + u * stride;
      float low = ends[u].low;
      float high = ends[u].high;
      std::size_t n_nan = 0;
      for (std::size_t i = from; i < to; ++i) {
        const float v = data.row(keys[i])[feature];
        out[i] = v;
        n_nan += v != v ? 1 : 0;
        low = v < low ? v : low;
        high = v >= high ? v : high;
      }
      ends[u].low = low;
      ends[u].high = high;
      ends[u].n_nan += n_nan;
    }
  }
}

template <typename Count>
std::span<const Count> RandomSetGrowth::Worker::class_totals() const noexcept {
  if constexpr (std::is_same_v<Count, std::uint64_t>) {
    return node_counts_;
  } else {
    return node_weights_;
  }
}

template <typename Criterion, typename Count>
void RandomSetGrowth::Worker::cost_features(NodeRange node) {
  using Cost = typename Criterion::Cost;
  constexpr bool kWeighted = std::is_same_v<Count, std::int64_t>;
  const RandomSetGrowth& shared = *shared_;
  const std::size_t n = node.size();
  const std::size_t n_examined = features_.size();
  const std::size_t n_classes = node_labels_.size();
  const CandidateRule rule{shared.params_.min_samples_leaf, shared.params_.min_weight_leaf};
  std::vector<Count>* scratch;
  if constexpr (kWeighted) {
    scratch = &unit_weights_;
  } else {
    scratch = &unit_counts_;
  }
  scratch->resize(n_examined * kScratchBlocks * n_classes);
  Count* const scratch_base = scratch->data();
  const std::span<const Count> totals = class_totals<Count>();
  const Count total = kWeighted ? static_cast<Count>(node_weight_) : static_cast<Count>(n);
  const std::span<const std::uint64_t> weighed = kWeighted ? node_weighed_ : node_counts_;
  const std::uint32_t* const keys = shared.keys_.data() + node.begin;
  const std::uint32_t* const class_at = class_at_.data();
  const std::uint32_t* const weight_at = kWeighted ? weight_at_.data() : nullptr;
  const float* const all_values = values_.get();

  for_each_unit(n_examined, n_examined * n, [&](std::size_t unit) {
    const std::size_t feature = features_[unit];
    best_of_feature_[unit] = RankedCandidate{std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<std::uint32_t>::max(), feature,
                                             0.0f};
    n_left_of_feature_[unit] = 0;
    const Ends ends = ends_[unit];
    if (!ends.has_number() || !(ends.low < ends.high)) return;  // proposes nothing
    const float threshold = drawn_threshold(ends.low, ends.high, threshold_bits_[unit]);
    Count* const block = scratch_base + unit * kScratchBlocks * n_classes;
    const std::span<Count> left(block, n_classes);
    const std::span<Count> left_weighed(block + n_classes, n_classes);
    const std::span<Count> right(block + 2 * n_classes, n_classes);
    std::fill(block, block + 2 * n_classes, Count{0});
    const LeftGroup group = count_left<kWeighted, Count>(all_values + unit * n, class_at, weight_at,
                                                         n, threshold, left.data(),
                                                         left_weighed.data());
    const std::size_t n_left = group.n_left;
    const std::size_t proposer = group.proposer;
    const bool found = group.found;
    Count left_weight = 0;
    if constexpr (kWeighted) {
      for (std::size_t c = 0; c < n_classes; ++c) left_weight += left[c];
    }
    if (!found || n_left == 0) return;  // only if the values disagree with their ends
    if constexpr (!kWeighted) left_weight = n_left;
    const SweepInput<Count> input{index_of_class_.data(), totals, weighed, total, nullptr, rule,
                                  left, right};
    const double cost = drawn_class_cost<Criterion, Count>(
        n_left, n - n_left, left_weight, left, kWeighted ? left_weighed : left, input);
    if (!(cost < std::numeric_limits<double>::infinity())) return;
    best_of_feature_[unit] = RankedCandidate{static_cast<double>(static_cast<Cost>(cost)),
                                             keys[proposer], feature, threshold};
    n_left_of_feature_[unit] = n_left;
  });
}

SplitCandidate RandomSetGrowth::Worker::search(NodeRange node, std::uint64_t level) {
  const RandomSetGrowth& shared = *shared_;
  const std::size_t n_features = shared.n_features_;
  const GrowthParams& params = shared.params_;
  const std::size_t n = node.size();
  count_classes(node);

  const bool every_feature = params.max_features == 0 || params.max_features >= n_features;
  // The node's generator: its feature draw's, which the thresholds continue.
  FeatureDraw draw(params.seed, level, node.begin, every_feature ? 0 : n_features);
  features_.clear();
  ends_.clear();
  // Reads features_[first, first + count) into their blocks of values,
  // side by side on the pool where the node is large.
  const auto read_features = [&](std::size_t first, std::size_t count) {
    const std::size_t needed = (first + count) * n;
    if (needed > values_capacity_) {
      // Room for every feature the node could examine, the blocks read so far kept.
      const std::size_t wanted = std::max(needed, std::min(n_features,
                                                           std::max<std::size_t>(
                                                               params.max_features, 1)) * n);
      std::unique_ptr<float[]> grown = std::make_unique_for_overwrite<float[]>(wanted);
      std::copy(values_.get(), values_.get() + first * n, grown.get());
      values_ = std::move(grown);
      values_capacity_ = wanted;
    }
    ends_.resize(first + count);
    // Blocks of samples, each a unit on the pool when the node is large.
    const std::size_t n_blocks =
        std::clamp<std::size_t>(count * n / WorkerPool::kParallelGrain, 1, kMaxReadBlocks);
    const std::size_t block_size = (n + n_blocks - 1) / n_blocks;
    block_ends_.resize(n_blocks * count);
    for_each_unit(n_blocks, count * n, [&](std::size_t block) {
      const std::size_t begin = std::min(n, block * block_size);
      read_block(node, first, count, begin, std::min(n, begin + block_size),
                 block_ends_.data() + block * count);
    });
    for (std::size_t u = 0; u < count; ++u) {
      Ends ends = block_ends_[u];
      for (std::size_t block = 1; block < n_blocks; ++block) ends.then(block_ends_[block * count + u]);
      ends_[first + u] = ends;
    }
  };
  if (every_feature) {
    for (std::size_t f = 0; f < n_features; ++f) features_.push_back(f);
    read_features(0, n_features);
  } else {
    // Drawn features until max_features of them vary within the node (or
    // none is left). Each batch draws only features the draw would reach
    // whatever the batch's own turn out to be: as many as are still missing.
    std::uint64_t visited = 0;
    while (visited < params.max_features && !draw.done()) {
      const std::size_t first = features_.size();
      const std::size_t count =
          std::min<std::size_t>(params.max_features - visited, n_features - first);
      for (std::size_t j = 0; j < count; ++j) features_.push_back(draw.next());
      read_features(first, count);
      for (std::size_t j = first; j < first + count; ++j) visited += ends_[j].constant() ? 0 : 1;
    }
  }
  // One draw per examined feature, constant ones included, in examined order.
  threshold_bits_.resize(features_.size());
  for (std::uint64_t& bits : threshold_bits_) bits = draw.bits();

  const bool weighted = !shared.weights_.empty();
  if (params.criterion == Criterion::entropy) {
    if (weighted) {
      cost_features<EntropyCriterion, std::int64_t>(node);
    } else {
      cost_features<EntropyCriterion, std::uint64_t>(node);
    }
  } else if (weighted) {
    cost_features<GiniCriterion, std::int64_t>(node);
  } else {
    cost_features<GiniCriterion, std::uint64_t>(node);
  }
  const auto examined_end = best_of_feature_.begin() + static_cast<std::ptrdiff_t>(features_.size());
  const auto best = std::min_element(best_of_feature_.begin(), examined_end, ranks_before);
  searched_ = node;
  searched_at_partition_ = n_partitions_;
  if (!(best->cost < std::numeric_limits<double>::infinity())) {
    searched_n_left_ = 0;
    SplitCandidate none;
    none.found = false;
    none.exact_cost = best->cost;
    none.cost = std::numeric_limits<float>::infinity();
    return none;
  }
  searched_unit_ = static_cast<std::size_t>(best - best_of_feature_.begin());
  searched_n_left_ = n_left_of_feature_[searched_unit_];
  SplitCandidate result;
  result.split_index = best->split_index;
  result.split_value = best->split_value;
  result.exact_cost = best->cost;
  result.cost = static_cast<float>(result.exact_cost);
  return result;
}

std::size_t RandomSetGrowth::Worker::partition_by(NodeRange node, std::size_t feature,
                                                  float threshold, const float* values) {
  const TrainingSet& data = *shared_->data_;
  std::uint32_t* const keys = shared_->keys_.data() + node.begin;
  const std::size_t n = node.size();
  right_keys_.resize(n);
  std::uint32_t* const right = right_keys_.data();
  // Stable: the left side is written in place, never ahead of the key being
  // read, the right side aside; both keep ascending keys. Every key is
  // written to both, and only its own side's moves on.
  std::size_t n_left = 0;
  std::size_t n_right = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = keys[i];
    const float v = values != nullptr ? values[i] : data.row(key)[feature];
    const bool goes_left = v < threshold;
    keys[n_left] = key;
    right[n_right] = key;
    n_left += goes_left ? 1 : 0;
    n_right += goes_left ? 0 : 1;
  }
  // A side left empty leaves the keys as they were (every key went one way).
  // Only rows written since the search can do that: the node is then split
  // as one that sends nothing left.
  if (n_left == 0 || n_left == n) return 0;
  std::copy(right, right + n_right, keys + n_left);
  ++n_partitions_;
  return n_left;
}

std::size_t RandomSetGrowth::Worker::partition(NodeRange node, const SplitCandidate& split) {
  if (node.begin != searched_.begin || node.end != searched_.end) {
    throw std::logic_error("a partition must follow the search of its own range");
  }
  if (searched_n_left_ == 0) return 0;
  // The search's own values while they are this range's, else the rows.
  const bool values_kept = searched_at_partition_ == n_partitions_ &&
                           searched_unit_ < features_.size() &&
                           features_[searched_unit_] == split.split_index;
  const float* const values = values_kept ? values_.get() + searched_unit_ * node.size() : nullptr;
  return partition_by(node, split.split_index, split.split_value, values);
}

std::size_t RandomSetGrowth::Worker::partition_at(NodeRange node, const SplitCandidate& split,
                                                  std::size_t n_left) {
  if (n_left == 0) return 0;
  // A search of this range made earlier: its values are gone, the rows say.
  return partition_by(node, split.split_index, split.split_value, nullptr);
}

}  // namespace kavro
