#pragma once

// Walking many rows at once: the one lane loop of the class's predict, the
// core's apply and decision_path, and the gather of each row's leaf row.
//
// A large tree's nodes (56 bytes each, or its columns, four of which a level
// reads) are spread over tens of megabytes: nearly every level waits for
// memory, one row after the other. Here the tree is copied into nodes of 16
// bytes (four to a cache line, and a left child is the next node, so often in
// the same line), and a group of rows is walked level by level side by side:
// the rows' loads are independent, so their waits for memory overlap instead
// of adding up.
//
// Every row it answers gets the plain walk's answer, the same comparisons
// taken on the same nodes. A row the plain walk would fail on (a missing
// child, a row too short) is not answered here: the caller hands it to its
// plain walk, which throws the error with its message.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/interruption.h"
#include "common/large_buffer.h"
#include "common/tuning.h"
#include "common/worker_pool.h"
#include "model/node.h"

namespace kavro {

struct TreeArrays;

class PackedTree {
 public:
  // What a leaf answers for a row: its label, or its own index.
  enum class LeafAnswer { label, index };

  // The copy of a class model's `nodes` (a tree in pre-order with indices in
  // range, as the model holds it); nullopt when a node index or a feature
  // index does not fit in 32 bits, where only the plain walk serves.
  static std::optional<PackedTree> of(std::span<const Node> nodes,
                                      LeafAnswer answer = LeafAnswer::label);
  // The copy of a tree in columns, its leaves answering their index (made on
  // the pool); nullopt as above.
  static std::optional<PackedTree> of(const TreeArrays& tree);

  // Answers rows begin, begin + 1, ... into out[row] (row_of(row) gives the
  // row's values) and returns the first row it could not answer, or `end`
  // when all were. Rows after the returned one may have been answered too.
  // With `follow`, a row that must go left at a node without a left child
  // goes right; without it the row is left to the plain walk. `Out` is
  // int32 (a label, or an index below 2^31) or int64 (an index).
  template <typename Out, typename RowOf>
  std::size_t label(std::size_t begin, std::size_t end, const RowOf& row_of, Out* out,
                    bool follow = false) const noexcept {
    return follow ? walk_lanes<true>(begin, end, row_of, out) : walk_lanes<false>(begin, end, row_of, out);
  }

