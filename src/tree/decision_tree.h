#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tree/interruption.h"
#include "tree/node.h"

namespace kavro {

// The model: the current tree and the depth limit it is grown under.
//
// The tree is one array of nodes in pre-order (node.h), never changed once
// made: a fit makes a new array and then swaps it in. It is shared, so that a
// predict keeps walking the array it started with even if a check hook
// (interruption.h) retrains or replaces the model meanwhile; copies of a model
// share it too.
class DecisionTree {
 public:
  const std::uint64_t max_depth;  // levels of nodes, the root being level 1; 0: no limit

  // An untrained model: its tree is the default node alone.
  explicit DecisionTree(std::uint64_t max_depth);
  // A model holding `nodes`: a non-empty tree in pre-order whose child indices
  // are those growth gives (a left child is the next node, indices in range).
  // For the saved state's decoder and for tests that build trees by hand.
  DecisionTree(std::uint64_t max_depth, std::vector<Node> nodes);

  DecisionTree(const DecisionTree&) noexcept = default;
  DecisionTree& operator=(const DecisionTree&) = delete;

  // Every node, in pre-order: nodes()[0] is the root.
  std::span<const Node> nodes() const noexcept { return *nodes_; }
  const Node& root_node() const noexcept { return nodes_->front(); }

  // Pairs rows and labels by position (the longer sequence's extra items are
  // ignored) and grows a new tree. The previous tree is replaced only once the
  // new one is complete: on any exception the model is unchanged. Throws
  // InvalidTrainingDataError for data no tree can be grown from, and whatever
  // `check`'s hook throws to stop the fit.
  void fit(std::vector<std::vector<float>> x, std::vector<std::int32_t> y,
           const InterruptCheck& check = {});

  // One label per row, in row order. Throws MissingChildError or RowTooShortError
  // (naming the row) for the first row in row order whose walk cannot reach a
  // leaf; no labels then; and whatever `check`'s hook throws. Should the hook
  // retrain or replace this model, every row is labelled again: the labels all
  // come from the tree the model holds when predict returns. Large batches are
  // walked in blocks of rows on the worker pool.
  std::vector<std::int32_t> predict(std::vector<std::vector<float>> x,
                                    const InterruptCheck& check = {}) const;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace kavro
