#include "learner/histogram_sweep.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <type_traits>

#include "common/worker_pool.h"
#include "learner/criterion.h"

namespace kavro {

namespace {

// No value's ordered image is 0 (the smallest number's is 0x007FFFFF), so 0
// marks a free slot of a table of images.
constexpr std::uint32_t kFreeSlot = 0;

// Tables of at most a quarter of their slots in use: a value is mostly
// found at its first slot.
std::size_t table_size(std::size_t max_codes) noexcept {
  return std::bit_ceil(std::max<std::size_t>(4 * max_codes, 16));
}

// Fibonacci hashing: the product's top bits mix all of the image's, where
// values such as small whole numbers differ in their top bits only.
inline std::size_t slot_of(std::uint32_t image, std::size_t mask) noexcept {
  const std::uint64_t mixed = static_cast<std::uint64_t>(image) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(mixed >> 40) & mask;
}

// Doubles the table of `size` slots at `t` (room for twice as many after
// it), its images and their numbers (`numbers`, beside) placed again;
// returns the new size.
std::size_t grown(std::uint32_t* t, std::uint8_t* numbers, std::size_t size) noexcept {
  std::uint32_t held[FeatureCodes::kMaxCodes * 2];
  std::uint8_t held_numbers[FeatureCodes::kMaxCodes * 2];
  std::size_t n_held = 0;
  for (std::size_t s = 0; s < size; ++s) {
    if (t[s] != kFreeSlot) {
      held[n_held] = t[s];
      held_numbers[n_held++] = numbers[s];
    }
    t[s] = kFreeSlot;
  }
  const std::size_t new_size = 2 * size;
  for (std::size_t k = 0; k < n_held; ++k) {
    std::size_t s = slot_of(held[k], new_size - 1);
    while (t[s] != kFreeSlot) s = (s + 1) & (new_size - 1);
    t[s] = held[k];
    numbers[s] = held_numbers[k];
  }
  return new_size;
}

// Rows per block of the passes over the values, each block a unit on the pool.
constexpr std::size_t kRowsPerBlock = 32768;

// Whole weights below 2^31 (checked before growth), read again here: another
// thread may write them meanwhile, so converted with care, as the sweep does.
inline std::uint64_t whole_weight(double w) noexcept {
  return w >= 0.0 && w < 0x1p31 ? static_cast<std::uint64_t>(w) : 0;
}

// Dense histograms cost their cells whatever the node's size, and a sibling
// derived from its parent saves counting only where the node is large
// beside them; nodes kept for their children at most this many, and this
// many bytes of them.
constexpr std::size_t kMaxEntries = 64;
// Keys per block of a node's count over all features, and the most blocks.
constexpr std::size_t kKeysPerCountBlock = 8192;
constexpr std::size_t kCountUnits = 16;
constexpr std::size_t kMaxTallyBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxCountBlocks = 64;
constexpr std::size_t kMaxEntryBytes = std::size_t{128} << 20;

}  // namespace

// ordered_bits without branches (every value of the set passes through it
// here, and signs, zeros and NaNs come in any order): -0.0 as 0.0, negative
// numbers flipped whole, positive ones above them, NaN last.
inline std::uint32_t image_of(float value) noexcept {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  bits = magnitude == 0 ? 0 : bits;
  const std::uint32_t negative = 0u - (bits >> 31);
  const std::uint32_t image = bits ^ (negative | 0x80000000u);
  return magnitude > 0x7F800000u ? std::numeric_limits<std::uint32_t>::max() : image;
}

FeatureCodes::FeatureCodes(const TrainingSet& data, std::size_t n_features, std::size_t max_codes) {
  max_codes = std::min(max_codes, kMaxCodes);
  const std::size_t n = data.size();
  if (n == 0 || n_features == 0 || max_codes < 2) return;
  const std::size_t table = table_size(max_codes);
  const std::size_t n_blocks = std::max<std::size_t>(
      1, std::min((n + kRowsPerBlock - 1) / kRowsPerBlock,
                  std::max<std::size_t>(1, (std::size_t{64} << 20) / (n_features * table * 5))));
  const std::size_t rows_per_block = (n + n_blocks - 1) / n_blocks;
  // Rows whose values stay in cache while each feature's table is used in turn.
  const std::size_t strip = std::max<std::size_t>(8, 16384 / (n_features * sizeof(float)));
  // One reading of every value: each block numbers each feature's values in
  // the order it meets them (a table of images per block and feature, grown
  // as values come, so that the tables of few values stay in the nearest
  // cache) and writes the numbers, a row of them per key; a feature with too
  // many values in a block is given up there.
  std::vector<std::uint32_t> seen(n_blocks * n_features * table, kFreeSlot);
  std::vector<std::uint8_t> number_of(n_blocks * n_features * table, 0);
  std::vector<std::uint16_t> found(n_blocks * n_features, 0);
  std::vector<std::size_t> in_use(n_blocks * n_features, std::min<std::size_t>(table, 64));
  // Per block, the rows of its current strip: read once, not per value.
  std::vector<std::vector<const float*>> row_pointers(n_blocks, std::vector<const float*>(strip));
  LargeVector<std::uint8_t> numbers;
  numbers.resize(n * n_features);  // pages untouched where no feature is coded
  std::uint8_t* const out = numbers.data();
  for_each_unit(n_blocks, n * n_features, [&](std::size_t block) {
    const std::size_t begin = std::min(n, block * rows_per_block);
    const std::size_t end = std::min(n, begin + rows_per_block);
    std::vector<const float*>& rows = row_pointers[block];
    for (std::size_t first = begin; first < end; first += strip) {
      const std::size_t last = std::min(end, first + strip);
      for (std::size_t key = first; key < last; ++key) rows[key - first] = data.row(key).data();
      for (std::size_t f = 0; f < n_features; ++f) {
        std::size_t count = found[block * n_features + f];
        if (count > max_codes) continue;  // too many already
        std::uint32_t* const t = seen.data() + (block * n_features + f) * table;
        std::uint8_t* const number = number_of.data() + (block * n_features + f) * table;
        std::size_t size = in_use[block * n_features + f];
        for (std::size_t key = first; key < last; ++key) {
          const std::uint32_t image = image_of(rows[key - first][f]);
          std::size_t s = slot_of(image, size - 1);
          std::uint32_t held = t[s];
          while (held != image && held != kFreeSlot) {
            s = (s + 1) & (size - 1);
            held = t[s];
          }
          if (held == kFreeSlot) {
            if (count == max_codes) {
              count = max_codes + 1;
              break;
            }
            t[s] = image;
            number[s] = static_cast<std::uint8_t>(count++);
            if (4 * count > size && size < table) {
              const std::uint8_t mine = number[s];
              size = grown(t, number, size);
              out[key * n_features + f] = mine;
              continue;
            }
          }
          out[key * n_features + f] = number[s];
        }
        in_use[block * n_features + f] = size;
        found[block * n_features + f] = static_cast<std::uint16_t>(count);
      }
    }
  });
  // The values of each feature over all blocks, ascending: their ranks are
  // the codes, and each block's numbers are mapped to them.
  slot_.assign(n_features, kNotCoded);
  std::vector<std::size_t> coded;
  std::vector<std::uint8_t> code_of_number(n_blocks * n_features * kMaxCodes, 0);
  std::vector<std::uint32_t> merged;
  for (std::size_t f = 0; f < n_features; ++f) {
    merged.clear();
    bool too_many = false;
    for (std::size_t block = 0; block < n_blocks && !too_many; ++block) {
      if (found[block * n_features + f] > max_codes) {
        too_many = true;
        break;
      }
      const std::uint32_t* const t = seen.data() + (block * n_features + f) * table;
      for (std::size_t s = 0; s < table; ++s) {
        if (t[s] != kFreeSlot) merged.push_back(t[s]);
      }
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      too_many = merged.size() > max_codes;
    }
    if (too_many) continue;
    for (std::size_t block = 0; block < n_blocks; ++block) {
      const std::uint32_t* const t = seen.data() + (block * n_features + f) * table;
      const std::uint8_t* const number = number_of.data() + (block * n_features + f) * table;
      std::uint8_t* const map = code_of_number.data() + (block * n_features + f) * kMaxCodes;
      for (std::size_t s = 0; s < table; ++s) {
        if (t[s] == kFreeSlot) continue;
        map[number[s]] = static_cast<std::uint8_t>(
            std::lower_bound(merged.begin(), merged.end(), t[s]) - merged.begin());
      }
    }
    slot_[f] = static_cast<std::uint32_t>(images_.size());
    coded.push_back(f);
    images_.push_back(merged);
  }
  n_coded_ = images_.size();
  if (n_coded_ == 0) return;
  // The numbers mapped to codes, each block its own rows: in place when
  // every feature is coded, else into rows of the coded features alone.
  const std::size_t width = n_coded_;
  const bool in_place = width == n_features;
  if (in_place) {
    codes_ = std::move(numbers);
  } else {
    codes_.resize(n * width);
  }
  for_each_unit(n_blocks, n * width, [&](std::size_t block) {
    const std::size_t begin = std::min(n, block * rows_per_block);
    const std::size_t end = std::min(n, begin + rows_per_block);
    const std::uint8_t* const from = in_place ? codes_.data() : numbers.data();
    std::uint8_t* const to = codes_.data();
    const std::uint8_t* const maps = code_of_number.data() + block * n_features * kMaxCodes;
    for (std::size_t key = begin; key < end; ++key) {
      const std::uint8_t* const row_in = from + key * n_features;
      std::uint8_t* const row_out = to + key * width;
      for (std::size_t s = 0; s < width; ++s) {
        const std::size_t f = coded[s];
        row_out[s] = maps[f * kMaxCodes + row_in[f]];
      }
    }
  });
}

template <typename Tag>
CodeHistograms<Tag>::CodeHistograms(const FeatureCodes& codes, std::size_t n_features,
                                    std::size_t n_classes, const RunCoding<Tag>& coding)
    : codes_(&codes), coding_(coding), n_classes_(n_classes), offset_(n_features, 0) {
  for (std::size_t f = 0; f < n_features; ++f) {
    if (!codes.coded(f)) continue;
    offset_[f] = n_cells_;
    n_cells_ += codes.n_codes(f) * cell_stride();
    coded_features_.push_back(f);
    tally_offset_.push_back(n_tallies_);
    tally_offsets_.push_back(static_cast<std::uint32_t>(n_tallies_));
    n_tallies_ += codes.n_codes(f) * n_classes;
  }
  // A dense histogram zeroes and scans all its cells: worth it from twice as
  // many samples as a feature has cells, on average.
  const std::size_t n_coded = std::max<std::size_t>(1, codes.n_coded());
  dense_from_ = std::max<std::size_t>(64, 2 * n_cells_ / n_coded);
  // Where most features keep sorted entries, each coded one is counted in
  // its own unit of the sweep, beside theirs: a pass over the node's keys
  // for all of them at once would hold the sweep up for little.
  counts_at_once_ = 2 * codes.n_coded() >= n_features;
}

template <typename Tag>
std::uint64_t CodeHistograms<Tag>::weight_of(std::uint32_t key) const noexcept {
  if (byte_weights_ != nullptr) return byte_weights_[key];
  if (weights_ != nullptr) return whole_weight(weights_[key]);
  return 1;
}

template <typename Tag>
typename CodeHistograms<Tag>::Entry* CodeHistograms<Tag>::find(NodeRange range) noexcept {
  for (Entry& e : entries_) {
    if (e.range.begin == range.begin && e.range.end == range.end) return &e;
  }
  return nullptr;
}

template <typename Tag>
typename CodeHistograms<Tag>::Entry& CodeHistograms<Tag>::make_entry(NodeRange range) {
  Entry* const existing = find(range);
  if (existing != nullptr) {
    existing->is_parent = false;
    return *existing;
  }
  entries_.emplace_back();
  Entry& e = entries_.back();
  e.range = range;
  e.cells.resize(n_cells_);
  return e;
}

template <typename Tag>
void CodeHistograms<Tag>::prepare(NodeRange node, bool every_feature, const Tag* keys,
                                  const std::uint8_t* byte_weights, const double* weights) {
  node_ = node;
  keys_ = keys;
  byte_weights_ = byte_weights;
  weights_ = weights;
  drop_used_parent();
  own_ = sibling_ = nullptr;
  counts_own_ = false;
  if (!every_feature || node.size() < dense_from_ || n_cells_ == 0) return;
  // Room for the entries this node may add, made before any pointer into
  // them is taken: the smallest nodes' entries make way.
  const std::size_t entry_bytes = n_cells_ * sizeof(std::uint64_t);
  const std::size_t most = std::min(kMaxEntries, std::max<std::size_t>(3, kMaxEntryBytes / entry_bytes));
  while (entries_.size() + 2 > most) {
    // Never the node's own entry nor its parent's.
    std::size_t victim = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      const bool related = (e.range.begin == node.begin && e.range.end == node.end) ||
                           (e.is_parent && e.range.begin <= node.begin && node.end <= e.range.end);
      if (related) continue;
      if (victim == entries_.size() || e.range.size() < entries_[victim].range.size()) victim = i;
    }
    if (victim == entries_.size()) break;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  entries_.reserve(entries_.size() + 2);
  if (Entry* const e = find(node); e != nullptr && !e->is_parent) {
    own_ = e;
    return;
  }
  for (Entry& e : entries_) {
    if (!e.is_parent) continue;
    NodeRange sibling{0, 0};
    if (e.range.begin == node.begin && e.split_at == node.end) {
      sibling = NodeRange{node.end, e.range.end};
    } else if (e.split_at == node.begin && e.range.end == node.end) {
      sibling = NodeRange{e.range.begin, node.begin};
    } else {
      continue;
    }
    const std::size_t parent_index = static_cast<std::size_t>(&e - entries_.data());
    Entry& own = make_entry(node);
    Entry& other = make_entry(sibling);
    parent_ = &entries_[parent_index];
    own_ = &own;
    sibling_ = &other;
    counts_own_ = node.size() <= sibling.size();
    if (counts_at_once_) count_all(counts_own_ ? node : sibling, counts_own_ ? own : other);
    return;
  }
  own_ = &make_entry(node);
  counts_own_ = true;
  if (counts_at_once_) count_all(node, *own_);
}

// The counts of keys [begin, end) under unit weights, slots [first_slot,
// last_slot) of their rows of codes, into `t` (offsets[s]: where slot s's
// codes start, n_classes tallies per code). Out of line, its every input a
// value: the loop keeps them in registers.
template <typename Tag>
[[gnu::noinline]] void tally_counts(const Tag* keys, std::size_t begin, std::size_t end,
                                    RunCoding<Tag> coding, const std::uint8_t* rows,
                                    std::size_t width, const std::uint32_t* offsets,
                                    std::size_t first_slot, std::size_t last_slot,
                                    std::size_t n_classes, std::uint32_t* t) noexcept {
  // A node's keys are a sparse subset of all, their rows far apart: each
  // row is asked for a few keys ahead, or every key would wait for memory.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) {
      __builtin_prefetch(rows + std::size_t{coding.key(keys[i + kAhead])} * width);
    }
    const Tag tag = keys[i];
    const std::uint8_t* const row = rows + std::size_t{coding.key(tag)} * width;
    std::uint32_t* const of_class = t + coding.class_id(tag);
    for (std::size_t s = first_slot; s < last_slot; ++s) {
      ++of_class[offsets[s] + row[s] * n_classes];
    }
  }
}

