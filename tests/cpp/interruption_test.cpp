// Stopping fit and predict through their check hook. Built into the
// thread-count suite, so that it runs once per pool size: the hook runs on the
// calling thread while the pool works, and may itself call the learner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"
#include "common/interruption.h"
#include "exhaustive_split.h"
#include "learner/split_search.h"

namespace kavro {
namespace {

using testing::fields_of;
using testing::NodeFields;
using testing::Rng;

struct Stop {};  // what the hooks here throw: no learner type, nothing else catches it

using Rows = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;

struct TrainingSet {
  Rows x;
  Labels y;
};

// Large enough that the root's search, presort and partition run on the pool
// and that a fit reaches dozens of check points. Every set has the same rows, so
// that each model can label every set's rows (a row can only fail at a node that
// none of the training rows went left at); the labels, drawn from `seed`,
// mostly follow the first feature so that the tree has many levels.
TrainingSet training_set(std::uint64_t seed) {
  Rng rows(1);
  Rng labels(seed);
  TrainingSet set;
  for (std::size_t i = 0; i < 4000; ++i) {
    std::vector<float> row(6);
    for (float& v : row) v = static_cast<float>(rows.below(200)) * 0.5f;
    set.y.push_back(labels.below(5) == 0 ? static_cast<std::int32_t>(labels.below(4))
                                         : static_cast<std::int32_t>(row[0] + labels.below(3)) % 4);
    set.x.push_back(std::move(row));
  }
  return set;
}

// A hook that runs at every clock reading, so that small fits reach it often.
InterruptCheck every_time(std::function<void()> hook) {
  return InterruptCheck{std::move(hook), std::chrono::nanoseconds(0)};
}

std::vector<NodeFields> tree_of(const TrainingSet& set, std::uint64_t max_depth = 0) {
  DecisionTree model(max_depth);
  model.fit(set.x, set.y);
  return fields_of(model);
}

TEST(Interruption, HookThatNeverThrowsChangesNothing) {
  const TrainingSet set = training_set(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::size_t calls = 0;
  bool only_the_caller = true;
  const InterruptCheck count = every_time([&] {
    ++calls;
    only_the_caller = only_the_caller && std::this_thread::get_id() == caller;
  });

  DecisionTree model(0);
  model.fit(set.x, set.y, count);
  EXPECT_EQ(fields_of(model), tree_of(set));
  EXPECT_GE(calls, 20u);
  const std::size_t fit_calls = calls;
  EXPECT_EQ(model.predict(set.x, count), model.predict(set.x));
  EXPECT_GT(calls, fit_calls);
  EXPECT_TRUE(only_the_caller);

  // The interval keeps a fast hook from running at every check point: it runs
  // once the interval has passed since its previous run ended.
  calls = 0;
  const InterruptCheck throttled{[&] { ++calls; }};
  const auto start = std::chrono::steady_clock::now();
  model.fit(set.x, set.y, throttled);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(calls, static_cast<std::size_t>(elapsed / throttled.interval));
}

// A hook that throws at its n-th run, for every n the call reaches (how many
// runs a call makes varies a little with the pool: the calling thread checks
// after the units that it ran itself): the model keeps its tree each time, and
// the pool still grows the same trees afterwards.
TEST(Interruption, StoppedFitOrPredictLeavesTheModelAsItWas) {
  const TrainingSet first = training_set(2);
  const TrainingSet second = training_set(3);
  const std::vector<NodeFields> second_tree = tree_of(second);
  DecisionTree model(0);
  model.fit(first.x, first.y);
  const std::vector<NodeFields> first_tree = fields_of(model);
  // Enough rows that predict walks them in blocks on the pool. The calling
  // thread checks once as it sets the walk up, then after each block it walks
  // itself: the first of its loop at least. How many more it gets before the
  // workers have taken them all depends on the scheduling (on a pool of 128
  // threads, at times none).
  Rows queries;
  for (int copy = 0; copy < 16; ++copy) queries.insert(queries.end(), second.x.begin(), second.x.end());
  const Labels first_labels = model.predict(queries);

  std::size_t stopped_fits = 0;
  std::size_t stopped_predicts = 0;
  for (bool fit_reached_n = true, predict_reached_n = true; fit_reached_n || predict_reached_n;) {
    std::size_t calls = 0;
    const std::size_t n = std::max(stopped_fits, stopped_predicts) + 1;
    const InterruptCheck stop_at_n = every_time([&] {
      if (++calls == n) throw Stop{};
    });
    if (fit_reached_n) {
      try {
        model.fit(second.x, second.y, stop_at_n);
        fit_reached_n = false;
        ASSERT_EQ(fields_of(model), second_tree) << "n = " << n;
        model.fit(first.x, first.y);
      } catch (const Stop&) {
        ++stopped_fits;
        ASSERT_EQ(fields_of(model), first_tree) << "n = " << n;
      }
    }
    if (predict_reached_n) {
      calls = 0;
      try {
        ASSERT_EQ(model.predict(queries, stop_at_n), first_labels) << "n = " << n;
        predict_reached_n = false;
      } catch (const Stop&) {
        ++stopped_predicts;
      }
    }
  }
  EXPECT_GE(stopped_fits, 20u);
  EXPECT_GE(stopped_predicts, 2u);
  EXPECT_EQ(model.predict(queries), first_labels);
  model.fit(second.x, second.y);
  EXPECT_EQ(fields_of(model), second_tree);
}

// A hook that trains or queries the very model being trained: the outer fit
// does not read the model until its tree is complete, and the model ends with
// the tree of whichever fit completed last.
TEST(Interruption, HookMayFitAndPredictTheModelBeingTrained) {
  const TrainingSet a = training_set(4);
  const TrainingSet b = training_set(5);
  const TrainingSet c = training_set(6);
  const std::vector<NodeFields> b_tree = tree_of(b);
  const std::vector<NodeFields> c_tree = tree_of(c);
  DecisionTree reference(0);
  reference.fit(a.x, a.y);
  const Labels a_labels = reference.predict(b.x);

  for (const bool stop_after_nested_fit : {false, true}) {
    DecisionTree model(0);
    model.fit(a.x, a.y);
    std::size_t calls = 0;
    Labels seen_by_hook;
    const InterruptCheck nested = every_time([&] {
      if (++calls != 3) return;
      seen_by_hook = model.predict(b.x, every_time([] {}));
      model.fit(c.x, c.y, every_time([] {}));  // the pool is taken: runs on this thread
      if (stop_after_nested_fit) throw Stop{};
    });
    if (stop_after_nested_fit) {
      EXPECT_THROW(model.fit(b.x, b.y, nested), Stop);
      EXPECT_EQ(fields_of(model), c_tree);
    } else {
      model.fit(b.x, b.y, nested);
      EXPECT_EQ(fields_of(model), b_tree);
    }
    EXPECT_EQ(seen_by_hook, a_labels);
  }
}

// A predict whose hook retrains the model labels every row with the new tree.
// (A pooled predict is sure to reach one check point on the calling thread,
// not more: how many rows that thread walks depends on the machine's load.)
TEST(Interruption, HookMayRetrainTheModelDuringPredict) {
  const TrainingSet a = training_set(7);
  const TrainingSet b = training_set(8);
  DecisionTree retrained(0);
  retrained.fit(b.x, b.y);
  const Labels b_labels = retrained.predict(a.x);

  DecisionTree model(0);
  model.fit(a.x, a.y);
  ASSERT_NE(model.predict(a.x), b_labels);
  std::size_t calls = 0;
  const Labels labels = model.predict(a.x, every_time([&] {
    if (++calls == 1) model.fit(b.x, b.y);
  }));
  EXPECT_EQ(labels, b_labels);
  EXPECT_EQ(fields_of(model), fields_of(retrained));
}

// A hook runs inside the pool's loop; another thread may train meanwhile (in
// Python: another thread, while the hook's code has let go of the lock), and the
// hook may wait for it.
TEST(Interruption, AnotherThreadTrainsWhileAHookRunsInThePool) {
  Rng rng(9);
  testing::SampleStore store;
  for (int k = 0; k < 300; ++k) {
    store.add({static_cast<float>(rng.below(50)), static_cast<float>(rng.below(7))},
              static_cast<std::int32_t>(rng.below(3)));
  }
  const TrainingSet other = training_set(10);
  const std::vector<NodeFields> other_tree = tree_of(other);
  const SplitCandidate expected = exhaustive_best_split(store.set());

  std::vector<NodeFields> grown_meanwhile;
  std::size_t calls = 0;
  const InterruptCheck check = every_time([&] {
    if (++calls != 1) return;
    std::thread([&] {
      DecisionTree model(0);
      model.fit(other.x, other.y);
      grown_meanwhile = fields_of(model);
    }).join();
  });
  const InterruptScope scope(check);
  // Every check point of the exhaustive search lies inside the pool's loop.
  const SplitCandidate got = exhaustive_best_split(store.set());
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(grown_meanwhile, other_tree);
  EXPECT_EQ(got.split_index, expected.split_index);
  EXPECT_EQ(testing::bits(got.split_value), testing::bits(expected.split_value));
  EXPECT_EQ(testing::bits(got.cost), testing::bits(expected.cost));
}

}  // namespace
}  // namespace kavro
