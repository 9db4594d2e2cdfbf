#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <mutex>
#include <utility>
#include <stdexcept>

#include "learner/growth_strategies.h"
#include "learner/criterion.h"
#include "learner/random_split.h"
#include <type_traits>
#include "common/interruption.h"
#include "common/tuning.h"
#include "learner/leaf_label.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

constexpr int kDigitBits = tuning::kRadixDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (32 + kDigitBits - 1) / kDigitBits;

inline std::size_t digit_of(std::uint32_t ordered, int digit) noexcept {
  return (ordered >> (digit * kDigitBits)) & (kBuckets - 1);
}

// Whether the presort's arrays take huge pages, for `bytes` of tags (tuning.h).
bool wants_huge_pages(std::size_t bytes) noexcept { return bytes >= tuning::kHugePagesFrom; }

// Blocks of one pass of the presort: each is one unit on the pool and keeps a
// histogram of its own.
std::size_t sort_blocks(std::size_t n) noexcept {
  return std::clamp<std::size_t>(n / tuning::kSortBlockEntries, 1, tuning::kMaxSortBlocks);
}

}  // namespace

// The working arrays of one sort besides its two buffers, allocated by the
// calling thread: a sort run by a worker allocates nothing. A worker thread
// that failed to allocate would throw, and where memory is short a thread's
// first exception cannot always get the memory it needs, which aborts.
struct SortScratch {
  using Histogram = std::array<std::uint32_t, kBuckets>;
  explicit SortScratch(std::size_t n_blocks)
      : first_counts(n_blocks), counts(n_blocks), starts(n_blocks), block_holds_nan(n_blocks),
        image_before(n_blocks) {}
  std::vector<std::array<Histogram, kDigits>> first_counts;
  std::vector<Histogram> counts;
  std::vector<Histogram> starts;
  std::vector<std::uint8_t> block_holds_nan;
  std::vector<std::uint32_t> image_before;
};

template <typename Tag>
std::optional<RunCoding<Tag>> BasicPresortedGrowth<Tag>::coding_for(const TrainingSet& data) {
  const std::optional<std::size_t> n_features = data.common_length();
  if (!n_features || *n_features == 0 || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return Coding::fitting(data.size(), data.n_classes());
}

template <typename Tag>
BasicPresortedGrowth<Tag>::BasicPresortedGrowth(TrainingSet& data, Coding coding,
                                                const GrowthParams& params)
    : data_(&data),
      coding_(coding),
      params_(params),
      n_samples_(data.size()),
      n_features_(*data.common_length()) {
  if (data.weighted()) {
    double total = 0.0;
    integer_weights_ = true;
    for (const double w : data.weights()) {
      total += w;
      if (w != std::floor(w) || !(w < 0x1p31) || !(total < 0x1p53)) {
        integer_weights_ = false;
        break;
      }
    }
    const std::span<const double> weights = data.weights();
    if (integer_weights_ &&
        std::all_of(weights.begin(), weights.end(), [](double w) { return w < 256.0; })) {
      // A copy of the caller's weights: they are read once more, here, and
      // then kept as they were even if the caller writes them meanwhile.
      byte_weights_.resize(weights.size());
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const double w = weights[k];
        byte_weights_[k] = w >= 0.0 && w < 256.0 ? static_cast<std::uint8_t>(w) : 0;
      }
    }
  }
  // The tags go back page by page as growth completes them: small pages
  // hold no more than is in use, and huge pages pay only for large sets.
  constexpr std::size_t kTagsPerPage = 4096 / sizeof(Tag);
  feature_stride_ = (n_samples_ + kTagsPerPage - 1) / kTagsPerPage * kTagsPerPage;
  tags_.reserve(feature_stride_ * n_features_);
  // The value copy and the side marks follow the tags: the passes and the
  // partitions reach all over them alike.
  const bool huge = wants_huge_pages(tags_.capacity() * sizeof(Tag));
  advise_huge_pages(tags_, huge);
  // The presort writes every tag of the features it sorts; tags from a
  // shared order are faulted in feature by feature as that order's memory
  // goes. Features of few values take codes instead, unless the order is shared.
  if (data.presort() == nullptr) code_features();
  if (data.presort() != nullptr) {
    // faulted in by derive_tags
  } else if (!feature_codes_.any()) {
    populate(tags_);
  } else {
    for (std::size_t feature = 0; feature < n_features_; ++feature) {
      if (feature_codes_.coded(feature)) continue;
      large_memory::populate(tags_.data(), tags_.capacity() * sizeof(Tag),
                             feature * feature_stride_ * sizeof(Tag),
                             (feature + 1) * feature_stride_ * sizeof(Tag));
    }
  }
  tags_.resize(feature_stride_ * n_features_);
  may_hold_nan_.assign(n_features_, 0);
  if (SharedPresort* const presort = data.presort()) {
    derive_tags(*presort);
  } else {
    const std::size_t first_in_turn = sort_side_by_side();
    // The rest one feature at a time, spread over the pool, with the working
    // room of one sort beside the tags: a copy of the feature's values, and a
    // second buffer of tags, which for every feature but the last is the
    // last feature's own block (sorted last) and for the last one is the
    // class ids' memory, free once the first pass has put them into tags.
    LargeVector<std::uint32_t> ordered;
    ordered.reserve(n_samples_);
    advise_huge_pages(ordered, huge);
    populate(ordered);
    ordered.resize(n_samples_);
    const std::size_t last = n_features_ - 1;
    SortScratch scratch(sort_blocks(n_samples_));
    for (std::size_t feature = first_in_turn; feature < last; ++feature) {
      if (feature_codes_.coded(feature)) continue;
      sort_feature(feature, ordered.data(), data.class_ids(), tags_of(last), false, scratch);
    }
    if (feature_codes_.coded(last)) {
      // not sorted
    } else if constexpr (sizeof(Tag) == sizeof(std::uint32_t)) {
      const std::span<std::uint32_t> class_ids = data.class_ids_to_reuse();
      sort_feature(last, ordered.data(), class_ids, reinterpret_cast<Tag*>(class_ids.data()), true,
                   scratch);
    } else {
      LargeVector<Tag> spare;
      spare.reserve(n_samples_);
      advise_huge_pages(spare, false);
      spare.resize(n_samples_);
      sort_feature(last, ordered.data(), data.class_ids(), spare.data(), false, scratch);
    }
  }
  for (std::size_t feature = 0; feature < n_features_; ++feature) {
    if (feature_codes_.coded(feature)) {
      release_elements(tags_, feature * feature_stride_, feature * feature_stride_ + n_samples_);
    }
  }
  data.drop_class_ids();  // they are in the tags now
  goes_left_.reserve(n_samples_);
  advise_huge_pages(goes_left_, huge);
  goes_left_.assign(n_samples_, 0);
  main_.emplace(*this, true);
}

