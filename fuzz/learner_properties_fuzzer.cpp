// libFuzzer target for the learner at speed: the inputs of learner_fuzzer
// (learner_case.h), held to what can be checked without the exhaustive search,
// so that a session reaches millions of inputs:
//
//  1. fit and predict end in a result or a LearnerError, nothing else; a grown
//     tree has the documented shape;
//  2. every training row walks to a leaf, every leaf is reached by some
//     training row, and every leaf's label follows the leaf rule from the
//     labels of the rows that reach it (its set, in training order);
//  3. predict of the training rows and of the query rows agrees with a plain
//     walk of the node fields, errors included, and so does predict of the
//     training rows as one matrix (but for tiled sets);
//  4. the tree is the same when the fit runs on one pool thread (sets large
//     enough for the pool), from rows of one length as a matrix (but for
//     tiled sets too small for the pool), and on small sets by growth that
//     searches set by set;
//  5. a fit that fails leaves the model exactly as its previous fit made it
//     (and one that succeeds over a trained model grows the same tree, on
//     small sets);
//  6. the saved state of the tree decodes to the same tree and encodes to the
//     same bytes again;
//  7. on inputs small enough to keep the rate (few pairs and features), the
//     tree of the exhaustive definition of the search, as in learner_fuzzer.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tree/decision_tree.h"
#include "common/errors.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "tree/model_state.h"
#include "model/node.h"
#include "common/row_matrix.h"
#include "learner/training_set.h"
#include "common/worker_pool.h"

#include "exhaustive_split.h"
#include "learner_case.h"
#include "tree_checks.h"

namespace {

using kavro::DecisionTree;
using kavro::Node;
using kavro::RowMatrix;
using kavro::RowSet;
using kavro::fuzz::describe;
using kavro::fuzz::expect_same_outcome;
using kavro::fuzz::fail;
using kavro::fuzz::FuzzCase;
using kavro::fuzz::Labels;
using kavro::fuzz::Outcome;
using kavro::fuzz::outcome_of;
using kavro::fuzz::Rows;

// The exhaustive search costs n^2 * f partitions per node: it runs only where
// one period of the set is this small, which keeps the average input near a
// millisecond. Growth set by set and the refit, which learner_fuzzer checks on
// every input, run on such sets too (and the refit wherever the fit fails).
constexpr std::size_t kMaxOraclePairs = 12;
constexpr std::size_t kMaxOracleFeatures = 4;

void expect_same_tree(std::span<const Node> a, std::span<const Node> b, const char* what) {
  if (const std::optional<std::string> difference = kavro::testing::tree_difference(a, b)) {
    fail(std::string(what) + ": " + *difference);
  }
}

// The leaf rule, written out from its statement: the smallest of the most
// frequent labels when some label occurs twice or more, otherwise the label of
// the set's first row.
std::int32_t leaf_rule(const Labels& set) {
  std::map<std::int32_t, std::size_t> counts;
  for (const std::int32_t label : set) ++counts[label];
  std::size_t highest = 0;
  std::int32_t smallest_most_frequent = 0;
  for (const auto& [label, count] : counts) {  // in increasing label order
    if (count > highest) {
      highest = count;
      smallest_most_frequent = label;
    }
  }
  return highest >= 2 ? smallest_most_frequent : set.front();
}

// Labels by the plain walk, or the index of the first row it cannot label.
struct Walked {
  Labels labels;
  std::optional<std::size_t> first_unlabelled;
};

Walked plain_labels(std::span<const Node> nodes, const Rows& rows) {
  Walked walked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<std::size_t> leaf = kavro::testing::plain_walk(nodes, rows[i]);
    if (!leaf) {
      walked.first_unlabelled = i;
      walked.labels.clear();
      return walked;
    }
    walked.labels.push_back(*nodes[*leaf].target);
  }
  return walked;
}

// predict's outcome against the plain walk: the same labels, or a failure
// where the walk cannot label some row (the error names the first such row,
// which the unit tests check; here only that it fails).
template <typename Predict>
void expect_predict_agrees(std::span<const Node> nodes, const Rows& rows, Predict&& predict,
                           const char* what) {
  Labels labels;
  const Outcome outcome = outcome_of(what, [&] { labels = predict(); });
  const Walked walked = plain_labels(nodes, rows);
  if (walked.first_unlabelled) {
    if (outcome.ok) {
      fail(std::string(what) + " labels row " + std::to_string(*walked.first_unlabelled) +
           ", which the plain walk cannot");
    }
    return;
  }
  if (!outcome.ok) fail(std::string(what) + " fails where the plain walk labels every row: " + outcome.error);
  if (labels != walked.labels) fail(std::string(what) + " labels rows otherwise than the plain walk");
}

