#include "tree/decision_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/tuning.h"
#include "learner/growth.h"
#include "model/packed_walk.h"
#include "learner/training_set.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {
using tuning::kStepsPerRow;

using Labels = std::vector<std::int32_t>;

// What a call's memory is for, in the words of a failure to get it ("Unable to
// allocate 38.1 MiB for a fit of 500000 rows and 20 features"). Made in a
// fixed array: it is written when memory has just run out.
using Purpose = std::array<char, 96>;

const char* plural(std::size_t n) noexcept { return n == 1 ? "" : "s"; }

std::size_t row_count(const RowMatrix& x) noexcept { return x.n_rows(); }
std::size_t row_count(const std::vector<std::vector<float>>& x) noexcept { return x.size(); }

std::pair<std::size_t, std::size_t> row_widths(const RowMatrix& x) noexcept {
  return {x.n_columns(), x.n_columns()};
}
std::pair<std::size_t, std::size_t> row_widths(const std::vector<std::vector<float>>& x) noexcept {
  if (x.empty()) return {0, 0};
  std::size_t narrowest = x.front().size();
  std::size_t widest = narrowest;
  for (const std::vector<float>& row : x) {
    narrowest = std::min(narrowest, row.size());
    widest = std::max(widest, row.size());
  }
  return {narrowest, widest};
}

Purpose fit_purpose(std::size_t n_rows, std::pair<std::size_t, std::size_t> widths) noexcept {
  Purpose text{};
  const auto [narrowest, widest] = widths;
  if (narrowest == widest) {
    std::snprintf(text.data(), text.size(), "for a fit of %zu row%s and %zu feature%s", n_rows,
                  plural(n_rows), widest, plural(widest));
  } else {
    std::snprintf(text.data(), text.size(), "for a fit of %zu rows of %zu to %zu features",
                  n_rows, narrowest, widest);
  }
  return text;
}

Purpose predict_purpose(std::size_t n_rows) noexcept {
  Purpose text{};
  std::snprintf(text.data(), text.size(), "for a predict of %zu row%s", n_rows, plural(n_rows));
  return text;
}

// Fits and loads that completed on this thread, of any model: a predict's
// check hook replaced a tree when this changed during the walk. (A count of
// this thread's own replacements, so that other threads' fits of the same
// model neither stop a walk nor are waited for.)
thread_local std::uint64_t replacements_on_this_thread = 0;

// Walks every row on the calling thread, with a check point after each one.
// False when a check's hook replaced the model's tree: the labels are stale.
template <typename RowOf>
bool label_serially(const NodeArray& tree, std::size_t n_rows, RowOf row_of, Labels& labels,
                    const DecisionTree& model, const HeldTree* held) {
  std::uint64_t replacements = replacements_on_this_thread;
  for (std::size_t row = 0; row < n_rows; ++row) {
    labels[row] = walk(tree, row_of(row), row);
    interruption_point(kStepsPerRow);
    if (replacements_on_this_thread != replacements) {
      if (model.held().get() != held) return false;
      replacements = replacements_on_this_thread;  // the hook replaced another model's tree
    }
  }
  return true;
}

}  // namespace

DecisionTree::DecisionTree(std::uint64_t max_depth)
    : held_(std::make_shared<const HeldTree>(HeldTree{NodeArray(1), max_depth})) {}

DecisionTree::DecisionTree(std::uint64_t max_depth, NodeArray nodes)
    : held_(std::make_shared<const HeldTree>(HeldTree{std::move(nodes), max_depth})) {}

template <typename Rows>
void DecisionTree::fit_pairs(Rows x, std::vector<std::int32_t> y) {
  const std::uint64_t depth_limit = max_depth();
  const std::size_t n_rows = row_count(x);
  const std::pair<std::size_t, std::size_t> widths = row_widths(x);
  with_memory_purpose(
      [&] {
        TrainingSet data(std::move(x), y);
        y = {};
        commit(grow_nodes(std::move(data), depth_limit), depth_limit);
      },
      [&] { return fit_purpose(n_rows, widths); });
}

void DecisionTree::fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
                       const InterruptCheck& check) {
  const InterruptScope scope(check);
  fit_pairs(std::move(x), std::move(y));
}

void DecisionTree::fit_matrix(RowMatrix x, std::vector<std::int32_t> y,
                              const InterruptCheck& check) {
  const InterruptScope scope(check);
  fit_pairs(std::move(x), std::move(y));
}

void DecisionTree::commit(NodeArray grown, std::uint64_t depth_limit) {
  replace(std::make_shared<const HeldTree>(HeldTree{std::move(grown), depth_limit}));
}

void DecisionTree::load(DecisionTree&& saved) noexcept { replace(saved.held()); }

void DecisionTree::replace(std::shared_ptr<const HeldTree> tree) noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.swap(tree);
  }
  ++replacements_on_this_thread;
  // `tree` now holds the previous tree: freed here, outside the lock, unless a
  // predict still walks it.
}

template <typename RowOf>
std::vector<std::int32_t> DecisionTree::label_rows(std::size_t n_rows, RowOf row_of) const {
  Labels labels(n_rows);
  for (;;) {
    // Held here, the tree outlives any replacement, by a check's hook or by
    // another thread, while the rows are walked; a replacement by the hook
    // (a fit or a load on this thread) means walking them all again.
    const std::uint64_t replacements = replacements_on_this_thread;
    const std::shared_ptr<const HeldTree> held = this->held();
    const NodeArray& tree = held->nodes;
    if (n_rows * kStepsPerRow < WorkerPool::kParallelGrain) {
      if (!label_serially(tree, n_rows, row_of, labels, *this, held.get())) continue;
    } else {
      std::optional<PackedTree> packed;
      if (packed_copy_pays(n_rows, tree.size())) {
        try {
          packed = PackedTree::of(tree);
        } catch (const std::bad_alloc&) {
          // Only a faster way: without the copy, walk() labels every row.
        }
      }
      // On the pool (there are enough rows for it), a check point after every
      // block the calling thread walks and one for the whole batch.
      walk_rows(packed ? &*packed : nullptr, n_rows, row_of, /*follow=*/false, labels.data(),
                [&](std::size_t row) { return walk(tree, row_of(row), row); });
    }
    if (replacements_on_this_thread == replacements || this->held() == held) return labels;
  }
}

std::vector<std::int32_t> DecisionTree::predict(std::vector<std::vector<float>> x,
                                                const InterruptCheck& check) const {
  const InterruptScope scope(check);
  return with_memory_purpose(
      [&] {
        return label_rows(x.size(),
                          [&](std::size_t row) { return std::span<const float>(x[row]); });
      },
      [&] { return predict_purpose(x.size()); });
}

std::vector<std::int32_t> DecisionTree::predict_matrix(const RowMatrix& x,
                                                       const InterruptCheck& check) const {
  const InterruptScope scope(check);
  return with_memory_purpose(
      [&] { return label_rows(x.n_rows(), [&](std::size_t row) { return x.row(row); }); },
      [&] { return predict_purpose(x.n_rows()); });
}

}  // namespace kavro