// Features of few distinct values are searched by exact histograms: only
// where every sum is of whole numbers (unit or whole weights), where a
// histogram's cells per value (the classes) stay few, and for the best split.
template <typename Tag>
void BasicPresortedGrowth<Tag>::code_features() {
  // Drawn thresholds read the sorted entries of every feature.
  if (is_regression(params_.criterion) || (data_->weighted() && !integer_weights_) ||
      params_.splitter == Splitter::random) {
    return;
  }
  const std::size_t n_classes = data_->n_classes();
  const std::size_t max_codes =
      std::min(FeatureCodes::kMaxCodes, FeatureCodes::kMaxCells / (n_classes + 2));
  feature_codes_ = FeatureCodes(*data_, n_features_, max_codes);
  if (!feature_codes_.any()) return;
  const std::span<const std::uint32_t> class_ids = data_->class_ids();
  node_keys_.resize(n_samples_);
  for (std::size_t key = 0; key < n_samples_; ++key) {
    node_keys_[key] = coding_.make(static_cast<std::uint32_t>(key), class_ids[key], false);
  }
}

// The shared order holds every row the set's rows are taken from: each
// feature's pass keeps the entries of the set's rows, in that order, and a
// kept entry starts a run when a run started anywhere from the previous kept
// entry up to it (the rows left out in between hold values from the one to
// the other). A row outside the set is marked in the table of tags below by
// the run flag, which no tag there carries otherwise. The passes read no
// value: the tags are those that a sort of the set gives, bit for bit.
template <typename Tag>
void BasicPresortedGrowth<Tag>::derive_tags(SharedPresort& presort) {
  const Coding coding = coding_;
  const std::size_t n = n_samples_;
  const std::size_t n_all = presort.n_rows();
  const std::span<const std::size_t> row_of_key = data_->row_of_key();
  const std::span<const std::uint32_t> class_ids = data_->class_ids();
  const unsigned flag_shift = coding.class_bits;
  const Tag outside = Tag{1} << flag_shift;
  if (presort.n_features() != n_features_ || (row_of_key.empty() && n > n_all)) {
    throw std::logic_error("a shared order of other rows than the set's");
  }
  LargeVector<Tag> tag_of_row(n_all);
  if (row_of_key.empty()) {
    for (std::size_t k = 0; k < n_all; ++k) {
      tag_of_row[k] = k < n ? coding.make(static_cast<std::uint32_t>(k), class_ids[k], false) : outside;
    }
  } else {
    std::fill(tag_of_row.begin(), tag_of_row.end(), outside);
    for (std::size_t k = 0; k < n; ++k) {
      if (row_of_key[k] >= n_all) throw std::logic_error("a shared order of other rows than the set's");
      tag_of_row[row_of_key[k]] = coding.make(static_cast<std::uint32_t>(k), class_ids[k], false);
    }
  }
  for_each_unit(n_features_, n_all * n_features_, [&](std::size_t feature) {
    const std::uint32_t* const order = presort.order(feature).data();
    Tag* const out = tags_of(feature);
    large_memory::populate(tags_.data(), tags_.capacity() * sizeof(Tag), feature * feature_stride_ * sizeof(Tag),
                           (feature * feature_stride_ + n) * sizeof(Tag));
    // Without a branch on whether the row is in the set, as likely as not
    // under a bootstrap: every entry writes the next tag, and only the set's
    // own move on; the next one overwrites the others'.
    Tag starts = outside;  // the flag's bit: the first tag starts a run
    std::size_t k = 0;
    const auto take = [&](std::uint32_t entry) {
      starts |= static_cast<Tag>(entry >> 31) << flag_shift;
      const Tag tag = tag_of_row[entry & SharedPresort::kRowMask];
      const Tag left_out = (tag & outside) >> flag_shift;
      out[k] = tag | starts;
      k += static_cast<std::size_t>(1 - left_out);
      starts &= Tag{0} - left_out;  // kept while entries are left out
    };
    // The table's reads go all over it, which outgrows the nearer caches:
    // each is asked for a few entries ahead, so that they overlap.
    constexpr std::size_t kAhead = 24;
    std::size_t p = 0;
    for (; p + kAhead < n_all && k < n; ++p) {
      __builtin_prefetch(&tag_of_row[order[p + kAhead] & SharedPresort::kRowMask]);
      take(order[p]);
    }
    for (; p < n_all && k < n; ++p) take(order[p]);
    if (k != n) throw std::logic_error("a set's rows missing from the shared order");
    // NaNs sort last: whether the set holds one of the feature's.
    bool holds_nan = false;
    for (std::size_t p = presort.nan_begin(feature); p < n_all && !holds_nan; ++p) {
      holds_nan = (tag_of_row[order[p] & SharedPresort::kRowMask] & outside) == 0;
    }
    may_hold_nan_[feature] = holds_nan ? 1 : 0;
    presort.done_reading(feature);
  });
}