// Every leaf's set is the training rows that walk to it, in training order.
void check_leaf_labels(std::span<const Node> nodes, const Rows& x, const Labels& y) {
  std::vector<Labels> set_of(nodes.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::optional<std::size_t> leaf = kavro::testing::plain_walk(nodes, x[i]);
    if (!leaf) fail("training row " + std::to_string(i) + " reaches no leaf");
    set_of[*leaf].push_back(y[i]);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].target) continue;
    if (set_of[i].empty()) fail("leaf " + std::to_string(i) + " is reached by no training row");
    if (*nodes[i].target != leaf_rule(set_of[i])) {
      fail("leaf " + std::to_string(i) + " has label " + std::to_string(*nodes[i].target) +
           ", the leaf rule gives " + std::to_string(leaf_rule(set_of[i])) + " from its " +
           std::to_string(set_of[i].size()) + " rows");
    }
  }
}

// The rows as one matrix when they share a length.
std::optional<RowMatrix> matrix_of(const Rows& rows) {
  if (rows.empty()) return std::nullopt;
  const std::size_t width = rows.front().size();
  for (const auto& row : rows) {
    if (row.size() != width) return std::nullopt;
  }
  RowMatrix matrix = RowMatrix::of_width(width);
  matrix.reserve_rows(rows.size());
  for (const auto& row : rows) std::copy(row.begin(), row.end(), matrix.append_row());
  return matrix;
}

void check_state_round_trip(const DecisionTree& model) {
  const std::vector<unsigned char> state = kavro::encode_state(model);
  std::optional<DecisionTree> loaded;
  const Outcome decoded = outcome_of("decode_state", [&] { loaded.emplace(kavro::decode_state(state)); });
  if (!decoded.ok) fail("the saved state of a grown tree does not decode: " + decoded.error);
  if (loaded->max_depth() != model.max_depth()) fail("the loaded model has another depth limit");
  expect_same_tree(model.nodes(), loaded->nodes(), "the tree against its saved and loaded copy");
  if (kavro::encode_state(*loaded) != state) fail("the loaded model saves other bytes");
}

// A small set that grows a tree of a few levels, for the model that a failed
// fit must leave as it was.
const Rows kFixedX = {{0.0f, 5.0f}, {1.0f, 4.0f}, {2.0f, 3.0f},
                      {3.0f, 2.0f}, {4.0f, 1.0f}, {5.0f, 0.0f}};
const Labels kFixedY = {1, 1, 2, 2, 3, 3};

// Rows 0 to n - 1, in order.
std::vector<std::size_t> first_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

