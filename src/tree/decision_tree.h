#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/interruption.h"
#include "model/node.h"
#include "common/row_matrix.h"

namespace kavro {

// A tree and the depth limit it was grown (or saved) under: what a model
// holds, replaced as one.
struct HeldTree {
  NodeArray nodes;
  std::uint64_t max_depth;  // levels of nodes, the root being level 1; 0: no limit
};

// The model: the current tree and the depth limit it is grown under.
//
// The tree is one array of nodes in pre-order (node.h), never changed once
// made: a fit makes a new array and then swaps it in, together with its depth
// limit. It is shared, so that a predict keeps walking the array it started
// with even if another thread, or a check hook (interruption.h), retrains or
// replaces the model meanwhile; copies of a model share it too.
//
// Any number of threads may fit, predict, load and copy one model at once:
// each call works on the tree it took, and a fit or load replaces the whole
// held tree when it completes; the model then holds the tree of whichever
// completed last.
class DecisionTree {
 public:
  // An untrained model: its tree is the default node alone.
  explicit DecisionTree(std::uint64_t max_depth);
  // A model holding `nodes`: a non-empty tree in pre-order whose child indices
  // are those growth gives (a left child is the next node, indices in range).
  // For the saved state's decoder and for tests that build trees by hand.
  DecisionTree(std::uint64_t max_depth, NodeArray nodes);

  // A model holding the tree `other` holds now.
  DecisionTree(const DecisionTree& other) : held_(other.held()) {}
  DecisionTree& operator=(const DecisionTree&) = delete;

  // The tree and depth limit held now, as one: they stay valid, and belong
  // together, whatever replaces them in the model afterwards.
  std::shared_ptr<const HeldTree> held() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Only load() and fit's completion change it: a loaded model brings its own.
  std::uint64_t max_depth() const { return held()->max_depth; }

  // Every node, in pre-order: nodes()[0] is the root.
  // (Valid until the tree is replaced: for callers that replace it themselves
  // only; others take held().)
  std::span<const Node> nodes() const { return held()->nodes; }
  const Node& root_node() const { return held()->nodes.front(); }

  // Pairs rows and labels by position (the longer sequence's extra items are
  // ignored) and grows a new tree. The previous tree is replaced only once the
  // new one is complete: on any exception the model is unchanged. Throws
  // InvalidTrainingDataError for data no tree can be grown from, and whatever
  // `check`'s hook throws to stop the fit.
  void fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
           const InterruptCheck& check = {});
  // The same from rows of one length, which grow the same tree; the matrix is
  // freed as it is read. (A template only so that a braced list of rows, `{}`
  // included, still means the vector overload: a list cannot deduce `Matrix`.)
  template <std::same_as<RowMatrix> Matrix>
  void fit(Matrix x, std::vector<std::int32_t> y, const InterruptCheck& check = {}) {
    fit_matrix(std::move(x), std::move(y), check);
  }

  // One label per row, in row order, all from one tree: the one held when
  // predict starts (another thread may replace it meanwhile). Throws
  // MissingChildError or RowTooShortError (naming the row) for the first row in
  // row order whose walk cannot reach a leaf; no labels then; and whatever
  // `check`'s hook throws. Should the hook retrain or replace this model,
  // every row is labelled again: the labels all come from the tree the model
  // holds after the hook. Large batches are walked in blocks of rows on the
  // worker pool.
  std::vector<std::int32_t> predict(std::vector<std::vector<float>> x,
                                    const InterruptCheck& check = {}) const;
  template <std::same_as<RowMatrix> Matrix>
  std::vector<std::int32_t> predict(const Matrix& x, const InterruptCheck& check = {}) const {
    return predict_matrix(x, check);
  }

  // Takes over the tree and the depth limit of `saved` (a decoded model), as
  // one change: a fit or predict of this model that a check's hook interrupted
  // to load it sees a replaced tree, as after a fit (see fit and predict).
  void load(DecisionTree&& saved) noexcept;

 private:
  void fit_matrix(RowMatrix x, std::vector<std::int32_t> y, const InterruptCheck& check);
  std::vector<std::int32_t> predict_matrix(const RowMatrix& x, const InterruptCheck& check) const;
  // Grows the tree of the pairs of `x` and `y` under the depth limit held at
  // the start, and makes it the model's tree.
  template <typename Rows>
  void fit_pairs(Rows x, std::vector<std::int32_t> y);
  // Makes `grown`, grown under `depth_limit`, the model's tree. The limit goes
  // with it: a hook may have loaded a model with another limit meanwhile, and
  // the fit that completes last sets both.
  void commit(NodeArray grown, std::uint64_t depth_limit);
  // Labels rows 0 to n_rows - 1; row_of(i) is row i's values. Walks them all
  // again whenever a check's hook replaced this model's tree meanwhile (other
  // threads' replacements do not count: the labels come from one tree).
  template <typename RowOf>
  std::vector<std::int32_t> label_rows(std::size_t n_rows, RowOf row_of) const;
  void replace(std::shared_ptr<const HeldTree> tree) noexcept;

  mutable std::mutex mutex_;  // guards held_ (never held while a tree is walked or freed)
  std::shared_ptr<const HeldTree> held_;
};

}  // namespace kavro