// A sort spread over the pool waits for every thread at the end of each of
// its passes, and a thread that wakes late holds all of them up. So while
// enough features remain, each thread sorts whole features of its own, in a
// single block, with two blocks of tags of features sorted later as its
// working room: one holds the value images, the other is the second buffer.
// Nothing is allocated for it, so the peak stays that of one sort at a time.
template <typename Tag>
std::size_t BasicPresortedGrowth<Tag>::sort_side_by_side() {
  if constexpr (sizeof(Tag) != sizeof(std::uint32_t)) {
    return 0;  // rare enough: wide tags sort in turn
  } else {
    // A set too small for the pool sorts in turn on this thread, and does
    // not start the pool for it.
    if (n_samples_ * n_features_ < WorkerPool::kParallelGrain) return 0;
    const std::size_t threads = static_cast<std::size_t>(WorkerPool::shared().num_threads());
    // Each thread needs two blocks of room, and should find a few features to sort.
    if (threads < 2 || n_features_ < 4 * threads) return 0;
    const std::size_t n_side_by_side = n_features_ - 2 * threads;
    // At most `threads` sorts run at once, so a room is always free.
    std::mutex rooms_mutex;
    std::vector<std::size_t> free_rooms(threads);
    for (std::size_t r = 0; r < threads; ++r) free_rooms[r] = r;
    std::vector<SortScratch> scratch(threads, SortScratch(1));
    const std::span<const std::uint32_t> class_ids = data_->class_ids();
    for_each_unit(n_side_by_side, n_samples_ * n_side_by_side, [&](std::size_t feature) {
      if (feature_codes_.coded(feature)) return;
      std::size_t room;
      {
        const std::lock_guard<std::mutex> lock(rooms_mutex);
        if (free_rooms.empty()) throw std::logic_error("more sorts at once than the pool's threads");
        room = free_rooms.back();
        free_rooms.pop_back();
      }
      struct GiveBack {
        std::mutex& mutex;
        std::vector<std::size_t>& rooms;
        std::size_t room;
        ~GiveBack() {
          const std::lock_guard<std::mutex> lock(mutex);
          rooms.push_back(room);  // within the capacity reserved above: cannot throw
        }
      } give_back{rooms_mutex, free_rooms, room};
      Tag* const first_block = tags_of(n_side_by_side + 2 * room);
      sort_feature(feature, first_block, class_ids, tags_of(n_side_by_side + 2 * room + 1), false,
                   scratch[room]);
    });
    return n_side_by_side;
  }
}