template <typename Tag>
void CodeHistograms<Tag>::count_all(NodeRange range, Entry& e) {
  const std::size_t n = range.size();
  const bool unit = byte_weights_ == nullptr && weights_ == nullptr;
  // Per block, per slot and code: the classes' weights and, with weights, the
  // samples (made here, on the calling thread), all blocks' within a bound.
  const std::size_t per_tally = unit ? n_tallies_ : n_tallies_ + n_cells_;
  const std::size_t most_blocks = std::clamp<std::size_t>(
      kMaxTallyBytes / (std::max<std::size_t>(1, per_tally) * sizeof(std::uint64_t)), 1,
      kMaxCountBlocks);
  const std::size_t n_blocks = std::clamp<std::size_t>(n / kKeysPerCountBlock, 1, most_blocks);
  const std::size_t per_block = (n + n_blocks - 1) / n_blocks;
  if (unit) {
    unit_tallies_.assign(n_blocks * per_tally, 0);
  } else {
    block_tallies_.assign(n_blocks * per_tally, 0);
  }
  const std::size_t width = coded_features_.size();
  const std::size_t n_classes = n_classes_;
  const FeatureCodes& codes = *codes_;
  const RunCoding<Tag> coding = coding_;
  const Tag* const keys = keys_;
  // Units of a block of keys and a group of features: a large node's count
  // spreads over its keys, a small one's over its features too (each group
  // reads every key once more, so no more groups than that needs).
  const std::size_t n_groups =
      std::clamp<std::size_t>(kCountUnits / n_blocks, 1, std::max<std::size_t>(1, width / 4));
  const std::size_t per_group = (width + n_groups - 1) / n_groups;
  for_each_unit(n_blocks * n_groups, n * width, [&](std::size_t unit_index) {
    const std::size_t block = unit_index / n_groups;
    const std::size_t group = unit_index % n_groups;
    const std::size_t first_slot = std::min(width, group * per_group);
    const std::size_t last_slot = std::min(width, first_slot + per_group);
    const std::size_t begin = range.begin + std::min(n, block * per_block);
    const std::size_t end = range.begin + std::min(n, (block + 1) * per_block);
    const std::size_t* const offsets = tally_offset_.data();
    if (unit) {
      tally_counts(keys, begin, end, coding, codes.row(0), width, tally_offsets_.data(),
                   first_slot, last_slot, n_classes, unit_tallies_.data() + block * per_tally);
      return;
    }
    std::uint64_t* const t = block_tallies_.data() + block * per_tally;
    for (std::size_t i = begin; i < end; ++i) {
      const Tag tag = keys[i];
      const std::uint32_t key = coding.key(tag);
      const std::uint32_t class_id = coding.class_id(tag);
      const std::uint8_t* const row = codes.row(key);
      {
        const std::uint64_t w = weight_of(key);
        std::uint64_t* const samples = t + n_tallies_;
        for (std::size_t s = first_slot; s < last_slot; ++s) {
          const std::size_t at = offsets[s] + row[s] * n_classes + class_id;
          t[at] += w;
          samples[at] += 1;
        }
      }
    }
  });
  // The blocks' sums into the entry's cells, per feature.
  const std::size_t stride = cell_stride();
  for (std::size_t s = 0; s < width; ++s) {
    const std::size_t feature = coded_features_[s];
    const std::size_t n_codes = codes.n_codes(feature);
    std::uint64_t* const cells = e.cells.data() + offset_[feature];
    for (std::size_t c = 0; c < n_codes; ++c) {
      std::uint64_t* const cell = cells + c * stride;
      std::uint64_t samples = 0;
      for (std::size_t k = 0; k < n_classes; ++k) {
        const std::size_t at = tally_offset_[s] + c * n_classes + k;
        std::uint64_t w = 0;
        if (unit) {
          for (std::size_t b = 0; b < n_blocks; ++b) w += unit_tallies_[b * per_tally + at];
        } else {
          for (std::size_t b = 0; b < n_blocks; ++b) {
            w += block_tallies_[b * per_tally + at];
            samples += block_tallies_[b * per_tally + n_tallies_ + at];
          }
        }
        cell[k] = w;
        if (unit) samples += w;  // unit weights: a code's samples are its classes' counts
      }
      cell[n_classes] = samples;
      cell[n_classes + 1] = kUnknownKey;
    }
  }
}

