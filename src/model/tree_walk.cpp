#include "model/tree_walk.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>

#include "common/errors.h"
#include "common/interruption.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

using tuning::kStepsPerRow;
constexpr std::size_t kRowsPerBlock = tuning::kPredictBlockRows;
constexpr std::size_t kLanes = tuning::kPackedWalkLanes;
constexpr std::uint32_t kNone = LinkIndex::kNone;

// The plain walk of one row through the columns: the reference for the
// packed walk, and what finishes a row the packed walk stopped at (which
// throws that row's error).
std::int64_t walk_columns(const TreeArrays& tree, std::span<const float> row, bool follow,
                          std::size_t row_index) {
  const std::int64_t* const left = tree.children_left.data();
  const std::int64_t* const right = tree.children_right.data();
  std::int64_t at = 0;
  for (;;) {
    const std::int64_t l = left[at];
    const std::int64_t r = right[at];
    if (l < 0 && r < 0) return at;
    const std::uint64_t feature = static_cast<std::uint64_t>(tree.feature[at]);
    if (feature >= row.size()) throw RowTooShortError(row_index, feature, row.size());
    if (goes_left(row[feature], tree.threshold[at])) {
      if (l >= 0) {
        at = l;
      } else if (follow && r >= 0) {
        at = r;
      } else {
        throw MissingChildError(MissingChildError::Side::left);
      }
    } else {
      if (r < 0) throw MissingChildError(MissingChildError::Side::right);
      at = r;
    }
  }
}