// Sorts the keys of every sample by (value, key), least significant digit of
// the value's ordered image first: every pass is stable and the first reads
// the keys in order. Each value is read from the rows exactly once, into
// `ordered`; every count and every position below derives from that copy,
// so the passes agree with each other whatever the rows hold meanwhile.
template <typename Tag>
void BasicPresortedGrowth<Tag>::sort_feature(std::size_t feature, std::uint32_t* ordered,
                                             std::span<const std::uint32_t> class_of_key,
                                             Tag* spare, bool spare_holds_class_ids,
                                             SortScratch& scratch) {
  const std::size_t n = n_samples_;
  const TrainingSet& data = *data_;
  const Coding coding = coding_;
  Tag* const out = tags_of(feature);
  const auto tag_of_key = [&](std::size_t key) {
    return coding.make(static_cast<std::uint32_t>(key), class_of_key[key], false);
  };

  const std::size_t n_blocks = scratch.first_counts.size();
  const std::size_t block_size = (n + n_blocks - 1) / n_blocks;
  const auto block_range = [&](std::size_t block) {
    const std::size_t begin = std::min(n, block * block_size);
    return std::pair{begin, std::min(n, begin + block_size)};
  };
  using Histogram = SortScratch::Histogram;
  auto& first_counts = scratch.first_counts;
  constexpr std::uint32_t kNanImage = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint8_t>& block_holds_nan = scratch.block_holds_nan;
  for_each_unit(n_blocks, n, [&](std::size_t block) {
    const auto [begin, end] = block_range(block);
    auto& counts = first_counts[block];
    for (Histogram& h : counts) h.fill(0);
    bool holds_nan = false;
    for (std::size_t key = begin; key < end; ++key) {
      const std::uint32_t image = ordered_bits(data.row(key)[feature]);
      ordered[key] = image;
      holds_nan = holds_nan || image == kNanImage;
      for (int d = 0; d < kDigits; ++d) ++counts[d][digit_of(image, d)];
    }
    block_holds_nan[block] = holds_nan ? 1 : 0;
  });
  may_hold_nan_[feature] =
      std::find(block_holds_nan.begin(), block_holds_nan.end(), 1) != block_holds_nan.end();

  if (n < tuning::kRadixSortFrom) {
    for (std::size_t key = 0; key < n; ++key) out[key] = tag_of_key(key);
    std::sort(out, out + n, [&](Tag a, Tag b) {
      const std::uint32_t ka = coding.key(a);
      const std::uint32_t kb = coding.key(b);
      return ordered[ka] != ordered[kb] ? ordered[ka] < ordered[kb] : ka < kb;
    });
  } else {
    // A digit that all values share moves nothing: its first bucket in use holds all.
    std::array<bool, kDigits> moves{};
    int n_passes = 0;
    for (int d = 0; d < kDigits; ++d) {
      std::size_t first_used = 0;
      for (std::size_t b = 0; b < kBuckets && first_used == 0; ++b) {
        for (const auto& block_counts : first_counts) first_used += block_counts[d][b];
      }
      moves[d] = first_used != n;
      n_passes += moves[d] ? 1 : 0;
    }
    // The passes alternate between the two buffers and the last writes
    // `out`; but when `spare` holds the class ids, which the first pass
    // reads, that pass writes `out`, and after an even number of passes the
    // tags are copied there.
    Tag* const buffers[2] = {out, spare};
    int next = n_passes % 2 == 1 || spare_holds_class_ids ? 0 : 1;
    // The tags so far: none yet (keys in order), or in `current`.
    const Tag* current = nullptr;
    std::vector<Histogram>& counts = scratch.counts;
    std::vector<Histogram>& starts = scratch.starts;
    for (int d = 0; d < kDigits; ++d) {
      if (!moves[d]) continue;
      if (current == nullptr) {
        for (std::size_t k = 0; k < n_blocks; ++k) counts[k] = first_counts[k][d];
      } else {
        for_each_unit(n_blocks, n, [&](std::size_t block) {
          const auto [begin, end] = block_range(block);
          Histogram& h = counts[block];
          h.fill(0);
          for (std::size_t i = begin; i < end; ++i) {
            ++h[digit_of(ordered[coding.key(current[i])], d)];
          }
        });
      }
      std::size_t offset = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        for (std::size_t k = 0; k < n_blocks; ++k) {
          starts[k][b] = static_cast<std::uint32_t>(offset);
          offset += counts[k][b];
        }
      }
      Tag* const target = buffers[next];
      next = 1 - next;
      const Tag* const source = current;
      for_each_unit(n_blocks, n, [&](std::size_t block) {
        const auto [begin, end] = block_range(block);
        Histogram& at = starts[block];
        if (source == nullptr) {
          for (std::size_t key = begin; key < end; ++key) {
            target[at[digit_of(ordered[key], d)]++] = tag_of_key(key);
          }
        } else {
          for (std::size_t i = begin; i < end; ++i) {
            const Tag tag = source[i];
            target[at[digit_of(ordered[coding.key(tag)], d)]++] = tag;
          }
        }
      });
      current = target;
    }
    if (current == nullptr) {
      for (std::size_t key = 0; key < n; ++key) out[key] = tag_of_key(key);
    } else if (current != out) {
      std::copy(current, current + n, out);
    }
  }

  // Run flags: where the value's image changes. Each block's first tag is
  // compared with the image before the block, read here: the block before
  // rewrites its own tags meanwhile.
  std::vector<std::uint32_t>& image_before = scratch.image_before;
  std::fill(image_before.begin(), image_before.end(), 0);
  for (std::size_t block = 1; block < n_blocks; ++block) {
    const std::size_t begin = block_range(block).first;
    if (begin > 0 && begin < n) image_before[block] = ordered[coding.key(out[begin - 1])];
  }
  for_each_unit(n_blocks, n, [&](std::size_t block) {
    const auto [begin, end] = block_range(block);
    std::uint32_t previous = image_before[block];
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t image = ordered[coding.key(out[i])];
      out[i] = coding.with_start(out[i], i == 0 || image != previous);
      previous = image;
    }
  });
}

