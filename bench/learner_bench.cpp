// Benchmarks of the learner alone (no Python): the split search of a root set,
// the exhaustive reference search beside it, whole fits at a depth limit and
// without one, and predicts of the training rows with those trees.
//
// The synthetic data is the same, value for value, as that of
// bench/compare_sklearn.py (see `synthetic` below), so that C++ and Python
// figures describe the same trees. Data is generated once per shape, before the
// first timed iteration, and every figure is wall-clock time per iteration:
// the work spreads over the worker pool, so the calling thread's CPU time would
// understate it. The pool's size comes from KAVRO_NUM_THREADS, as in the module.
//
//   learner_bench                                   everything (minutes)
//   learner_bench --benchmark_filter='n:(2000|50000)/'   skip the 500,000-row cases

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "tree/decision_tree.h"
#include "learner/training_set.h"
#include "learner/split_search.h"
#include "common/worker_pool.h"

#include "exhaustive_split.h"

namespace {

// ---------------------------------------------------------------------------
// Synthetic data. A counter-based generator (the splitmix64 finaliser over a
// Weyl sequence) so that the Python side can compute the same numbers in bulk
// with numpy instead of stepping a sequential generator ten million times.
// Labels come from integer arithmetic only, so both sides agree exactly.

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kSeed = 20240605ull;

std::uint64_t draw(std::uint64_t stream, std::uint64_t k) {
  std::uint64_t z = kGolden * ((stream << 40) + k + 1) + kSeed;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

struct Dataset {
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  // The same rows as a training set, for split search, and its root set.
  std::unique_ptr<kavro::TrainingSet> data;
  std::vector<std::size_t> all_rows;
  kavro::RowSet root() const { return kavro::RowSet{data.get(), all_rows}; }
};

// n rows of f features in [0, 1): 24-bit fractions, except every fourth feature,
// which takes one of 16 values (long runs of ties). The label is the class with
// the highest integer-weighted sum of the centred features (lowest class on
// ties: the classes are roughly balanced, the boundaries oblique), and
// one row in ten gets a random label instead, so that an unlimited tree has to
// isolate noise and grows large.
Dataset synthetic(std::size_t n, std::size_t f, std::size_t c) {
  std::vector<std::int64_t> weights(c * f);
  for (std::size_t k = 0; k < c * f; ++k) weights[k] = static_cast<std::int64_t>(draw(2, k) >> 60) - 8;

  Dataset d;
  d.x.resize(n);
  d.y.resize(n);
  std::vector<std::int64_t> scaled(f);  // (the value - 0.5) times 2^24, exactly
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float>& row = d.x[i];
    row.resize(f);
    for (std::size_t j = 0; j < f; ++j) {
      std::uint64_t r = draw(1, i * f + j) >> 40;
      if (j % 4 == 3) r = (r >> 20) << 20;
      scaled[j] = static_cast<std::int64_t>(r) - (1 << 23);
      row[j] = static_cast<float>(r) / 16777216.0f;
    }
    std::size_t best_class = 0;
    std::int64_t best_score = 0;
    for (std::size_t k = 0; k < c; ++k) {
      std::int64_t score = 0;
      for (std::size_t j = 0; j < f; ++j) score += weights[k * f + j] * scaled[j];
      if (k == 0 || score > best_score) {
        best_score = score;
        best_class = k;
      }
    }
    if ((draw(3, i) >> 32) % 10 == 0) best_class = (draw(4, i) >> 32) % c;
    d.y[i] = static_cast<std::int32_t>(best_class);
  }

  d.data = std::make_unique<kavro::TrainingSet>(d.x, d.y);
  d.all_rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) d.all_rows[i] = i;
  return d;
}

// One dataset per shape, kept for the whole run (the 500,000-row one is only
// built when a benchmark that needs it runs).
const Dataset& dataset(std::size_t n, std::size_t f, std::size_t c) {
  static std::map<std::tuple<std::size_t, std::size_t, std::size_t>, Dataset> cache;
  auto key = std::make_tuple(n, f, c);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, synthetic(n, f, c)).first;
  return it->second;
}

struct TreeShape {
  std::int64_t nodes = 0;
  std::int64_t leaves = 0;
  std::int64_t depth = 0;
};

TreeShape shape_of(const kavro::DecisionTree& tree) {
  TreeShape shape;
  for (const kavro::Node& node : tree.nodes()) {
    ++shape.nodes;
    if (node.target) ++shape.leaves;
    shape.depth = std::max(shape.depth, static_cast<std::int64_t>(node.depth));
  }
  return shape;
}

// ---------------------------------------------------------------------------