  std::size_t memory_bytes() const noexcept { return nodes_.capacity() * sizeof(PackedNode); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no child; as a feature: a leaf

  struct PackedNode {
    float split_value;
    std::uint32_t feature;   // kNone: a leaf, its answer in child[0]
    std::uint32_t child[2];  // left, right: an index, or kNone
  };

  // Rows walked side by side (tuning.h).
  static constexpr std::size_t kLanes = tuning::kPackedWalkLanes;

  // label()'s loop, `follow` made a constant: the loop that does not follow
  // is the class's predict's, which keeps no more state per lane than it needs.
  template <bool kFollow, typename Out, typename RowOf>
  std::size_t walk_lanes(std::size_t begin, std::size_t end, const RowOf& row_of, Out* out) const noexcept;

  LargeVector<PackedNode> nodes_;
};

template <bool kFollow, typename Out, typename RowOf>
std::size_t PackedTree::walk_lanes(std::size_t begin, std::size_t end, const RowOf& row_of,
                                   Out* out) const noexcept {
  static_assert(std::is_same_v<Out, std::int32_t> || std::is_same_v<Out, std::int64_t>);
  const PackedNode* const nodes = nodes_.data();
  for (std::size_t first = begin; first < end; first += kLanes) {
    const std::size_t n = std::min(kLanes, end - first);
    const float* values[kLanes];
    std::size_t length[kLanes];
    std::uint32_t at[kLanes];
    std::size_t lanes[kLanes];  // the lanes still walking, in row order
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const float> row = row_of(first + i);
      values[i] = row.data();
      length[i] = row.size();
      at[i] = 0;
      lanes[i] = i;
    }
    std::size_t failed = n;  // the first lane that the plain walk must finish
    std::size_t n_walking = n;
    while (n_walking > 0) {
      std::size_t kept = 0;
      for (std::size_t k = 0; k < n_walking; ++k) {
        const std::size_t i = lanes[k];
        const PackedNode& node = nodes[at[i]];
        if (node.feature == kNone) {
          if constexpr (std::is_same_v<Out, std::int32_t>) {
            out[first + i] = std::bit_cast<std::int32_t>(node.child[0]);
          } else {
            out[first + i] = static_cast<std::int64_t>(node.child[0]);
          }
          continue;
        }
        if (node.feature >= length[i]) {
          failed = std::min(failed, i);
          continue;
        }
        // An index, not a branch: which way a row goes is as good as random.
        const bool left = goes_left(values[i][node.feature], node.split_value);
        std::uint32_t next = node.child[left ? 0 : 1];
        if (next == kNone) {
          // Rare: only a split that sent nothing left lacks a child.
          if constexpr (kFollow) next = left ? node.child[1] : kNone;
          if (next == kNone) {
            failed = std::min(failed, i);
            continue;
          }
        }
        at[i] = next;
        lanes[kept++] = i;
      }
      n_walking = kept;
    }
    if (failed < n) return first + failed;
  }
  return end;
}

// Answers every row into out[row]: in blocks on the pool once the rows are
// worth it, else in order on the calling thread. With `packed`, rows are
// walked side by side in it, and a row it cannot answer goes to
// `finish(row)`, the plain walk, which answers it or throws its error. After
// a block's rows are all answered, `then(begin, end, answers)` runs on its
// thread, answers[i] being row begin + i's. With `out` null, the answers of a
// block are kept only for `then`, in a block of the thread's stack: a caller
// that uses them at once writes no array of them.
//
// Every row writes only its own slot, so the result never depends on the
// number of threads. A failing row stops its block, and rows after the first
// failure found so far are skipped, but every row before it is walked: so the
// error rethrown is that of the first failing row in row order, whichever
// thread found what first. The calling thread makes a check point after every
// block it walks (workers make none: a walk uses no per-thread scratch beyond
// its stack, and a check's exception leaves the body like any other and stops
// the loop), and a pooled walk one more for the whole batch, however few
// blocks the calling thread got to walk.
template <typename Out, typename RowOf, typename Finish, typename Then>
void walk_rows(const PackedTree* packed, std::size_t n_rows, const RowOf& row_of, bool follow,
               Out* out, const Finish& finish, const Then& then) {
  constexpr std::size_t kRowsPerBlock = tuning::kPredictBlockRows;
  constexpr std::size_t kStepsPerRow = tuning::kStepsPerRow;
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<std::exception_ptr> failure_of_block(n_blocks);
  std::atomic<std::size_t> first_failed_row{kNoRow};
  const auto walk_block = [&](std::size_t block) {
    const std::size_t begin = block * kRowsPerBlock;
    const std::size_t end = std::min(n_rows, begin + kRowsPerBlock);
    Out scratch[kRowsPerBlock];  // unwritten unless `out` is null
    Out* const answers = out != nullptr ? out + begin : scratch;
    const auto row_in_block = [&](std::size_t i) { return row_of(begin + i); };
    const std::size_t n = end - begin;
    for (std::size_t i = 0; i < n; ++i) {
      if (begin + i > first_failed_row.load(std::memory_order_relaxed)) return;
      if (packed != nullptr) {
        i = packed->label(i, n, row_in_block, answers, follow);
        if (i == n) break;
      }
      try {
        answers[i] = finish(begin + i);
      } catch (...) {
        failure_of_block[block] = std::current_exception();
        const std::size_t row = begin + i;
        std::size_t seen = first_failed_row.load(std::memory_order_relaxed);
        while (row < seen && !first_failed_row.compare_exchange_weak(seen, row)) {
        }
        return;
      }
    }
    then(begin, end, static_cast<const Out*>(answers));
    interruption_point(n * kStepsPerRow);
  };
  if (n_rows * kStepsPerRow < WorkerPool::kParallelGrain) {
    for (std::size_t block = 0; block < n_blocks; ++block) walk_block(block);
  } else {
    WorkerPool::shared().for_each_index(n_blocks, walk_block, 0);
    interruption_point(n_rows * kStepsPerRow);
  }
  const std::size_t failed = first_failed_row.load();
  if (failed != kNoRow) std::rethrow_exception(failure_of_block[failed / kRowsPerBlock]);
}

template <typename Out, typename RowOf, typename Finish>
void walk_rows(const PackedTree* packed, std::size_t n_rows, const RowOf& row_of, bool follow,
               Out* out, const Finish& finish) {
  walk_rows(packed, n_rows, row_of, follow, out, finish,
            [](std::size_t, std::size_t, const Out*) {});
}

// Whether copying a tree of `n_nodes` nodes into a PackedTree pays for
// walking `n_rows` rows (tuning.h).
inline bool packed_copy_pays(std::size_t n_rows, std::size_t n_nodes) noexcept {
  return n_rows >= n_nodes / tuning::kNodesPerRowForPackedCopy;
}

}  // namespace kavro