void run(const FuzzCase& c) {
  const std::size_t n_pairs = std::min(c.x.size(), c.y.size());
  const Rows x(c.x.begin(), c.x.begin() + static_cast<std::ptrdiff_t>(n_pairs));
  const Labels y(c.y.begin(), c.y.begin() + static_cast<std::ptrdiff_t>(n_pairs));
  const std::set<std::int32_t> labels(y.begin(), y.end());

  // 1, 2, 3: the fit, its shape, its leaves and its predictions.
  DecisionTree model(c.max_depth);
  const Outcome fit = outcome_of("fit", [&] { model.fit(c.x, c.y); });
  if (fit.ok) {
    if (const std::optional<std::string> defect =
            kavro::testing::grown_shape_defect(model.nodes(), c.max_depth, labels)) {
      fail("a grown tree breaks the shape rules: " + *defect);
    }
    check_leaf_labels(model.nodes(), x, y);
    expect_predict_agrees(model.nodes(), x, [&] { return model.predict(x); }, "predict of the training rows");
    std::optional<RowMatrix> matrix = c.copies == 1 ? matrix_of(x) : std::nullopt;
    if (matrix) {
      expect_predict_agrees(model.nodes(), x, [&] { return model.predict(*matrix); },
                            "predict of the training rows as a matrix");
    }
    check_state_round_trip(model);
  } else if (model.nodes().size() != 1 || model.nodes()[0].depth != 0) {
    fail("a failed first fit left a tree in the model");
  }
  expect_predict_agrees(model.nodes(), c.queries, [&] { return model.predict(c.queries); },
                        "predict of the query rows");

  // 4. The same tree on one pool thread (a loop inside a pool loop runs on its
  //    own thread alone) and from a matrix. Only sets whose search spreads
  //    over the pool (kParallelGrain values and more) can differ by thread
  //    count; such sets are tiled, and the slowest inputs, so one fit covers
  //    both there: from a matrix, on one thread. Other tiled sets go through
  //    the same code as small ones, and skip the second fit.
  const bool tiled = c.copies > 1;
  const std::size_t n_values = n_pairs == 0 ? 0 : n_pairs * x.front().size();
  std::optional<RowMatrix> matrix = matrix_of(x);
  if (n_values >= kavro::WorkerPool::kParallelGrain) {
    DecisionTree alone(c.max_depth);
    Outcome alone_fit;
    kavro::WorkerPool::shared().for_each_index(1, [&](std::size_t) {
      alone_fit = outcome_of("fit on one thread", [&] {
        if (matrix) {
          alone.fit(std::move(*matrix), y);
        } else {
          alone.fit(x, y);
        }
      });
    });
    expect_same_outcome(fit, alone_fit, "fit of rows on the pool against fit on one thread");
    if (fit.ok) {
      expect_same_tree(model.nodes(), alone.nodes(), "fit of rows on the pool against fit on one thread");
    }
  } else if (matrix && !tiled) {
    DecisionTree from_matrix(c.max_depth);
    const Outcome matrix_fit = outcome_of("fit of a matrix", [&] { from_matrix.fit(std::move(*matrix), y); });
    expect_same_outcome(fit, matrix_fit, "fit of rows against fit of a matrix");
    if (fit.ok) expect_same_tree(model.nodes(), from_matrix.nodes(), "fit of rows against fit of a matrix");
  }

  std::optional<kavro::TrainingSet> data;
  if (n_pairs != 0) data.emplace(x, y);
  const bool small = n_pairs / c.copies <= kMaxOraclePairs;
  if (n_pairs != 0 && small && !tiled) {
    std::vector<Node> by_sets;
    const Outcome sets_outcome = outcome_of("set growth", [&] {
      const std::vector<std::size_t> rows = first_rows(n_pairs);
      kavro::SetGrowth strategy(RowSet{&*data, rows});
      kavro::grow_tree(by_sets, 1, c.max_depth, strategy);
    });
    expect_same_outcome(fit, sets_outcome, "fit against set growth");
    if (fit.ok) expect_same_tree(model.nodes(), by_sets, "fit against set growth");
  }

  // 5. The same fit over a trained model: on small sets, and on others where
  //    the fit fails (learner_fuzzer refits every input).
  if ((small && !tiled) || !fit.ok) {
    DecisionTree refitted(c.max_depth);
    if (!outcome_of("fit of the fixed set", [&] { refitted.fit(kFixedX, kFixedY); }).ok) {
      fail("the fixed set failed to fit");
    }
    const std::vector<Node> before(refitted.nodes().begin(), refitted.nodes().end());
    const Outcome second_fit = outcome_of("refit", [&] { refitted.fit(c.x, c.y); });
    expect_same_outcome(fit, second_fit, "a fit on a fresh model against the same fit on a trained one");
    expect_same_tree(second_fit.ok ? std::span<const Node>(model.nodes()) : std::span<const Node>(before),
                     refitted.nodes(),
                     second_fit.ok ? "fresh fit against refit" : "the model after a failed refit");
  }

  // 7. The exhaustive definition, where it is cheap.
  const std::size_t period = n_pairs / c.copies;
  const std::size_t n_features = n_pairs == 0 ? 0 : x.front().size();
  if (n_pairs == 0 || period > kMaxOraclePairs || n_features > kMaxOracleFeatures) return;
  std::vector<Node> exhaustive;
  const Outcome exhaustive_outcome = outcome_of("set growth (exhaustive)", [&] {
    const std::vector<std::size_t> rows = first_rows(period);
    kavro::ExhaustiveSetGrowth strategy(RowSet{&*data, rows});
    kavro::grow_tree(exhaustive, 1, c.max_depth, strategy);
  });
  expect_same_outcome(fit, exhaustive_outcome, "fit against growth with the exhaustive search");
  if (!fit.ok) return;
  if (c.copies == 1) {
    expect_same_tree(model.nodes(), exhaustive, "fit against growth with the exhaustive search");
  } else if (const std::optional<std::string> difference =
                 kavro::testing::tiled_tree_difference(model.nodes(), exhaustive, c.max_depth)) {
    fail("tiled fit against growth with the exhaustive search on one copy: " + *difference);
  }
}

}  // namespace

const char* const kavro::fuzz::kTargetName = "learner_properties_fuzzer";

// Every execution allocates and frees many small vectors: a smaller quarantine
// and shorter allocation stacks than AddressSanitizer's defaults keep a use
// after free of recent blocks detectable at several times the speed.
// ASAN_OPTIONS in the environment still overrides them.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzCase c = kavro::fuzz::decode(data, size);
  kavro::fuzz::current_case = describe(c);
  run(c);
  return 0;
}
