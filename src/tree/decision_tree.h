#pragma once

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/interruption.h"
#include "tree/node.h"
#include "tree/row_matrix.h"

namespace kavro {

// The model: the root of the current tree and the depth limit it is grown under.
class DecisionTree {
 public:
  Node root_node;           // the default node until the first fit
  std::uint64_t max_depth;  // levels of nodes, the root being level 1; 0: no limit.
                            // Only load() changes it: a loaded model brings its own.

  explicit DecisionTree(std::uint64_t max_depth) noexcept : max_depth(max_depth) {}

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

  // One label per row, in row order. Throws MissingChildError or RowTooShortError
  // (naming the row) when a row's walk cannot reach a leaf; no labels then; and
  // whatever `check`'s hook throws. Should the hook retrain this model, every
  // row is labelled again: the labels all come from the tree the model holds
  // when predict returns.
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
  void fit_rows(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
                std::uint64_t depth_limit);
  // Makes `grown`, grown under `depth_limit`, the model's tree. The limit goes
  // with it: a hook may have loaded a model with another limit meanwhile, and
  // the fit that completes last sets both.
  void commit(Node grown, std::uint64_t depth_limit) noexcept;
  // Labels rows 0 to n_rows - 1; walk_row(i) walks row i from the root.
  template <typename WalkRow>
  std::vector<std::int32_t> label_rows(std::size_t n_rows, WalkRow walk_row) const;

  // Changes whenever the tree is replaced (a fit or a load): tells predict
  // that a hook retrained or reloaded the model under it.
  std::uint64_t tree_generation_ = 0;
};

}  // namespace kavro
