// Run once per worker count (the build registers it with KAVRO_NUM_THREADS set):
// the pool must have that size, and the search must give exactly what a plain
// loop over the same candidates gives, ties and all, also when it is spread
// over the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "learner/gini.h"
#include "exhaustive_split.h"
#include "fixtures.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "learner/random_set_growth.h"
#include "common/interruption.h"
#include "tree/decision_tree.h"
#include "common/errors.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "model/node.h"
#include "learner/split_search.h"

namespace kavro {
namespace {

using testing::bits;
using testing::Rng;
using testing::SampleStore;

// The search written as one serial loop: cheapest cost, earliest sample, lowest feature.
SplitCandidate serial_best_split(RowSet x) {
  const std::vector<std::int32_t> classes = class_list(x);
  const std::size_t n_features = x.row(0).size();
  SplitCandidate best{0, 0.0f, std::numeric_limits<float>::infinity()};
  for (std::size_t k = 0; k < x.size(); ++k) {
    const std::span<const float> row = x.row(k);
    for (std::size_t i = 0; i < n_features; ++i) {
      const float cost = gini_index(*x.data, split_into_groups(i, row[i], x), classes);
      if (cost < best.cost) best = {i, row[i], cost};
    }
  }
  return best;
}

// Few distinct values per feature, so many candidates tie.
SampleStore random_store(Rng& rng) {
  static const float kValues[] = {-1.0f, -0.0f, 0.0f, 0.5f, 2.0f,
                                  std::numeric_limits<float>::quiet_NaN()};
  const std::size_t n_samples = 1 + rng.below(40);
  const std::size_t n_features = 1 + rng.below(5);
  const std::int32_t n_classes = 1 + static_cast<std::int32_t>(rng.below(4));
  SampleStore store;
  for (std::size_t k = 0; k < n_samples; ++k) {
    std::vector<float> row(n_features);
    for (float& v : row) v = kValues[rng.below(std::size(kValues))];
    store.add(std::move(row), static_cast<std::int32_t>(rng.below(n_classes)) * 1000 - 1);
  }
  return store;
}

TEST(ThreadCount, PoolHasTheRequestedSize) {
  const std::optional<int> requested = parse_num_threads(std::getenv(kNumThreadsVariable));
  ASSERT_TRUE(requested.has_value()) << "run with " << kNumThreadsVariable << " set";
  EXPECT_EQ(WorkerPool::shared().num_threads(), *requested);
}

TEST(ThreadCount, ParallelSearchEqualsTheSerialLoop) {
  Rng rng(20261215);
  for (int trial = 0; trial < 500; ++trial) {
    const SampleStore store = random_store(rng);
    const SplitCandidate expected = serial_best_split(store.set());
    const SplitCandidate got = best_split(store.set());
    ASSERT_EQ(got.split_index, expected.split_index) << "trial " << trial;
    ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << "trial " << trial;
    ASSERT_EQ(bits(got.cost), bits(expected.cost)) << "trial " << trial;
  }
}

// Large sets, so that the search and the growth spread over the pool: a small
// random set repeated m times. Every cost of the repeated set equals, bit for
// bit, the cost of the corresponding candidate of one copy (all counts and sizes
// scale by m, so each quotient is the same fraction), and ties go to the first
// copy: its best split is the plain loop's best split of one copy.
TEST(ThreadCount, PooledSearchOfRepeatedSetsEqualsTheSerialLoop) {
  Rng rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const SampleStore copy = random_store(rng);
    const RowSet one = copy.set();
    const std::size_t n_features = one.row(0).size();
    const std::size_t copies = 2 * WorkerPool::kParallelGrain / (one.size() * n_features) + 1;
    SampleStore repeated;
    for (std::size_t m = 0; m < copies; ++m) {
      for (std::size_t k = 0; k < copy.rows.size(); ++k) repeated.add(copy.rows[k], copy.labels[k]);
    }

    const SplitCandidate expected = serial_best_split(one);
    const SplitCandidate by_sorting = best_split(repeated.set());
    const Node presorted = grow_nodes(repeated.training_set(), 1).front();  // a root leaf keeps the best split's fields
    for (const auto& [name, got] :
         {std::pair{"best_split", by_sorting},
          std::pair{"presorted growth",
                    SplitCandidate{presorted.split_index, presorted.split_value, presorted.cost}}}) {
      ASSERT_EQ(got.split_index, expected.split_index) << name << ", trial " << trial;
      ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << name << ", trial " << trial;
      ASSERT_EQ(bits(got.cost), bits(expected.cost)) << name << ", trial " << trial;
    }
  }
}

// Large sets, so that the top of the tree grows node by node on the pool and
// the subtrees of small nodes grow as tasks of their own: the same tree, node
// for node, as growth node by node with best_split alone. A check's hook runs
// on the calling thread only, and stopping the fit anywhere leaves the model
// as it was.
TEST(ThreadCount, SubtreesGrowTheTreeOfSetGrowth) {
  Rng rng(41);
  for (const std::uint64_t max_depth : {0u, 9u}) {
    std::vector<std::vector<float>> x;
    std::vector<std::int32_t> y;
    for (int i = 0; i < 12000; ++i) {
      // Twelve features: with two or three threads, each sorts whole features
      // of its own before the last ones are sorted in turn.
      std::vector<float> row(12);
      for (float& v : row) v = static_cast<float>(rng.below(300)) * 0.25f;
      y.push_back(rng.below(3) == 0 ? static_cast<std::int32_t>(rng.below(5))
                                    : static_cast<std::int32_t>(row[0] + row[1]) % 5);
      x.push_back(std::move(row));
    }
    SampleStore store(x, y);
    const RowSet set = store.set();
    std::vector<Node> by_sets;
    SetGrowth samples(set);
    grow_tree(by_sets, 1, max_depth, samples);
    ASSERT_GT(by_sets.size(), 100u);

    const std::thread::id caller = std::this_thread::get_id();
    std::size_t calls = 0;
    bool only_the_caller = true;
    DecisionTree model(max_depth);
    model.fit(x, y, InterruptCheck{[&] {
                                     ++calls;
                                     only_the_caller &= std::this_thread::get_id() == caller;
                                   },
                                   std::chrono::nanoseconds(0)});
    EXPECT_EQ(testing::fields_of(model), testing::fields_of(by_sets)) << max_depth;
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(only_the_caller);

    struct Stop {};
    for (const std::size_t stop_at : {calls / 4, calls / 2, calls - 1}) {
      std::size_t seen = 0;
      DecisionTree stopped(max_depth);
      stopped.fit({{1.0f}, {2.0f}, {3.0f}}, {1, 2, 2});
      const auto before = testing::fields_of(stopped);
      try {
        stopped.fit(x, y, InterruptCheck{[&] {
                                           if (++seen > stop_at) throw Stop{};
                                         },
                                         std::chrono::nanoseconds(0)});
      } catch (const Stop&) {
      }
      EXPECT_EQ(testing::fields_of(stopped), seen > stop_at ? before : testing::fields_of(by_sets));
    }
  }
}

// Drawn thresholds on class trees of unit or whole weights grow without a
// presort, their large nodes' reads in blocks spread over the pool and their
// subtrees as tasks: the same tree as the presorted growth's on the calling
// thread alone, for every pool size.
TEST(ThreadCount, DrawnThresholdsGrowTheSameTreeOnThePool) {
  Rng rng(47);
  const float values[] = {-0.0f, 0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  std::vector<double> w;
  for (int i = 0; i < 30000; ++i) {
    std::vector<float> row(6);
    for (std::size_t f = 0; f < row.size(); ++f) {
      row[f] = f < 2 ? values[rng.below(4)] : static_cast<float>(rng.below(5000)) * 0.125f;
    }
    y.push_back(rng.below(3) == 0 ? static_cast<std::int32_t>(rng.below(3))
                                  : static_cast<std::int32_t>(row[2] < row[3]) +
                                        static_cast<std::int32_t>(row[0] == 0.0f));
    w.push_back(static_cast<double>(rng.below(4)));
    x.push_back(std::move(row));
  }
  for (const bool weighted : {false, true}) {
    for (const std::uint64_t max_features : {0u, 2u}) {
      GrowthParams params;
      params.splitter = Splitter::random;
      params.max_features = max_features;
      params.seed = 5 + max_features;
      const auto data = [&] {
        TrainingSet set(x, y);
        if (weighted) set.set_weights(LargeVector<double>(w.begin(), w.end()));
        return set;
      };
      TrainingSet presorted_data = data();
      PresortedGrowth presorted(presorted_data, *PresortedGrowth::coding_for(presorted_data), params);
      NodeArray inline_nodes;
      grow_subtree(inline_nodes, NodeRange{0, presorted.size()}, 1, GrowthRules(params), presorted);
      ASSERT_GT(inline_nodes.size(), 1000u);
      TrainingSet pooled_data = data();
      ASSERT_TRUE(RandomSetGrowth::suits(pooled_data, params));
      EXPECT_EQ(testing::fields_of(grow_nodes_keeping_rows(pooled_data, params)),
                testing::fields_of(inline_nodes))
          << "weighted " << weighted << " max_features " << max_features;
    }
  }
}

// Enough samples that the sorted entries are mapped memory, given back chunk
// by chunk while subtrees are still being grown beside the chunks: a chunk
// given back while any subtree still reads it would read as zeros and change
// the tree.
TEST(ThreadCount, GivingBackMemoryWhileSubtreesGrowKeepsTheTree) {
  Rng rng(43);
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  for (int i = 0; i < 70000; ++i) {
    std::vector<float> row(3);
    for (float& v : row) v = static_cast<float>(rng.below(4000)) * 0.5f;
    y.push_back(rng.below(4) == 0 ? static_cast<std::int32_t>(rng.below(4))
                                  : static_cast<std::int32_t>(row[0] < row[1]) +
                                        2 * static_cast<std::int32_t>(row[2] < 1000.0f));
    x.push_back(std::move(row));
  }
  SampleStore store(x, y);
  SetGrowth samples(store.set());
  std::vector<Node> by_sets;
  grow_tree(by_sets, 1, 0, samples);
  ASSERT_GT(by_sets.size(), 10000u);

  DecisionTree model(0);
  model.fit(x, y);
  EXPECT_EQ(testing::fields_of(model), testing::fields_of(by_sets));
}

// Predict of a large batch (walked in blocks on the pool) against the walk of
// each row in turn: the same labels, or the failure of the first failing row
// in row order, whichever block found a failure first.
TEST(ThreadCount, PooledPredictEqualsRowByRowWalks) {
  Rng rng(31);
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  for (int i = 0; i < 3000; ++i) {
    x.push_back({static_cast<float>(rng.below(100)), static_cast<float>(rng.below(100))});
    y.push_back(static_cast<std::int32_t>(rng.below(4)));
  }
  DecisionTree model(0);
  model.fit(x, y);

  const auto serial_outcome = [&](const std::vector<std::vector<float>>& rows) {
    std::vector<std::int32_t> labels;
    try {
      for (std::size_t row = 0; row < rows.size(); ++row) labels.push_back(walk(model.nodes(), rows[row], row));
    } catch (const LearnerError& e) {
      return std::string(e.what());
    }
    std::string joined;
    for (const std::int32_t label : labels) joined += std::to_string(label) + ",";
    return joined;
  };
  const auto pooled_outcome = [&](const std::vector<std::vector<float>>& rows) {
    try {
      std::string joined;
      for (const std::int32_t label : model.predict(rows)) joined += std::to_string(label) + ",";
      return joined;
    } catch (const LearnerError& e) {
      return std::string(e.what());
    }
  };

  for (int trial = 0; trial < 40; ++trial) {
    // Values below every training value fail where a split sent nothing left;
    // short rows fail at their first test of a missing feature. The failures
    // fall into none, one or several blocks, far apart or close together.
    std::vector<std::vector<float>> rows;
    const std::size_t n_rows = 1 + rng.below(20000);
    const std::size_t n_failures = trial % 4 == 0 ? 0 : 1 + rng.below(5);
    for (std::size_t i = 0; i < n_rows; ++i) {
      rows.push_back({static_cast<float>(rng.below(100)), static_cast<float>(rng.below(100))});
    }
    for (std::size_t f = 0; f < n_failures; ++f) {
      std::vector<float>& row = rows[rng.below(n_rows)];
      if (rng.below(2) == 0) {
        row.resize(rng.below(2));
      } else {
        row = {-1.0f - static_cast<float>(rng.below(3)), -1.0f};
      }
    }
    ASSERT_EQ(pooled_outcome(rows), serial_outcome(rows)) << "trial " << trial;
  }
}

// Rows that all reach a leaf (training rows, in random order), in batches of
// every size around the edges of how predict divides them: the smallest batch
// it hands to the pool, blocks of rows, and the lanes of the packed walk. Each
// row's label is checked against its own walk, so a block, a lane or a tail of
// rows lost or labelled twice shows even where no row fails. Trees small
// enough to be copied for the packed walk, and one too large for it.
TEST(ThreadCount, PooledPredictOfEveryRowAtBlockEdges) {
  constexpr std::size_t kPoolFrom = 512;  // rows whose walks reach the pool's grain
  constexpr std::size_t kBlock = 256;     // rows per unit of the pooled walk
  constexpr std::size_t kLanes = 16;      // rows the packed walk takes side by side
  std::vector<std::size_t> sizes;
  for (const std::size_t edge : {kPoolFrom - kBlock, kPoolFrom, kPoolFrom + kBlock, 3 * kBlock,
                                 4 * kBlock, 8 * kBlock + kLanes, 16 * kBlock}) {
    for (const std::size_t n : {edge - 1, edge, edge + 1, edge + kLanes - 1, edge + kLanes + 1}) {
      sizes.push_back(n);
    }
  }
  Rng rng(41);
  for (const std::size_t n_training : {std::size_t{3000}, std::size_t{40000}}) {
    std::vector<std::vector<float>> x;
    std::vector<std::int32_t> y;
    for (std::size_t i = 0; i < n_training; ++i) {
      x.push_back({static_cast<float>(rng.below(100000)), static_cast<float>(rng.below(100))});
      y.push_back(static_cast<std::int32_t>(rng.below(7)));
    }
    DecisionTree model(0);
    model.fit(x, y);
    for (const std::size_t n_rows : sizes) {
      std::vector<std::vector<float>> rows;
      for (std::size_t i = 0; i < n_rows; ++i) rows.push_back(x[rng.below(n_training)]);
      std::vector<std::int32_t> expected;
      for (std::size_t row = 0; row < n_rows; ++row) expected.push_back(walk(model.nodes(), rows[row], row));
      RowMatrix matrix = RowMatrix::of_width(2);
      matrix.reserve_rows(n_rows);
      for (const auto& row : rows) std::copy(row.begin(), row.end(), matrix.append_row());
      const std::string context = std::to_string(n_rows) + " rows, a tree of " +
                                  std::to_string(model.nodes().size()) + " nodes";
      ASSERT_EQ(model.predict(rows), expected) << context;
      ASSERT_EQ(model.predict(matrix), expected) << context << ", as a matrix";
    }
  }
}

}  // namespace
}  // namespace kavro
