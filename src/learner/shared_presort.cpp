#include "learner/shared_presort.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/tuning.h"
#include "learner/split_sweep.h"

namespace kavro {

namespace {

constexpr int kDigitBits = tuning::kRadixDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (32 + kDigitBits - 1) / kDigitBits;
constexpr std::uint32_t kNanImage = std::numeric_limits<std::uint32_t>::max();

// Features sorted at once, each with working room of two words per row: the
// room is what the presort holds besides its order, and a few sorts at a time
// already take a small share of a forest's fit.
constexpr std::size_t kMaxSortsAtOnce = 4;

inline std::size_t digit_of(std::uint32_t image, int digit) noexcept {
  return (image >> (digit * kDigitBits)) & (kBuckets - 1);
}

// What one sort needs besides its output, allocated by the calling thread so
// that a sort on a worker allocates nothing.
struct SortRoom {
  explicit SortRoom(std::size_t n) : images(n), spare(n) {}
  LargeVector<std::uint32_t> images;  // per row, the ordered image of its value
  LargeVector<std::uint32_t> spare;   // the second buffer of the passes
  std::array<std::array<std::uint32_t, kBuckets>, kDigits> counts{};
};

// Sorts the rows by (image of the feature's value, row) into `out`, flags the
// starts of runs, and returns the number of NaNs. Least significant digit
// first, every pass stable, the first reading the rows in order.
std::size_t sort_feature(const RowMatrix& rows, std::size_t feature, std::uint32_t* out, SortRoom& room) {
  const std::size_t n = rows.n_rows();
  std::uint32_t* const images = room.images.data();
  for (auto& h : room.counts) h.fill(0);
  std::size_t n_nan = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t image = ordered_bits(rows.row(r)[feature]);
    images[r] = image;
    n_nan += image == kNanImage ? 1 : 0;
    for (int d = 0; d < kDigits; ++d) ++room.counts[d][digit_of(image, d)];
  }
  if (n < tuning::kRadixSortFrom) {
    for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<std::uint32_t>(r);
    std::sort(out, out + n, [&](std::uint32_t a, std::uint32_t b) {
      return images[a] != images[b] ? images[a] < images[b] : a < b;
    });
  } else {
    // A digit that every value shares moves nothing.
    std::array<bool, kDigits> moves{};
    int n_passes = 0;
    for (int d = 0; d < kDigits; ++d) {
      moves[d] = std::find(room.counts[d].begin(), room.counts[d].end(), n) == room.counts[d].end();
      n_passes += moves[d] ? 1 : 0;
    }
    // The passes alternate between the buffers so that the last writes `out`.
    std::uint32_t* const buffers[2] = {out, room.spare.data()};
    int next = n_passes % 2 == 1 ? 0 : 1;
    const std::uint32_t* current = nullptr;  // null: the rows in order
    for (int d = 0; d < kDigits; ++d) {
      if (!moves[d]) continue;
      std::array<std::uint32_t, kBuckets>& at = room.counts[d];
      std::uint32_t offset = 0;
      for (std::uint32_t& bucket : at) offset += std::exchange(bucket, offset);
      std::uint32_t* const target = buffers[next];
      next = 1 - next;
      if (current == nullptr) {
        for (std::size_t r = 0; r < n; ++r) target[at[digit_of(images[r], d)]++] = static_cast<std::uint32_t>(r);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t r = current[i];
          target[at[digit_of(images[r], d)]++] = r;
        }
      }
      current = target;
    }
    if (current == nullptr) {
      for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<std::uint32_t>(r);
    }
  }
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t image = images[out[i]];
    if (i == 0 || image != previous) out[i] |= SharedPresort::kStartsRun;
    previous = image;
  }
  return n_nan;
}

}  // namespace

SharedPresort::SharedPresort(const RowMatrix& rows, WorkerPool& pool, std::size_t n_readers)
    : n_rows_(rows.n_rows()),
      n_features_(rows.n_columns()),
      entries_(n_rows_ * n_features_),
      nan_begin_(n_features_, 0),
      readers_left_(std::make_unique<std::atomic<std::size_t>[]>(n_features_)) {
  for (std::size_t f = 0; f < n_features_; ++f) readers_left_[f].store(n_readers, std::memory_order_relaxed);
  const std::size_t n_rooms = std::min({static_cast<std::size_t>(pool.num_threads()), kMaxSortsAtOnce, n_features_});
  std::vector<SortRoom> rooms;
  rooms.reserve(n_rooms);
  for (std::size_t k = 0; k < n_rooms; ++k) rooms.emplace_back(n_rows_);
  // Room k sorts features k, k + n_rooms, ...: which thread runs it changes
  // nothing but the speed.
  pool.for_each_index(
      n_rooms,
      [&](std::size_t k) {
        for (std::size_t feature = k; feature < n_features_; feature += n_rooms) {
          const std::size_t n_nan = sort_feature(rows, feature, entries_.data() + feature * n_rows_, rooms[k]);
          nan_begin_[feature] = n_rows_ - n_nan;
        }
      },
      n_rows_ * n_features_ / n_rooms);
}

void SharedPresort::done_reading(std::size_t feature) noexcept {
  // acq_rel: the reader that takes the count to zero sees every other
  // reader's reads finished before it gives the pages back.
  if (readers_left_[feature].fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release_elements(entries_, feature * n_rows_, (feature + 1) * n_rows_);
  }
}

}  // namespace kavro