template <typename Tag>
void BasicPresortedGrowth<Tag>::release(std::size_t begin, std::size_t end) noexcept {
  for (std::size_t feature = 0; feature < n_features_; ++feature) {
    release_elements(tags_, feature * feature_stride_ + begin, feature * feature_stride_ + end);
  }
  if (!node_keys_.empty()) release_elements(node_keys_, begin, end);
}

template <typename Tag>
BasicPresortedGrowth<Tag>::Worker::Worker(BasicPresortedGrowth& shared, bool own_class_arrays)
    : shared_(&shared),
      class_arrays_(own_class_arrays ? &own_class_arrays_ : &shared.scratch_.local().class_arrays),
      best_of_feature_(shared.n_features_),
      n_left_of_feature_(shared.n_features_) {
  if (shared.feature_codes_.any()) {
    histograms_.emplace(shared.feature_codes_, shared.n_features_, shared.data_->n_classes(),
                        shared.coding_);
  }
  class_arrays_->size_for(shared.data_->n_classes());
}

template <typename Tag>
void BasicPresortedGrowth<Tag>::Worker::count_classes(NodeRange node) {
  if (node.begin == counted_.begin && node.end == counted_.end &&
      counted_at_partition_ == n_partitions_) {
    return;
  }
  // The class list in order of first appearance within this node's own set:
  // the set's order is the order of keys, and every feature's range holds the
  // set's keys, so the first feature's serves.
  const Coding coding = shared_->coding_;
  // The keys of the node, in the first feature's order or (with coded
  // features) ascending: the order of the sums below matters only for
  // fractional weights, which take no codes.
  const Tag* const tags =
      shared_->node_keys_.empty() ? shared_->tags_of(0) : shared_->node_keys_.data();
  ClassIdArrays& arrays = *class_arrays_;
  const std::uint64_t serial = ++arrays.serial;
  classes_seen_.clear();
  for (std::size_t i = node.begin; i < node.end; ++i) {
    const std::uint32_t class_id = coding.class_id(tags[i]);
    const std::uint32_t key = coding.key(tags[i]);
    if (arrays.seen_in_count[class_id] != serial) {
      arrays.seen_in_count[class_id] = serial;
      arrays.first_key[class_id] = key;
      arrays.count[class_id] = 0;
      classes_seen_.push_back(class_id);
    } else if (key < arrays.first_key[class_id]) {
      arrays.first_key[class_id] = key;
    }
    ++arrays.count[class_id];
  }
  std::sort(classes_seen_.begin(), classes_seen_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return arrays.first_key[a] < arrays.first_key[b];
  });
  node_labels_.clear();
  node_counts_.clear();
  for (const std::uint32_t class_id : classes_seen_) {
    arrays.node_index[class_id] = static_cast<std::uint32_t>(node_labels_.size());
    node_labels_.push_back(shared_->data_->label_of(class_id));
    node_counts_.push_back(arrays.count[class_id]);
  }
  const TrainingSet& data = *shared_->data_;
  if (data.weighted()) {
    // Weights summed in the first feature's order within the node: a fixed
    // order, so the sums never depend on the thread that counts.
    const std::span<const double> weights = data.weights();
    node_weights_.assign(node_labels_.size(), 0.0);
    node_weighed_.assign(node_labels_.size(), 0);
    double total = 0.0;
    for (std::size_t i = node.begin; i < node.end; ++i) {
      const std::uint32_t key = coding.key(tags[i]);
      const double w = weights[key];
      const std::uint32_t c = class_arrays_->node_index[coding.class_id(tags[i])];
      node_weights_[c] = node_weights_[c] + w;
      node_weighed_[c] += w > 0.0 ? 1 : 0;
      total = total + w;
    }
    node_weight_ = total;
    if (shared_->integer_weights_) {
      node_integer_weights_.resize(node_weights_.size());
      for (std::size_t c = 0; c < node_weights_.size(); ++c) {
        const double v = node_weights_[c];  // whole, unless the weights were written meanwhile
        node_integer_weights_[c] = v >= 0.0 && v < 0x1p62 ? static_cast<std::int64_t>(v) : 0;
      }
    }
  } else {
    node_weight_ = static_cast<double>(node.size());
  }
  if (data.has_targets()) count_targets(node);
  counted_ = node;
  counted_at_partition_ = n_partitions_;
}

// Regression's sums of the range, apart from the class counts: a class fit
// never runs them, and they stay out of count_classes' code, which every
// node runs.
template <typename Tag>
void BasicPresortedGrowth<Tag>::Worker::count_targets(NodeRange node) {
  const Coding coding = shared_->coding_;
  const Tag* const tags = shared_->tags_of(0);
  const TrainingSet& data = *shared_->data_;
  // Summed in the first feature's order, as the weights are.
  const double* const targets = data.targets().data();
  const double* const weights = data.weighted() ? data.weights().data() : nullptr;
  const bool logs = shared_->params_.criterion == Criterion::poisson;
  double sum = 0.0;
  double squares = 0.0;
  double log_terms = 0.0;
  bool seen = false;
  bool vary = false;
  double first = 0.0;
  for (std::size_t i = node.begin; i < node.end; ++i) {
    const std::uint32_t key = coding.key(tags[i]);
    const double y = targets[key];
    const double w = weights != nullptr ? weights[key] : 1.0;
    const double wy = w * y;
    sum = sum + wy;
    squares = squares + wy * y;
    if (logs) log_terms = log_terms + w * target_log_term(y);
    if (w > 0.0) {
      if (!seen) {
        first = y;
        seen = true;
      } else if (y != first) {
        vary = true;
      }
    }
  }
  node_target_sum_ = sum;
  node_target_squares_ = squares;
  node_target_logs_ = log_terms;
  node_targets_vary_ = vary;
}

