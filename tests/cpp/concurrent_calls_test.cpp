// Several threads calling the learner at once, as Python threads do once the
// interpreter lock is let go. Built into the thread-count suite, so that it
// runs once per pool size (and under ThreadSanitizer): every call gives what
// it gives alone, a model always holds one whole tree with its own depth
// limit, and the pool serves every caller at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"
#include "tree/model_state.h"
#include "common/worker_pool.h"

namespace kavro {
namespace {

using testing::Rng;
using Rows = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;
using State = std::vector<unsigned char>;

// The same rows for every set (every tree grown here labels them all), labels
// drawn from `seed`; large enough that growth and predict use the pool.
struct TrainingSet {
  Rows x;
  Labels y;
};
TrainingSet training_set(std::uint64_t seed) {
  Rng rows(1);
  Rng labels(seed);
  TrainingSet set;
  for (std::size_t i = 0; i < 3000; ++i) {
    std::vector<float> row(6);
    for (float& v : row) v = static_cast<float>(rows.below(100));
    set.y.push_back(labels.below(5) == 0 ? static_cast<std::int32_t>(labels.below(4))
                                         : static_cast<std::int32_t>(row[0] + row[1]) % 4);
    set.x.push_back(std::move(row));
  }
  return set;
}

// Runs every task on a thread of its own; rethrows the first failure.
void run_threads(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::exception_ptr> failures(tasks.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    threads.emplace_back([&, t] {
      try {
        tasks[t]();
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

constexpr std::uint64_t kDepths[] = {0, 4};

class ConcurrentCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::uint64_t seed = 2; seed < 5; ++seed) sets_->push_back(training_set(seed));
    for (std::size_t k = 0; k < sets_->size(); ++k) {
      for (const std::uint64_t depth : kDepths) {
        DecisionTree model(depth);
        model.fit((*sets_)[k].x, (*sets_)[k].y);
        (*states_)[{k, depth}] = encode_state(model);
        (*labels_)[{k, depth}] = model.predict(probe());
      }
    }
  }
  static const Rows& probe() { return (*sets_)[0].x; }
  static bool known_state(const State& state) {
    for (const auto& [key, known] : *states_) {
      if (known == state) return true;
    }
    return false;
  }
  static bool known_labels(const Labels& labels) {
    for (const auto& [key, known] : *labels_) {
      if (known == labels) return true;
    }
    return false;
  }

  static inline std::vector<TrainingSet>* sets_ = new std::vector<TrainingSet>;
  static inline std::map<std::pair<std::size_t, std::uint64_t>, State>* states_ =
      new std::map<std::pair<std::size_t, std::uint64_t>, State>;
  static inline std::map<std::pair<std::size_t, std::uint64_t>, Labels>* labels_ =
      new std::map<std::pair<std::size_t, std::uint64_t>, Labels>;
};

// Fits, predicts, saves, loads and copies of one model from four threads: a
// predict labels every row from one of the trees, a saved state is one of
// them with its own depth limit, and so is the model at the end.
TEST_F(ConcurrentCalls, OneModelFromManyThreads) {
  DecisionTree model(0);
  model.fit((*sets_)[0].x, (*sets_)[0].y);
  std::vector<std::function<void()>> tasks;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    tasks.emplace_back([&, seed] {
      Rng rng(100 + seed);
      for (int step = 0; step < 10; ++step) {
        const std::size_t k = rng.below(sets_->size());
        switch (rng.below(5)) {
          case 0: model.fit((*sets_)[k].x, (*sets_)[k].y); break;
          case 1: ASSERT_TRUE(known_labels(model.predict(probe()))); break;
          case 2: ASSERT_TRUE(known_state(encode_state(model))); break;
          case 3: model.load(decode_state(states_->at({k, kDepths[rng.below(2)]}))); break;
          default: ASSERT_TRUE(known_labels(DecisionTree(model).predict(probe()))); break;
        }
      }
    });
  }
  run_threads(tasks);
  EXPECT_TRUE(known_state(encode_state(model)));
}

// Models of their own on every thread: the very trees and labels of one call
// at a time.
TEST_F(ConcurrentCalls, ManyModelsGiveWhatTheyGiveAlone) {
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < sets_->size(); ++k) {
    for (const std::uint64_t depth : kDepths) {
      tasks.emplace_back([k, depth] {
        for (int round = 0; round < 2; ++round) {
          DecisionTree model(depth);
          model.fit((*sets_)[k].x, (*sets_)[k].y);
          ASSERT_EQ(encode_state(model), states_->at({k, depth}));
          ASSERT_EQ(model.predict(probe()), labels_->at({k, depth}));
        }
      });
    }
  }
  run_threads(tasks);
}

// A loop that cannot end before another thread's loop has ended: the second
// loop must run beside it, not wait for its arena (with one thread, waiting
// would never end).
TEST(ConcurrentPool, EveryCallerProgressesWhileAnotherLoopRuns) {
  WorkerPool& pool = WorkerPool::shared();
  std::atomic<bool> first_inside{false};
  std::atomic<bool> second_done{false};
  std::vector<std::atomic<int>> visits(5000);
  std::thread first([&] {
    pool.for_each_index(4, [&](std::size_t i) {
      if (i != 0) return;
      first_inside = true;
      while (!second_done) std::this_thread::yield();
    });
  });
  while (!first_inside) std::this_thread::yield();
  std::thread second([&] {
    pool.for_each_index(visits.size(), [&](std::size_t i) { ++visits[i]; });
    second_done = true;
  });
  second.join();
  first.join();
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

}  // namespace
}  // namespace kavro
