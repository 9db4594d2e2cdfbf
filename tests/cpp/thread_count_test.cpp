// Run once per worker count (the build registers it with KAVRO_NUM_THREADS set):
// the pool must have that size, and the search must give exactly what a plain
// loop over the same candidates gives, ties and all, also when it is spread
// over the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cost_funcs/gini.h"
#include "exhaustive_split.h"
#include "fixtures.h"
#include "tree/growth.h"
#include "tree/decision_tree.h"
#include "tree/errors.h"
#include "tree/node.h"
#include "tree/split_search.h"
#include "tree/worker_pool.h"

namespace kavro {
namespace {

using testing::bits;
using testing::Rng;
using testing::SampleStore;

// The search written as one serial loop: cheapest cost, earliest sample, lowest feature.
SplitCandidate serial_best_split(SampleSet x) {
  const std::vector<std::int32_t> classes = class_list(x);
  const std::size_t n_features = x.front()->data.size();
  SplitCandidate best{0, 0.0f, std::numeric_limits<float>::infinity()};
  for (const Sample* sample : x) {
    for (std::size_t i = 0; i < n_features; ++i) {
      const float cost = gini_index(split_into_groups(i, sample->data[i], x), classes);
      if (cost < best.gini) best = {i, sample->data[i], cost};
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
    ASSERT_EQ(bits(got.gini), bits(expected.gini)) << "trial " << trial;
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
    const SampleRefs one = copy.set();
    const std::size_t n_features = one.front()->data.size();
    const std::size_t copies = 2 * WorkerPool::kParallelGrain / (one.size() * n_features) + 1;
    SampleRefs repeated;
    for (std::size_t m = 0; m < copies; ++m) repeated.insert(repeated.end(), one.begin(), one.end());

    const SplitCandidate expected = serial_best_split(one);
    const SplitCandidate by_sorting = best_split(repeated);
    const Node presorted = grow_nodes(1, 1, repeated).front();  // a root leaf keeps the best split's fields
    for (const auto& [name, got] :
         {std::pair{"best_split", by_sorting},
          std::pair{"presorted growth",
                    SplitCandidate{presorted.split_index, presorted.split_value, presorted.gini}}}) {
      ASSERT_EQ(got.split_index, expected.split_index) << name << ", trial " << trial;
      ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << name << ", trial " << trial;
      ASSERT_EQ(bits(got.gini), bits(expected.gini)) << name << ", trial " << trial;
    }
  }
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

}  // namespace
}  // namespace kavro
