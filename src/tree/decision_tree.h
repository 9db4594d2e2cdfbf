#pragma once

#include <cstdint>
#include <vector>

#include "tree/interruption.h"
#include "tree/node.h"

namespace kavro {

// The model: the root of the current tree and the depth limit it is grown under.
class DecisionTree {
 public:
  Node root_node;                 // the default node until the first fit
  const std::uint64_t max_depth;  // levels of nodes, the root being level 1; 0: no limit

  explicit DecisionTree(std::uint64_t max_depth) noexcept : max_depth(max_depth) {}

  // Pairs rows and labels by position (the longer sequence's extra items are
  // ignored) and grows a new tree. The previous tree is replaced only once the
  // new one is complete: on any exception the model is unchanged. Throws
  // InvalidTrainingDataError for data no tree can be grown from, and whatever
  // `check`'s hook throws to stop the fit.
  void fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
           const InterruptCheck& check = {});

  // One label per row, in row order. Throws MissingChildError or RowTooShortError
  // (naming the row) when a row's walk cannot reach a leaf; no labels then; and
  // whatever `check`'s hook throws. Should the hook retrain this model, every
  // row is labelled again: the labels all come from the tree the model holds
  // when predict returns.
  std::vector<std::int32_t> predict(std::vector<std::vector<float>> x,
                                    const InterruptCheck& check = {}) const;

 private:
  std::uint64_t fits_completed_ = 0;  // tells predict that a hook retrained the model
};

}  // namespace kavro