// A parent whose children's histograms are made goes: its own range's
// entries are no longer in node order once a child is split.
template <typename Tag>
void CodeHistograms<Tag>::drop_used_parent() noexcept {
  if (parent_ == nullptr) return;
  entries_.erase(entries_.begin() + (parent_ - entries_.data()));
  parent_ = nullptr;
}

template <typename Tag>
void CodeHistograms<Tag>::split(NodeRange node, std::size_t n_left) {
  drop_used_parent();
  own_ = sibling_ = nullptr;
  Entry* const e = find(node);
  if (e == nullptr) return;
  if (n_left == 0 || n_left >= node.size()) {
    entries_.erase(entries_.begin() + (e - entries_.data()));
  } else {
    e->is_parent = true;
    e->split_at = node.begin + n_left;
  }
  own_ = nullptr;
}

template <typename Tag>
void CodeHistograms<Tag>::count(std::size_t feature, NodeRange range,
                                std::uint64_t* cells) noexcept {
  const std::size_t stride = cell_stride();
  const std::size_t n_codes = codes_->n_codes(feature);
  const CodeColumn codes = codes_->codes_of(feature);
  const RunCoding<Tag> coding = coding_;
  const std::size_t n_classes = n_classes_;
  const std::size_t samples_at = n_classes;
  const std::size_t key_at = n_classes + 1;
  // Four tallies taken in turn, so that samples of one code in a row do not
  // wait on each other's increments; summed after.
  constexpr std::size_t kTallies = 4;
  const std::size_t n_tally = n_codes * n_classes;
  const Tag* const keys = keys_;
  if (byte_weights_ == nullptr && weights_ == nullptr) {
    std::vector<std::uint32_t>& tally = scratch_.local().tally;
    tally.assign(kTallies * n_tally, 0);
    std::uint32_t* const t = tally.data();
    const auto at = [&](Tag tag) {
      return static_cast<std::size_t>(codes[coding.key(tag)]) * n_classes + coding.class_id(tag);
    };
    std::size_t i = range.begin;
    for (; i + kTallies <= range.end; i += kTallies) {
      ++t[at(keys[i])];
      ++t[n_tally + at(keys[i + 1])];
      ++t[2 * n_tally + at(keys[i + 2])];
      ++t[3 * n_tally + at(keys[i + 3])];
    }
    for (; i < range.end; ++i) ++t[at(keys[i])];
    for (std::size_t c = 0; c < n_codes; ++c) {
      std::uint64_t* const cell = cells + c * stride;
      std::uint64_t samples = 0;
      for (std::size_t k = 0; k < n_classes; ++k) {
        const std::size_t x = c * n_classes + k;
        const std::uint64_t n = std::uint64_t{t[x]} + t[n_tally + x] + t[2 * n_tally + x] +
                                t[3 * n_tally + x];
        cell[k] = n;
        samples += n;  // unit weights: a code's samples are its classes' counts
      }
      cell[samples_at] = samples;
      cell[key_at] = kUnknownKey;
    }
  } else {
    std::fill(cells, cells + n_codes * stride, std::uint64_t{0});
    for (std::size_t i = range.begin; i < range.end; ++i) {
      const Tag tag = keys[i];
      const std::uint32_t key = coding.key(tag);
      std::uint64_t* const cell = cells + codes[key] * stride;
      cell[coding.class_id(tag)] += weight_of(key);
      cell[samples_at] += 1;
    }
    for (std::size_t c = 0; c < n_codes; ++c) cells[c * stride + key_at] = kUnknownKey;
  }
}