// Walks rows begin, begin + 1, ... side by side through `links`, writing each
// row's leaf, and returns the first row it could not finish (a row too short,
// a missing child), or `end`. Rows after the returned one may be done too.
template <typename RowOf>
std::size_t walk_packed(std::span<const LinkIndex::Link> links, std::size_t begin, std::size_t end,
                        const RowOf& row_of, bool follow, std::int64_t* leaves) noexcept {
  const LinkIndex::Link* const nodes = links.data();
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
    std::size_t failed = n;
    std::size_t n_walking = n;
    while (n_walking > 0) {
      std::size_t kept = 0;
      for (std::size_t k = 0; k < n_walking; ++k) {
        const std::size_t i = lanes[k];
        const LinkIndex::Link& node = nodes[at[i]];
        if (node.feature == kNone) {
          leaves[first + i] = at[i];
          continue;
        }
        if (node.feature >= length[i]) {
          failed = std::min(failed, i);
          continue;
        }
        const bool left = goes_left(values[i][node.feature], node.threshold);
        std::uint32_t next = node.child[left ? 0 : 1];
        if (next == kNone) {
          // Rare: only a split that sent nothing left lacks a child.
          next = follow && left ? node.child[1] : kNone;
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

// Every row's leaf into `leaves`, in blocks on the pool. A failing row stops
// its block; rows after the first failure found so far are skipped, every
// row before it walked, so the error rethrown is the first failing row's
// whichever thread found what first. The calling thread makes a check point
// after every block it walks.
template <typename RowOf>
void apply_rows(const TreeArrays& tree, const LinkIndex* index, std::size_t n_rows,
                const RowOf& row_of, bool follow, std::int64_t* leaves) {
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<std::exception_ptr> failure_of_block(n_blocks);
  std::atomic<std::size_t> first_failed_row{kNoRow};
  const auto walk_block = [&](std::size_t block) {
    const std::size_t begin = block * kRowsPerBlock;
    const std::size_t end = std::min(n_rows, begin + kRowsPerBlock);
    for (std::size_t row = begin; row < end; ++row) {
      if (row > first_failed_row.load(std::memory_order_relaxed)) return;
      if (index != nullptr) {
        row = walk_packed(index->links(), row, end, row_of, follow, leaves);
        if (row == end) break;
      }
      try {
        leaves[row] = walk_columns(tree, row_of(row), follow, row);
      } catch (...) {
        failure_of_block[block] = std::current_exception();
        std::size_t seen = first_failed_row.load(std::memory_order_relaxed);
        while (row < seen && !first_failed_row.compare_exchange_weak(seen, row)) {
        }
        return;
      }
    }
    interruption_point((end - begin) * kStepsPerRow);
  };
  if (n_rows * kStepsPerRow < WorkerPool::kParallelGrain) {
    for (std::size_t block = 0; block < n_blocks; ++block) walk_block(block);
  } else {
    WorkerPool::shared().for_each_index(n_blocks, walk_block, 0);
    // The calling thread counted only the blocks it walked itself, maybe none:
    // a check point for the whole batch, so that every pooled walk has one.
    interruption_point(n_rows * kStepsPerRow);
  }
  const std::size_t failed = first_failed_row.load();
  if (failed != kNoRow) std::rethrow_exception(failure_of_block[failed / kRowsPerBlock]);
}

}  // namespace

std::optional<LinkIndex> LinkIndex::of(const TreeArrays& tree) {
  const std::size_t n = tree.node_count();
  if (n >= kNone) return std::nullopt;
  LinkIndex index;
  index.links_.resize(n);
  // Made on the pool: a large tree's copy would cost its first walk a good
  // part of its time.
  constexpr std::size_t kNodesPerUnit = std::size_t{1} << 15;
  std::atomic<bool> fits{true};
  for_each_unit((n + kNodesPerUnit - 1) / kNodesPerUnit, n, [&](std::size_t unit) {
    const std::size_t end = std::min(n, (unit + 1) * kNodesPerUnit);
    for (std::size_t i = unit * kNodesPerUnit; i < end; ++i) {
      Link& link = index.links_[i];
      link.threshold = tree.threshold[i];
      const std::int64_t l = tree.children_left[i];
      const std::int64_t r = tree.children_right[i];
      if (l < 0 && r < 0) {
        link.feature = kNone;
        link.child[0] = link.child[1] = kNone;
        continue;
      }
      const std::int64_t feature = tree.feature[i];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= kNone) {
        fits.store(false, std::memory_order_relaxed);
        return;
      }
      link.feature = static_cast<std::uint32_t>(feature);
      link.child[0] = l < 0 ? kNone : static_cast<std::uint32_t>(l);
      link.child[1] = r < 0 ? kNone : static_cast<std::uint32_t>(r);
    }
  });
  if (!fits.load()) return std::nullopt;
  return index;
}

LargeVector<std::int64_t> apply(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                const LinkIndex* index) {
  LargeVector<std::int64_t> leaves(rows.n_rows());
  apply_rows(tree, index, rows.n_rows(), [&](std::size_t i) { return rows.row(i); }, follow,
             leaves.data());
  return leaves;
}

LargeVector<std::int64_t> apply(const TreeArrays& tree, std::span<const std::vector<float>> rows,
                                bool follow, const LinkIndex* index) {
  LargeVector<std::int64_t> leaves(rows.size());
  apply_rows(tree, index, rows.size(),
             [&](std::size_t i) { return std::span<const float>(rows[i]); }, follow, leaves.data());
  return leaves;
}

DecisionPath decision_path(const TreeArrays& tree, std::span<const std::int64_t> leaves) {
  const std::size_t n_nodes = tree.node_count();
  // Parents come before their children in pre-order: one pass from the root
  // gives every node its parent and the length of its path.
  LargeVector<std::int64_t> parent(n_nodes);
  LargeVector<std::uint64_t> length(n_nodes);
  if (n_nodes > 0) {
    parent[0] = -1;
    length[0] = 1;
  }
  for (std::size_t k = 0; k < n_nodes; ++k) {
    for (const std::int64_t child : {tree.children_left[k], tree.children_right[k]}) {
      if (child < 0) continue;
      parent[static_cast<std::size_t>(child)] = static_cast<std::int64_t>(k);
      length[static_cast<std::size_t>(child)] = length[k] + 1;
    }
  }
  interruption_point(n_nodes);

  const std::size_t n_rows = leaves.size();
  DecisionPath path;
  path.indptr.resize(n_rows + 1);
  path.indptr[0] = 0;
  double total_bytes = 0.0;  // guards the sum: paths of a deep tree add up fast
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint64_t n = length[static_cast<std::size_t>(leaves[r])];
    total += n;
    total_bytes += static_cast<double>(n) * sizeof(std::int64_t);
    path.indptr[r + 1] = static_cast<std::int64_t>(total);
  }
  interruption_point(n_rows);
  if (total_bytes >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    throw OutOfMemoryError(total_bytes);
  }
  path.indices.resize(static_cast<std::size_t>(total));

  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  for_each_unit(n_blocks, static_cast<std::size_t>(total) + n_rows, [&](std::size_t block) {
    const std::size_t end = std::min(n_rows, (block + 1) * kRowsPerBlock);
    for (std::size_t r = block * kRowsPerBlock; r < end; ++r) {
      std::int64_t at = path.indptr[r + 1];
      for (std::int64_t node = leaves[r]; node >= 0; node = parent[static_cast<std::size_t>(node)]) {
        path.indices[static_cast<std::size_t>(--at)] = node;
      }
    }
  });
  return path;
}

}  // namespace kavro