template <typename Tag>
NodeSummary BasicPresortedGrowth<Tag>::Worker::summary(NodeRange node) {
  count_classes(node);
  NodeSummary result;
  result.weight = node_weight_;
  result.impurity = counted_impurity(node);
  return result;
}

template <typename Tag>
double BasicPresortedGrowth<Tag>::Worker::regression_node_impurity() const {
  return regression_impurity(shared_->params_.criterion, node_weight_, node_target_sum_,
                             node_target_squares_, node_target_logs_, node_targets_vary_);
}

template <typename Tag>
double BasicPresortedGrowth<Tag>::Worker::counted_impurity(NodeRange node) const {
  const Criterion criterion = shared_->params_.criterion;
  if (is_regression(criterion)) return regression_node_impurity();
  if (shared_->data_->weighted()) return node_impurity<double>(criterion, node_weights_, node_weight_);
  return node_impurity<std::uint64_t>(criterion, node_counts_, node.size());
}

template <typename Tag>
template <typename Criterion, typename Count>
void BasicPresortedGrowth<Tag>::Worker::sweep_features(NodeRange node,
                                                       std::span<const Count> totals, Count total) {
  BasicPresortedGrowth& shared = *shared_;
  const std::size_t n_examined = features_.size();
  const std::size_t n_classes = node_labels_.size();
  const CandidateRule rule{shared.params_.min_samples_leaf, shared.params_.min_weight_leaf};
  const double* const weights =
      shared.data_->weighted() ? shared.data_->weights().data() : nullptr;
  constexpr bool kCodes = !std::is_same_v<Count, double> &&
                          (std::is_same_v<Criterion, GiniCriterion> ||
                           std::is_same_v<Criterion, EntropyCriterion>);
  if constexpr (kCodes) {
    if (histograms_) {
      histograms_->prepare(node, n_examined == shared.n_features_, shared.node_keys_.data(),
                           shared.byte_weights_.empty() ? nullptr : shared.byte_weights_.data(),
                           weights);
    }
  }
  for_each_unit(n_examined, n_examined * node.size(), [&](std::size_t unit) {
    const std::size_t feature = features_[unit];
    if constexpr (kCodes) {
      if (shared.feature_codes_.coded(feature)) {
        const CodeSweepInput<Count> input{
            classes_seen_, totals,
            weights != nullptr ? std::span<const std::uint64_t>(node_weighed_)
                               : std::span<const std::uint64_t>(node_counts_),
            total, node.size(), rule};
        best_of_feature_[unit] =
            histograms_->template sweep<Criterion, Count>(feature, input, n_left_of_feature_[unit]);
        return;
      }
    }
    // Scratch per thread: most nodes are small, and allocating it per feature
    // and node would cost more than their sweeps.
    Scratch& scratch = shared.scratch_.local();
    std::span<Count> left;
    std::span<Count> right;
    if constexpr (std::is_same_v<Count, std::uint64_t>) {
      scratch.left_counts.resize(n_classes);
      scratch.right_counts.resize(n_classes);
      left = scratch.left_counts;
      right = scratch.right_counts;
    } else if constexpr (std::is_same_v<Count, std::int64_t>) {
      scratch.left_integer_weights.resize(n_classes);
      scratch.right_integer_weights.resize(n_classes);
      left = scratch.left_integer_weights;
      right = scratch.right_integer_weights;
    } else {
      scratch.left_weights.resize(n_classes);
      scratch.right_weights.resize(n_classes);
      left = scratch.left_weights;
      right = scratch.right_weights;
    }
    const std::span<const Tag> tags(shared.tags_of(feature) + node.begin, node.size());
    // NaNs sort last, as one run: the last run is theirs when its value is
    // NaN. Most features hold none, and need not read a value to know.
    bool last_run_is_nan = false;
    if (shared.may_hold_nan_[feature]) {
      const float last = shared.data_->row(shared.coding_.key(tags.back()))[feature];
      last_run_is_nan = last != last;
    }
    const SweepInput<Count> input{class_arrays_->node_index.data(), totals,
                                  weights != nullptr ? std::span<const std::uint64_t>(node_weighed_)
                                                     : std::span<const std::uint64_t>(node_counts_),
                                  total, weights, rule, left, right,
                                  std::is_same_v<Count, std::int64_t> && !shared.byte_weights_.empty()
                                      ? shared.byte_weights_.data()
                                      : nullptr,
                                  shared.data_->has_targets() ? shared.data_->targets().data() : nullptr,
                                  node_target_sum_, node_target_squares_, node_target_logs_};
    if (shared.params_.splitter == Splitter::random) {
      best_of_feature_[unit] = random_split<Criterion, Count, Tag>(
          shared.coding_, tags, *shared.data_, feature, last_run_is_nan, threshold_bits_[unit],
          input, n_left_of_feature_[unit]);
      return;
    }
    best_of_feature_[unit] = sweep_runs<Criterion, Count, Tag>(
        shared.coding_, tags, feature, last_run_is_nan, input, n_left_of_feature_[unit]);
  });
}

