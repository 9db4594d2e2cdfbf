// libFuzzer target for the learner. Arbitrary bytes decode into a depth limit,
// training rows and labels, and query rows (see decode() for the layout); each
// input is then held to what the learner promises for any input whatsoever:
//
//  1. fit and predict end in a result or a LearnerError, nothing else; a grown
//     tree has the documented shape, and the rows it was grown from all reach a
//     leaf;
//  2. a fit that fails leaves the model exactly as its previous fit made it;
//  3. the fast search and the exhaustive definition agree, bit for bit, on the
//     root set (best_split) and on whole trees (growth with each of them), and
//     so does growth over presorted features; where one fails, the other fails
//     with the same error.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "common/errors.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "model/node.h"
#include "model/packed_walk.h"
#include "learner/training_set.h"
#include "learner/split_search.h"

#include "exhaustive_split.h"
#include "learner_case.h"
#include "tree_checks.h"

namespace {

using kavro::DecisionTree;
using kavro::Node;
using kavro::RowSet;
using kavro::SplitCandidate;
using kavro::fuzz::describe;
using kavro::fuzz::expect_same_outcome;
using kavro::fuzz::fail;
using kavro::fuzz::FuzzCase;
using kavro::fuzz::Labels;
using kavro::fuzz::Outcome;
using kavro::fuzz::outcome_of;
using kavro::fuzz::Rows;
using kavro::testing::bits;

void expect_same_tree(std::span<const Node> a, std::span<const Node> b, const char* what) {
  if (const std::optional<std::string> difference = kavro::testing::tree_difference(a, b)) {
    fail(std::string(what) + ": " + *difference);
  }
}

void check_shape(std::span<const Node> nodes, std::uint64_t max_depth,
                 const std::set<std::int32_t>& labels) {
  if (const std::optional<std::string> defect =
          kavro::testing::grown_shape_defect(nodes, max_depth, labels)) {
    fail("a grown tree breaks the shape rules: " + *defect);
  }
}

bool is_default_tree(std::span<const Node> nodes) {
  const Node& root = nodes[0];
  return nodes.size() == 1 && root.depth == 0 && !root.target && !root.has_left_child() &&
         !root.has_right_child();
}

// Predictions of `queries` with their outcome.
struct Predictions {
  Outcome outcome;
  Labels labels;
};

Predictions predict(const DecisionTree& model, const Rows& queries) {
  Predictions p;
  p.outcome = outcome_of("predict", [&] { p.labels = model.predict(queries); });
  return p;
}

void expect_same_predictions(const Predictions& a, const Predictions& b, const char* what) {
  expect_same_outcome(a.outcome, b.outcome, what);
  if (a.labels != b.labels) fail(std::string(what) + ": different labels");
}

// The packed walk of large batches against walk(), row by row: the same label
// for every row it labels, and a stop only at a row that walk() fails on.
void expect_packed_walk_agrees(std::span<const Node> nodes, const Rows& rows) {
  const std::optional<kavro::PackedTree> packed = kavro::PackedTree::of(nodes);
  if (!packed) fail("no packed copy of a tree that growth made");
  Labels labels(rows.size());
  const auto row_of = [&](std::size_t row) { return std::span<const float>(rows[row]); };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::size_t stopped = packed->label(row, rows.size(), row_of, labels.data());
    for (; row < stopped; ++row) {
      if (labels[row] != kavro::walk(nodes, rows[row], row)) {
        fail("the packed walk labels a row otherwise than walk()");
      }
    }
    if (row == rows.size()) break;
    bool labelled = false;
    try {
      kavro::walk(nodes, rows[row], row);
      labelled = true;
    } catch (const kavro::LearnerError&) {
    }
    if (labelled) fail("the packed walk stops at a row that walk() labels");
  }
}

// A small set that grows a tree of a few levels, for the model that a failed fit
// must leave as it was.
const Rows kFixedX = {{0.0f, 5.0f}, {1.0f, 4.0f}, {2.0f, 3.0f},
                      {3.0f, 2.0f}, {4.0f, 1.0f}, {5.0f, 0.0f}};
const Labels kFixedY = {1, 1, 2, 2, 3, 3};

// ---------------------------------------------------------------------------
// The checks

void expect_tiled_tree(std::span<const Node> tiled, std::span<const Node> copy,
                       std::uint64_t max_depth, const char* what) {
  if (const std::optional<std::string> difference =
          kavro::testing::tiled_tree_difference(tiled, copy, max_depth)) {
    fail(std::string(what) + ": " + *difference);
  }
}

// best_split of `searched` against the definition on `oracle`: the same set, or
// one copy of the tiled `searched` (see expect_tiled_tree).
void compare_searches(RowSet searched, RowSet oracle, const char* what) {
  SplitCandidate fast;
  SplitCandidate exhaustive;
  const Outcome fast_outcome = outcome_of("best_split", [&] { fast = kavro::best_split(searched); });
  const Outcome exhaustive_outcome =
      outcome_of("exhaustive_best_split", [&] { exhaustive = kavro::exhaustive_best_split(oracle); });
  expect_same_outcome(fast_outcome, exhaustive_outcome, what);
  if (!fast_outcome.ok) return;
  if (fast.split_index != exhaustive.split_index || bits(fast.split_value) != bits(exhaustive.split_value) ||
      bits(fast.cost) != bits(exhaustive.cost)) {
    fail(std::string(what) + ": best_split found (feature " + std::to_string(fast.split_index) +
         ", value " + describe(fast.split_value) + ", cost bits " + std::to_string(bits(fast.cost)) +
         "), the definition (feature " + std::to_string(exhaustive.split_index) + ", value " +
         describe(exhaustive.split_value) + ", cost bits " + std::to_string(bits(exhaustive.cost)) + ")");
  }
}