template <typename Tag>
bool CodeHistograms<Tag>::varies(std::size_t feature, NodeRange node,
                                 const Tag* keys) const noexcept {
  if (node.size() < 2) return false;
  const CodeColumn codes = codes_->codes_of(feature);
  const std::uint8_t first = codes[coding_.key(keys[node.begin])];
  for (std::size_t i = node.begin + 1; i < node.end; ++i) {
    if (codes[coding_.key(keys[i])] != first) return true;
  }
  return false;
}

template <typename Tag>
template <typename Criterion, typename Count>
RankedCandidate CodeHistograms<Tag>::sweep(std::size_t feature, const CodeSweepInput<Count>& input,
                                           std::size_t& n_left) {
  static_assert(!std::is_same_v<Count, double>, "whole counts only: their sums are exact");
  Scratch& scratch = scratch_.local();
  const std::size_t stride = cell_stride();
  const std::size_t samples_at = n_classes_;
  const std::size_t key_at = n_classes_ + 1;
  const std::size_t n_codes = codes_->n_codes(feature);
  const CodeColumn codes = codes_->codes_of(feature);
  const RunCoding<Tag> coding = coding_;

  // The node's bins: its codes that hold samples, ascending, each as an
  // entry's cells (class weights, samples, least key).
  std::vector<std::uint64_t>& bins = scratch.bin_cells;
  std::vector<std::uint8_t>& bin_code = scratch.bin_code;
  bins.clear();
  bin_code.clear();
  if (own_ != nullptr || node_.size() >= dense_from_) {
    std::uint64_t* own;
    if (own_ != nullptr) {
      own = own_->cells.data() + offset_[feature];
    } else {
      // A large node of a search that keeps nothing: counted where only this thread looks.
      scratch.dense.resize(n_codes * stride);
      own = scratch.dense.data();
      count(feature, node_, own);
    }
    if (own_ != nullptr && parent_ != nullptr) {
      const std::uint64_t* const parent = parent_->cells.data() + offset_[feature];
      std::uint64_t* const other = sibling_->cells.data() + offset_[feature];
      std::uint64_t* const counted = counts_own_ ? own : other;
      std::uint64_t* const derived = counts_own_ ? other : own;
      if (!counts_at_once_) count(feature, counts_own_ ? node_ : sibling_->range, counted);
      for (std::size_t c = 0; c < n_codes; ++c) {
        for (std::size_t k = 0; k < key_at; ++k) {
          derived[c * stride + k] = parent[c * stride + k] - counted[c * stride + k];
        }
        derived[c * stride + key_at] = kUnknownKey;
      }
    } else if (own_ != nullptr && counts_own_ && !counts_at_once_) {
      count(feature, node_, own);
    }
    for (std::size_t c = 0; c < n_codes; ++c) {
      const std::uint64_t* const cell = own + c * stride;
      if (cell[samples_at] == 0) continue;
      bins.insert(bins.end(), cell, cell + stride);
      bin_code.push_back(static_cast<std::uint8_t>(c));
    }
  } else {
    // A small node: its samples sorted by code (positions ascend with keys).
    std::vector<std::uint64_t>& gathered = scratch.gathered;
    gathered.clear();
    for (std::size_t i = node_.begin; i < node_.end; ++i) {
      gathered.push_back((std::uint64_t{codes[coding.key(keys_[i])]} << 32) | (i - node_.begin));
    }
    std::sort(gathered.begin(), gathered.end());
    for (const std::uint64_t g : gathered) {
      const std::uint8_t code = static_cast<std::uint8_t>(g >> 32);
      const Tag tag = keys_[node_.begin + static_cast<std::uint32_t>(g)];
      const std::uint32_t key = coding.key(tag);
      if (bin_code.empty() || bin_code.back() != code) {
        bin_code.push_back(code);
        bins.resize(bins.size() + stride, 0);
        bins[bins.size() - 1] = key;  // the first of its code, the least
      }
      std::uint64_t* const cell = bins.data() + bins.size() - stride;
      cell[coding.class_id(tag)] += weight_of(key);
      cell[samples_at] += 1;
    }
  }

  const std::size_t n_bins = bin_code.size();
  const std::span<const std::uint32_t> class_ids = input.class_ids;
  const std::size_t n_list = class_ids.size();
  std::vector<std::uint64_t>& left_store = scratch.left;
  std::vector<std::uint64_t>& right_store = scratch.right;
  left_store.assign(n_list, 0);
  right_store.assign(n_list, 0);
  const std::span<Count> left(reinterpret_cast<Count*>(left_store.data()), n_list);
  const std::span<Count> right(reinterpret_cast<Count*>(right_store.data()), n_list);
  const Count total = input.total;
  const std::size_t n_samples = input.n_samples;
  const CandidateRule rule = input.rule;
  const bool checks_rule = rule.min_samples_leaf > 0 || rule.min_weight_leaf > 0.0;
  const auto admits = [&](std::size_t n_left_here, Count w_left) {
    return !checks_rule || rule.admits(n_left_here, n_samples - n_left_here,
                                       static_cast<double>(w_left),
                                       static_cast<double>(total - w_left));
  };

  using Cost = typename Criterion::Cost;
  constexpr bool kEntropy = std::is_same_v<Criterion, EntropyCriterion>;
  const double* const log2_table = kEntropy ? criterion_detail::whole_log2_table().log2 : nullptr;
  // The cost of the split whose left group holds `left` (weight w_left), as
  // the sweep computes it from its running sums.
  const auto cost_of = [&](Count w_left) -> Cost {
    for (std::size_t k = 0; k < n_list; ++k) right[k] = input.class_totals[k] - left[k];
    if constexpr (kEntropy) {
      std::vector<double>& left_terms = scratch.left_terms;
      std::vector<double>& right_terms = scratch.right_terms;
      left_terms.resize(n_list);
      right_terms.resize(n_list);
      std::size_t left_classes = 0;
      std::size_t right_classes = 0;
      for (std::size_t k = 0; k < n_list; ++k) {
        const std::uint64_t l = static_cast<std::uint64_t>(left[k]);
        const std::uint64_t r = static_cast<std::uint64_t>(right[k]);
        left_terms[k] = whole_weighted_log2(log2_table, l);
        right_terms[k] = whole_weighted_log2(log2_table, r);
        // Whole weights: a group holds weight of a class exactly when its
        // sum of that class is above 0.
        left_classes += l > 0 ? 1 : 0;
        right_classes += r > 0 ? 1 : 0;
      }
      const double left_weight = static_cast<double>(w_left);
      const double right_weight = static_cast<double>(total - w_left);
      const double n_total = static_cast<double>(total);
      double cost = 0.0;
      if (left_classes > 1 && left_weight > 0.0) {
        cost = cost + EntropyCriterion::group_term(
                          left_terms, left_weight,
                          whole_log2(log2_table, static_cast<std::uint64_t>(w_left)), n_total);
      }
      if (right_classes > 1 && right_weight > 0.0) {
        cost = cost + EntropyCriterion::group_term(
                          right_terms, right_weight,
                          whole_log2(log2_table, static_cast<std::uint64_t>(total - w_left)),
                          n_total);
      }
      return cost;
    } else {
      return Criterion::template cost<Count>(left, w_left, right, total - w_left, total);
    }
  };

  // Every bin's candidate: its cost (NaN where the rule admits none) and
  // how many samples it sends left. The first bin's, and the NaN bin's, send
  // nothing left.
  std::vector<double>& costs = scratch.costs;
  costs.assign(n_bins, std::numeric_limits<double>::quiet_NaN());
  const bool has_nan_bin = codes_->last_is_nan(feature) && n_bins > 0 &&
                           bin_code.back() == static_cast<std::uint8_t>(n_codes - 1);
  const bool nothing_left_admitted = admits(0, Count{0});
  std::fill(left.begin(), left.end(), Count{0});
  const Cost nothing_left_cost = nothing_left_admitted ? cost_of(Count{0}) : Cost{0};
  std::fill(left.begin(), left.end(), Count{0});
  std::vector<std::size_t>& positions = scratch.positions;  // samples before each bin
  positions.resize(n_bins);
  std::size_t position = 0;
  Count w_left = 0;
  Cost best = std::numeric_limits<Cost>::infinity();
  bool any = false;
  for (std::size_t b = 0; b < n_bins; ++b) {
    const std::uint64_t* const cell = bins.data() + b * stride;
    positions[b] = position;
    const bool sends_nothing = b == 0 || (has_nan_bin && b + 1 == n_bins);
    if (sends_nothing) {
      if (nothing_left_admitted) costs[b] = static_cast<double>(nothing_left_cost);
    } else if (admits(position, w_left)) {
      costs[b] = static_cast<double>(cost_of(w_left));
    }
    if (costs[b] == costs[b]) {
      const Cost c = static_cast<Cost>(costs[b]);
      if (!any || c < best) best = c;
      any = true;
    }
    for (std::size_t k = 0; k < n_list; ++k) {
      const std::uint64_t w = cell[class_ids[k]];
      left[k] = left[k] + static_cast<Count>(w);
      w_left = w_left + static_cast<Count>(w);
    }
    position += static_cast<std::size_t>(cell[samples_at]);
  }
  n_left = 0;
  if (!any || !(best < std::numeric_limits<Cost>::infinity())) {
    return RankedCandidate{std::numeric_limits<double>::infinity(),
                           std::numeric_limits<std::uint32_t>::max(), feature, 0.0f};
  }
  // The proposers of the bins of the best cost: derived bins' least keys are
  // looked up, the node's keys ascending, until each is found.
  std::vector<std::uint8_t>& needed = scratch.needed;
  needed.assign(n_codes, 0);
  std::size_t n_needed = 0;
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (costs[b] == static_cast<double>(best) && bins[b * stride + key_at] == kUnknownKey) {
      needed[bin_code[b]] = 1;
      ++n_needed;
    }
  }
  if (n_needed > 0) {
    std::vector<std::size_t>& bin_of_code = scratch.bin_of_code;
    bin_of_code.assign(n_codes, 0);
    for (std::size_t b = 0; b < n_bins; ++b) bin_of_code[bin_code[b]] = b;
    for (std::size_t i = node_.begin; i < node_.end && n_needed > 0; ++i) {
      const std::uint32_t key = coding.key(keys_[i]);
      const std::uint8_t code = codes[key];
      if (needed[code] != 0) {
        needed[code] = 0;
        --n_needed;
        bins[bin_of_code[code] * stride + key_at] = key;
      }
    }
  }
  std::uint64_t best_key = kUnknownKey;
  std::size_t best_bin = 0;
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (costs[b] == static_cast<double>(best) && bins[b * stride + key_at] < best_key) {
      best_key = bins[b * stride + key_at];
      best_bin = b;
    }
  }
  const bool sends_nothing = best_bin == 0 || (has_nan_bin && best_bin + 1 == n_bins);
  n_left = sends_nothing ? 0 : positions[best_bin];
  return RankedCandidate{static_cast<double>(best), static_cast<std::uint32_t>(best_key), feature,
                         0.0f};
}

template class CodeHistograms<std::uint32_t>;
template class CodeHistograms<std::uint64_t>;
#define KAVRO_CODE_SWEEP(Criterion, Count, Tag)                                  \
  template RankedCandidate CodeHistograms<Tag>::sweep<Criterion, Count>(         \
      std::size_t, const CodeSweepInput<Count>&, std::size_t&);
KAVRO_CODE_SWEEP(GiniCriterion, std::uint64_t, std::uint32_t)
KAVRO_CODE_SWEEP(GiniCriterion, std::uint64_t, std::uint64_t)
KAVRO_CODE_SWEEP(GiniCriterion, std::int64_t, std::uint32_t)
KAVRO_CODE_SWEEP(GiniCriterion, std::int64_t, std::uint64_t)
KAVRO_CODE_SWEEP(EntropyCriterion, std::uint64_t, std::uint32_t)
KAVRO_CODE_SWEEP(EntropyCriterion, std::uint64_t, std::uint64_t)
KAVRO_CODE_SWEEP(EntropyCriterion, std::int64_t, std::uint32_t)
KAVRO_CODE_SWEEP(EntropyCriterion, std::int64_t, std::uint64_t)
#undef KAVRO_CODE_SWEEP

}  // namespace kavro