template <typename Tag>
SplitCandidate BasicPresortedGrowth<Tag>::Worker::search(NodeRange node, std::uint64_t level) {
  BasicPresortedGrowth& shared = *shared_;
  const std::size_t n_features = shared.n_features_;
  const GrowthParams& params = shared.params_;
  count_classes(node);

  const bool every_feature = params.max_features == 0 || params.max_features >= n_features;
  // The node's generator: its feature draw's, which drawn thresholds continue.
  FeatureDraw draw(params.seed, level, node.begin, every_feature ? 0 : n_features);
  if (every_feature) {
    if (features_.size() != n_features) {  // every feature, in order: made once
      features_.clear();
      for (std::size_t f = 0; f < n_features; ++f) features_.push_back(f);
    }
  } else {
    features_.clear();
    // Drawn features until max_features of them vary within the node (or
    // none is left): a constant feature has one run, no start after the first.
    std::uint64_t visited = 0;
    const Coding coding = shared.coding_;
    while (visited < params.max_features && !draw.done()) {
      const std::size_t feature = draw.next();
      features_.push_back(feature);
      if (shared.feature_codes_.coded(feature)) {
        visited += histograms_->varies(feature, node, shared.node_keys_.data()) ? 1 : 0;
        continue;
      }
      const Tag* const tags = shared.tags_of(feature);
      for (std::size_t i = node.begin + 1; i < node.end; ++i) {
        if (coding.starts_run(tags[i])) {
          ++visited;
          break;
        }
      }
    }
  }

  const bool drawn_thresholds = params.splitter == Splitter::random;
  if (drawn_thresholds) {
    // One draw per examined feature, constant ones included, in examined order.
    threshold_bits_.resize(features_.size());
    for (std::uint64_t& bits : threshold_bits_) bits = draw.bits();
  }

  switch (params.criterion) {
    case Criterion::gini: sweep_all_features<GiniCriterion>(node); break;
    case Criterion::entropy: sweep_all_features<EntropyCriterion>(node); break;
    case Criterion::squared_error: sweep_all_features<SquaredErrorCriterion>(node); break;
    case Criterion::friedman_mse: sweep_all_features<FriedmanCriterion>(node); break;
    case Criterion::poisson: sweep_all_features<PoissonCriterion>(node); break;
  }
  const auto examined_end = best_of_feature_.begin() + static_cast<std::ptrdiff_t>(features_.size());
  const auto best = std::min_element(best_of_feature_.begin(), examined_end, ranks_before);
  searched_ = node;
  if (!(best->cost < std::numeric_limits<double>::infinity())) {
    searched_n_left_ = 0;
    SplitCandidate none;
    none.found = false;
    none.exact_cost = best->cost;
    none.cost = std::numeric_limits<float>::infinity();
    return none;
  }
  // The threshold, read once: the proposer's own value (a drawn one is the draw's).
  if (!drawn_thresholds) best->split_value = shared.data_->row(best->key)[best->split_index];
  searched_n_left_ = n_left_of_feature_[static_cast<std::size_t>(best - best_of_feature_.begin())];
  SplitCandidate result;
  result.split_index = best->split_index;
  result.split_value = best->split_value;
  result.exact_cost = best->cost;
  if (params.criterion == Criterion::friedman_mse) {
    result.exact_cost = FriedmanCriterion::split_cost(best->cost, counted_impurity(node), node_weight_);
  } else if (params.criterion == Criterion::poisson) {
    result.exact_cost = PoissonCriterion::split_cost(best->cost, 0.0, node_weight_);
  }
  result.cost = static_cast<float>(result.exact_cost);
  return result;
}

// The sweeps of the examined features, counted as the weights allow: unit
// weights as integer counts, whole weights as exact integers, others in double.
template <typename Tag>
template <typename Criterion>
void BasicPresortedGrowth<Tag>::Worker::sweep_all_features(NodeRange node) {
  const bool weighted = shared_->data_->weighted();
  const std::int64_t integer_total =
      node_weight_ >= 0.0 && node_weight_ < 0x1p62 ? static_cast<std::int64_t>(node_weight_) : 0;
  if (shared_->integer_weights_) {
    sweep_features<Criterion, std::int64_t>(node, node_integer_weights_, integer_total);
  } else if (weighted) {
    sweep_features<Criterion, double>(node, node_weights_, node_weight_);
  } else {
    sweep_features<Criterion, std::uint64_t>(node, node_counts_, node.size());
  }
}