// Rows 0 to n - 1, in order (`reversed`: in reverse).
std::vector<std::size_t> first_rows(std::size_t n, bool reversed = false) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = reversed ? n - 1 - i : i;
  return rows;
}

void run(const FuzzCase& c) {
  const std::size_t n_pairs = std::min(c.x.size(), c.y.size());
  const std::set<std::int32_t> labels(c.y.begin(), c.y.begin() + static_cast<std::ptrdiff_t>(n_pairs));

  // 1. Fit and predict: a result or a learner error.
  DecisionTree model(c.max_depth);
  const Outcome fit = outcome_of("fit", [&] { model.fit(c.x, c.y); });
  if (fit.ok) {
    check_shape(model.nodes(), c.max_depth, labels);
    // Every training row reaches a leaf: it lay in the set of each node on its
    // way, so it has the tested feature and its side was not empty.
    const Rows training(c.x.begin(), c.x.begin() + static_cast<std::ptrdiff_t>(n_pairs));
    const Predictions own = predict(model, training);
    if (!own.outcome.ok) fail("a training row cannot be labelled: " + own.outcome.error);
  } else if (!is_default_tree(model.nodes())) {
    fail("a failed first fit left a tree in the model");
  }
  const Predictions predicted = predict(model, c.queries);
  expect_packed_walk_agrees(model.nodes(), c.queries);
  if (predicted.outcome.ok) {
    if (predicted.labels.size() != c.queries.size()) fail("predict returned a wrong number of labels");
    if (!fit.ok && !c.queries.empty()) fail("an untrained model labelled rows");
    for (const std::int32_t label : predicted.labels) {
      if (labels.count(label) == 0) fail("predict returned a label that is no training label");
    }
  }

  // 2. The same fit over a trained model: the same outcome, and on failure the
  //    model keeps the tree of its previous fit, predictions included.
  DecisionTree reference(c.max_depth);
  DecisionTree refitted(c.max_depth);
  const Outcome reference_fit = outcome_of("fit of the fixed set", [&] { reference.fit(kFixedX, kFixedY); });
  const Outcome first_fit = outcome_of("fit of the fixed set", [&] { refitted.fit(kFixedX, kFixedY); });
  if (!reference_fit.ok || !first_fit.ok) fail("the fixed set failed to fit: " + reference_fit.error);
  const Outcome second_fit = outcome_of("refit", [&] { refitted.fit(c.x, c.y); });
  expect_same_outcome(fit, second_fit, "a fit on a fresh model against the same fit on a trained one");
  if (second_fit.ok) {
    expect_same_tree(model.nodes(), refitted.nodes(), "fresh fit against refit");
  } else {
    expect_same_tree(reference.nodes(), refitted.nodes(), "the model after a failed refit");
    expect_same_predictions(predict(reference, c.queries), predict(refitted, c.queries),
                            "predictions after a failed refit");
  }
  if (n_pairs == 0) {
    if (fit.ok) fail("a tree was grown from no training pairs");
    return;
  }

  // 3. Growth by sets with the fast search against the model's growth (which
  //    presorts rows of one length), and against growth with the exhaustive
  //    definition over the same set or, when tiled, over one copy of it.
  const kavro::TrainingSet data(c.x, c.y);
  const std::size_t period = n_pairs / c.copies;
  const std::vector<std::size_t> all_rows = first_rows(n_pairs);
  const std::vector<std::size_t> copy_rows = first_rows(period);
  const RowSet set{&data, all_rows};
  const RowSet copy{&data, copy_rows};

  std::vector<Node> fast;
  const Outcome fast_outcome = outcome_of("set growth (best_split)", [&] {
    kavro::SetGrowth strategy(set);
    kavro::grow_tree(fast, 1, c.max_depth, strategy);
  });
  expect_same_outcome(fit, fast_outcome, "fit against set growth with best_split");
  if (fit.ok) expect_same_tree(model.nodes(), fast, "fit against set growth with best_split");

  std::vector<Node> exhaustive;
  const Outcome exhaustive_outcome = outcome_of("set growth (exhaustive)", [&] {
    kavro::ExhaustiveSetGrowth strategy(copy);
    kavro::grow_tree(exhaustive, 1, c.max_depth, strategy);
  });
  expect_same_outcome(fast_outcome, exhaustive_outcome,
                      "set growth with best_split against exhaustive_best_split");
  if (exhaustive_outcome.ok) {
    if (c.copies == 1) {
      expect_same_tree(fast, exhaustive, "set growth with best_split against exhaustive_best_split");
    } else {
      expect_tiled_tree(fast, exhaustive, c.max_depth,
                        "tiled set growth with best_split against exhaustive_best_split");
    }
  }

  // 4. The root search directly, also on sets the model never makes: in reverse
  //    (other ties win).
  compare_searches(set, copy, "best_split against exhaustive_best_split");
  const std::vector<std::size_t> all_reversed = first_rows(n_pairs, true);
  const std::vector<std::size_t> copy_reversed = first_rows(period, true);
  compare_searches(RowSet{&data, all_reversed}, RowSet{&data, copy_reversed},
                   "best_split against exhaustive_best_split, reversed set");
}

}  // namespace

// Every execution allocates and frees many small vectors. With AddressSanitizer's
// defaults (a 256 MB quarantine of freed blocks, 30-frame allocation stacks) each
// allocation touches fresh pages and unwinds deeply, and most of the time goes
// there; these keep a use after free of recent blocks detectable at several
// times the speed. ASAN_OPTIONS in the environment still overrides them.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

const char* const kavro::fuzz::kTargetName = "learner_fuzzer";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzCase c = kavro::fuzz::decode(data, size);
  kavro::fuzz::current_case = describe(c);
  run(c);
  return 0;
}