void set_shape_counters(benchmark::State& state, std::size_t n) {
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The fast search on the whole training set (the root node's search).
void BM_BestSplit(benchmark::State& state) {
  const Dataset& d = dataset(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::best_split(d.root()));
  set_shape_counters(state, d.all_rows.size());
}

// The same search by the definition; compare with BM_BestSplit of the same shape.
void BM_ExhaustiveBestSplit(benchmark::State& state) {
  const Dataset& d = dataset(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::exhaustive_best_split(d.root()));
  set_shape_counters(state, d.all_rows.size());
}

// A whole fit, as DecisionTree::fit is called by the module: the rows are
// copied before each iteration (fit takes them by value) and the tree is freed
// after it, both outside the timed region.
void BM_Fit(benchmark::State& state) {
  const Dataset& d = dataset(state.range(0), state.range(1), state.range(2));
  const auto max_depth = static_cast<std::uint64_t>(state.range(3));
  TreeShape shape;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<float>> x = d.x;
    std::vector<std::int32_t> y = d.y;
    std::optional<kavro::DecisionTree> tree;
    tree.emplace(max_depth);
    state.ResumeTiming();

    tree->fit(std::move(x), std::move(y));

    state.PauseTiming();
    shape = shape_of(*tree);
    tree.reset();
    state.ResumeTiming();
  }
  set_shape_counters(state, d.x.size());
  state.counters["nodes"] = static_cast<double>(shape.nodes);
  state.counters["leaves"] = static_cast<double>(shape.leaves);
  state.counters["depth"] = static_cast<double>(shape.depth);
}

// Predict of every training row with the tree grown from them, as the module
// calls it: the rows are copied before each iteration, outside the timed region.
void BM_Predict(benchmark::State& state) {
  const Dataset& d = dataset(state.range(0), state.range(1), state.range(2));
  kavro::DecisionTree tree(static_cast<std::uint64_t>(state.range(3)));
  tree.fit(d.x, d.y);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<float>> x = d.x;
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree.predict(std::move(x)));
  }
  set_shape_counters(state, d.x.size());
  state.counters["nodes"] = static_cast<double>(tree.nodes().size());
}

struct Shape {
  std::int64_t n, f, c;
  std::int64_t iterations;  // 0: let the framework choose
};
// The 500,000-row cases take seconds each: a few iterations say enough.
constexpr Shape kShapes[] = {{2000, 8, 3, 0}, {50000, 16, 4, 0}, {500000, 20, 5, 3}};

void register_benchmarks() {
  for (const Shape& s : kShapes) {
    auto* b = benchmark::RegisterBenchmark("BM_BestSplit", BM_BestSplit)
                  ->Args({s.n, s.f, s.c})
                  ->ArgNames({"n", "f", "c"})
                  ->UseRealTime()
                  ->Unit(benchmark::kMillisecond);
    if (s.iterations) b->Iterations(s.iterations);
  }
  // O(n^2 f) with an allocation per candidate: the 2,000-row set is the largest
  // it finishes on in reasonable time.
  benchmark::RegisterBenchmark("BM_ExhaustiveBestSplit", BM_ExhaustiveBestSplit)
      ->Args({kShapes[0].n, kShapes[0].f, kShapes[0].c})
      ->ArgNames({"n", "f", "c"})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  for (const Shape& s : kShapes) {
    for (std::int64_t depth : {8, 0}) {
      auto* b = benchmark::RegisterBenchmark("BM_Fit", BM_Fit)
                    ->Args({s.n, s.f, s.c, depth})
                    ->ArgNames({"n", "f", "c", "depth"})
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
      if (s.iterations) b->Iterations(s.iterations);
    }
  }
  for (const Shape& s : kShapes) {
    for (std::int64_t depth : {8, 0}) {
      benchmark::RegisterBenchmark("BM_Predict", BM_Predict)
          ->Args({s.n, s.f, s.c, depth})
          ->ArgNames({"n", "f", "c", "depth"})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Prints the usual console table and, at the end, how many times faster the
// fast search is than the exhaustive one on every shape both ran on.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (run.run_name.function_name == "BM_BestSplit") fast_[run.run_name.args].push_back(seconds);
      if (run.run_name.function_name == "BM_ExhaustiveBestSplit") {
        slow_[run.run_name.args].push_back(seconds);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& [shape, slow_times] : slow_) {
      auto fast = fast_.find(shape);
      if (fast == fast_.end()) continue;
      const double ratio = median(slow_times) / median(fast->second);
      GetOutputStream() << "exhaustive_best_split / best_split on " << shape << ": " << ratio
                        << " x\n";
    }
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  std::map<std::string, std::vector<double>> fast_, slow_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("kavro_threads",
                              std::to_string(kavro::WorkerPool::shared().num_threads()));
  register_benchmarks();
  RatioReporter reporter(isatty(STDOUT_FILENO) ? RatioReporter::OO_ColorTabular
                                               : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