template <typename Tag>
std::int32_t BasicPresortedGrowth<Tag>::Worker::leaf_label(NodeRange node) {
  count_classes(node);
  if (shared_->params_.leaf_rule == LeafRule::first_most_frequent) {
    return kavro::leaf_label(node_labels_, node_counts_);
  }
  // The heaviest class; among equal weights the smallest label.
  const bool weighted = shared_->data_->weighted();
  std::size_t best = 0;
  for (std::size_t c = 1; c < node_labels_.size(); ++c) {
    const double w = weighted ? node_weights_[c] : static_cast<double>(node_counts_[c]);
    const double w_best = weighted ? node_weights_[best] : static_cast<double>(node_counts_[best]);
    if (w > w_best || (w == w_best && node_labels_[c] < node_labels_[best])) best = c;
  }
  return node_labels_[best];
}

template <typename Tag>
std::size_t BasicPresortedGrowth<Tag>::Worker::partition(NodeRange node,
                                                         const SplitCandidate& split) {
  if (node.begin != searched_.begin || node.end != searched_.end) {
    throw std::logic_error("a partition must follow the search of its own range");
  }
  const std::size_t n_left = searched_n_left_;
  if (n_left == 0) return 0;
  BasicPresortedGrowth& shared = *shared_;
  const std::size_t n_features = shared.n_features_;
  const Coding coding = shared.coding_;
  const std::size_t chosen = split.split_index;
  if (shared.feature_codes_.coded(chosen)) {
    // The left group is the codes below the winning bin's: the first codes
    // whose samples make up n_left, the search's own count (the threshold,
    // read from the rows, may have changed since the codes were made).
    const CodeColumn codes = shared.feature_codes_.codes_of(chosen);
    const Tag* const keys = shared.node_keys_.data() + node.begin;
    std::array<std::size_t, FeatureCodes::kMaxCodes> per_code{};
    for (std::size_t i = 0; i < node.size(); ++i) ++per_code[codes[coding.key(keys[i])]];
    std::size_t below = 0;
    std::size_t before = 0;
    while (before < n_left && below < per_code.size()) before += per_code[below++];
    if (before != n_left) return 0;  // not a bin's start: never from a search of this range
    for (std::size_t i = 0; i < node.size(); ++i) {
      const std::uint32_t key = coding.key(keys[i]);
      shared.goes_left_[key] = codes[key] < below ? 1 : 0;
    }
  } else {
    // The chosen feature's range is sorted: its first n_left tags are the left group.
    const Tag* const first = shared.tags_of(chosen) + node.begin;
    for (std::size_t i = 0; i < node.size(); ++i) {
      shared.goes_left_[coding.key(first[i])] = i < n_left ? 1 : 0;
    }
  }
  ++n_partitions_;

  // Every other feature is split stably by side. A tag starts a run in its
  // new side when a run started anywhere between it and the side's previous
  // tag: both sides keep the sorted order, so their values differ exactly then.
  // One unit more than the features: the nodes' keys, when kept, first, so
  // that the pool starts on them at once.
  for_each_unit(n_features + 1, n_features * node.size(), [&](std::size_t unit) {
    const std::size_t feature = unit == 0 ? n_features : unit - 1;
    if (feature == n_features) {
      if (!shared.node_keys_.empty()) {
        partition_keys(shared.node_keys_.data() + node.begin, node.size(), shared.goes_left_.data(),
                       coding, shared.scratch_.local().right_tags);
      }
      return;
    }
    if (feature == chosen || shared.feature_codes_.coded(feature)) return;
    Tag* const begin = shared.tags_of(feature) + node.begin;
    Tag* const end = begin + node.size();
    LargeArray<Tag>& right_side = shared.scratch_.local().right_tags;
    if (right_side.size() < node.size()) {
      // Room for the largest side at once, unwritten and in small pages: only
      // what a side fills takes memory.
      right_side = LargeArray<Tag>();
      right_side.reserve(node.size());
      large_memory::advise_huge_pages(right_side.data(), node.size() * sizeof(Tag), false);
      right_side.extend(node.size());
    }
    // Without a branch on the side, which is as likely one way as the other:
    // every tag is written to both outputs, and only its own side's moves on.
    // The left side is written in place, never ahead of the tag being read.
    Tag* left_out = begin;
    Tag* const right_begin = right_side.data();
    Tag* right_out = right_begin;
    Tag left_start = 0;
    Tag right_start = 0;
    const unsigned flag_shift = coding.class_bits;
    const Tag flag = Tag{1} << flag_shift;
    for (Tag* it = begin; it != end; ++it) {
      const Tag tag = *it;
      const Tag starts = tag & flag;
      left_start |= starts;
      right_start |= starts;
      const Tag left = shared.goes_left_[coding.key(tag)];
      const Tag cleared = tag & ~flag;
      *left_out = cleared | left_start;
      *right_out = cleared | right_start;
      left_out += left;
      right_out += 1 - left;
      left_start &= left - 1;   // kept when the tag went right
      right_start &= 0 - left;  // kept when the tag went left
    }
    std::copy(right_begin, right_out, left_out);
  });
  if (histograms_) histograms_->split(node, n_left);
  return n_left;
}

template class BasicPresortedGrowth<std::uint32_t>;
template class BasicPresortedGrowth<std::uint64_t>;

}  // namespace kavro
