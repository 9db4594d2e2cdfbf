// Features of few distinct values grow by exact histograms in the presorted
// growth: on sets of thousands of rows (tens of thousands now and then, whose
// nodes are counted block by block), deep enough for many generations of
// children derived from their parents' histograms, the tree must be the one
// that searching every node's own set by sorted entries grows.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"

namespace kavro {
namespace {

using testing::fields_of;
using testing::Rng;
using testing::SampleStore;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(HistogramSweep, LowCardinalityTreesEqualSortedSearchTrees) {
  static const float kPool[] = {0.0f, -0.0f, 1.0f, -1.0f, kInf, -kInf,
                                std::bit_cast<float>(0x7fc00000u),  // NaN
                                std::bit_cast<float>(0xffc00000u),  // NaN with the sign bit
                                2.0f, 3.0f, 4.0f, 5.0f, 0.25f, 1e-45f, 7.0f, 8.0f};
  Rng rng(2027);
  for (int trial = 0; trial < 16; ++trial) {
    // Now and then nodes large enough to be counted in several blocks of
    // keys, and features enough to be counted in several groups.
    const std::size_t n_samples = trial % 5 == 4 ? 30000 + rng.below(20000) : 2000 + rng.below(12000);
    const std::size_t n_features = trial % 2 == 1 ? 8 + rng.below(9) : 1 + rng.below(5);
    const std::size_t n_classes = 1 + rng.below(5);
    // Now and then features of a value per row beside them, which keep their
    // sorted entries: one, or most of them (the others' histograms are then
    // counted feature by feature).
    const std::size_t n_wide = trial % 4 != 3 ? 0 : trial % 8 == 7 ? std::max<std::size_t>(1, 2 * n_features / 3) : 1;
    std::vector<std::vector<float>> values_of(n_features);
    for (auto& values : values_of) {
      const std::size_t n_values = 2 + rng.below(15);
      for (std::size_t v = 0; v < n_values; ++v) values.push_back(kPool[rng.below(std::size(kPool))]);
    }
    SampleStore store;
    for (std::size_t k = 0; k < n_samples; ++k) {
      std::vector<float> row(n_features);
      std::uint64_t score = 0;
      for (std::size_t f = 0; f < n_features; ++f) {
        const std::size_t pick = rng.below(values_of[f].size());
        row[f] = values_of[f][pick];
        score += pick * (f + 1);
      }
      for (std::size_t f = 0; f < n_wide; ++f) {
        row[f] = static_cast<float>((k * (7919 + 2 * f)) % n_samples);
      }
      const std::uint64_t label = rng.below(5) == 0 ? rng.below(n_classes) : score % n_classes;
      store.add(std::move(row), static_cast<std::int32_t>(label));
    }
    const std::uint64_t max_depth = trial % 3 == 0 ? 6 : 0;
    const std::string context = "trial " + std::to_string(trial) + ": " +
                                std::to_string(n_samples) + " x " + std::to_string(n_features) +
                                ", " + std::to_string(n_classes) + " classes, max_depth " +
                                std::to_string(max_depth);

    std::vector<Node> reference;
    const RowSet set = store.set();
    SetGrowth by_sets(set);
    grow_tree(reference, 1, max_depth, by_sets);
    ASSERT_EQ(fields_of(grow_nodes(store.training_set(), max_depth)), fields_of(reference))
        << context;
    TrainingSet data = store.training_set();
    WidePresortedGrowth wide(data, *WidePresortedGrowth::coding_for(data));
    std::vector<Node> wide_nodes;
    grow_tree(wide_nodes, 1, max_depth, wide);
    ASSERT_EQ(fields_of(wide_nodes), fields_of(reference)) << context << " (8-byte tags)";
  }
}

}  // namespace
}  // namespace kavro
