// The fast search and the presorted growth against the definition: every
// candidate partitioned and scored from scratch. Thousands of random sets with
// many ties, every field compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "exhaustive_split.h"
#include "fixtures.h"
#include "tree_checks.h"
#include "tree_links.h"
#include "common/errors.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "learner/leaf_label.h"
#include "learner/split_search.h"

namespace kavro {
namespace {

using testing::bits;
using testing::fields_of;
using testing::Rng;
using testing::SampleStore;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Few distinct values per feature (many ties), with the values that compare
// oddly: NaN, -0.0 beside 0.0, infinities, a subnormal.
float random_value(Rng& rng, std::size_t n_distinct) {
  static const float kPool[] = {0.0f, -0.0f, 1.0f, -1.0f, kNaN, kInf, -kInf, 0.5f,
                                1e-45f, 2.0f, -3.25f, 1e30f, 7.0f, -0.5f};
  return kPool[rng.below(std::min(n_distinct, std::size(kPool)))];
}

struct RandomSetOptions {
  bool ragged = false;  // rows longer than the first
};

SampleStore random_set(Rng& rng, RandomSetOptions options = {}) {
  const std::size_t size_choice = rng.below(4);
  const std::size_t n_samples = size_choice < 3 ? size_choice + 1 : 1 + rng.below(60);
  const std::size_t n_features = 1 + rng.below(8);
  const std::size_t n_classes = 1 + rng.below(10);
  const std::size_t n_distinct = 2 + rng.below(13);
  static const std::int32_t kLabels[] = {0, 1, -1, 2, 7, -100, 2147483647, -2147483647 - 1, 42, 3};
  SampleStore store;
  for (std::size_t k = 0; k < n_samples; ++k) {
    const std::size_t length = n_features + (options.ragged && k > 0 ? rng.below(3) : 0);
    std::vector<float> row(length);
    for (float& v : row) v = random_value(rng, n_distinct);
    store.add(std::move(row), kLabels[rng.below(n_classes)]);
  }
  return store;
}

std::string describe(const SampleStore& store) {
  std::string text;
  for (std::size_t i = 0; i < store.rows.size(); ++i) {
    text += "[";
    for (float v : store.rows[i]) text += std::to_string(v) + " ";
    text += "] -> " + std::to_string(store.labels[i]) + "\n";
  }
  return text;
}

TEST(SplitDifferential, FastSearchEqualsTheDefinition) {
  Rng rng(5);
  for (int trial = 0; trial < 4000; ++trial) {
    const SampleStore store = random_set(rng, {.ragged = trial % 3 == 0});
    const SplitCandidate expected = exhaustive_best_split(store.set());
    const SplitCandidate got = best_split(store.set());
    ASSERT_EQ(got.split_index, expected.split_index) << "trial " << trial << "\n" << describe(store);
    ASSERT_EQ(bits(got.split_value), bits(expected.split_value))
        << "trial " << trial << "\n" << describe(store);
    ASSERT_EQ(bits(got.cost), bits(expected.cost)) << "trial " << trial << "\n" << describe(store);
  }
}

// Larger sets, where most runs are skipped by the bound rather than scored:
// values from a wider pool so that many costs come close to the best one.
TEST(SplitDifferential, PruningNeverSkipsTheWinner) {
  Rng rng(17);
  for (int trial = 0; trial < 150; ++trial) {
    const std::size_t n_samples = 120 + rng.below(480);
    const std::size_t n_features = 1 + rng.below(3);
    const std::size_t n_classes = 2 + rng.below(5);
    const std::size_t n_values = 8 + rng.below(40);
    SampleStore store;
    for (std::size_t k = 0; k < n_samples; ++k) {
      std::vector<float> row(n_features);
      for (float& v : row) v = static_cast<float>(rng.below(n_values)) * 0.25f;
      // Labels mostly follow the first feature, so that good splits exist.
      const std::size_t label = rng.below(4) == 0 ? rng.below(n_classes)
                                                  : static_cast<std::size_t>(row[0]) % n_classes;
      store.add(std::move(row), static_cast<std::int32_t>(label));
    }
    const SplitCandidate expected = exhaustive_best_split(store.set());
    const SplitCandidate got = best_split(store.set());
    ASSERT_EQ(got.split_index, expected.split_index) << "trial " << trial;
    ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << "trial " << trial;
    ASSERT_EQ(bits(got.cost), bits(expected.cost)) << "trial " << trial;
  }
}

// Nodes of hundreds of classes, most of one or two samples, a few larger:
// nearly every split costs the same but for the rounding of its float sum
// over the class list, so the winner hangs on every rounding of that sum,
// and the sweep must evaluate most candidates exactly while bounding the
// rest. Distinct values (a run per sample) make many candidates.
TEST(SplitDifferential, ManyClassesOfFewSamplesMatchTheDefinition) {
  Rng rng(31);
  for (int trial = 0; trial < 24; ++trial) {
    const std::size_t n_samples = 200 + rng.below(500);
    const std::size_t n_features = 1 + rng.below(2);
    const std::size_t n_values = trial % 3 == 0 ? 16 : n_samples;
    SampleStore store;
    std::int32_t next_label = 0;
    std::vector<std::int32_t> labels;
    while (labels.size() < n_samples) {
      // Mostly one sample per class, some two or three, now and then a class
      // of 8 to 40 (some beyond the small counts the sweep tallies).
      const std::size_t choice = rng.below(20);
      const std::size_t size = choice < 14 ? 1 : choice < 18 ? 2 + rng.below(2) : 8 + rng.below(33);
      for (std::size_t k = 0; k < size && labels.size() < n_samples; ++k) labels.push_back(next_label);
      ++next_label;
    }
    for (std::size_t k = labels.size(); k-- > 1;) std::swap(labels[k], labels[rng.below(k + 1)]);
    for (std::size_t k = 0; k < n_samples; ++k) {
      std::vector<float> row(n_features);
      for (float& v : row) v = static_cast<float>(rng.below(n_values)) * 0.5f;
      store.add(std::move(row), labels[k]);
    }
    const SplitCandidate expected = exhaustive_best_split(store.set());
    const SplitCandidate got = best_split(store.set());
    const std::string context = "trial " + std::to_string(trial) + ", " +
                                std::to_string(next_label) + " classes";
    ASSERT_EQ(got.split_index, expected.split_index) << context;
    ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << context;
    ASSERT_EQ(bits(got.cost), bits(expected.cost)) << context;
  }
}

// A grown tree's fields, or the message of the failure that stopped growth.
template <typename Grow>
std::variant<std::vector<testing::NodeFields>, std::string> outcome_of(Grow&& grow) {
  try {
    return fields_of(grow());
  } catch (const LearnerError& e) {
    return std::string(e.what());
  }
}

TEST(SplitDifferential, EveryGrowthStrategyGrowsTheSameTree) {
  Rng rng(11);
  for (int trial = 0; trial < 1500; ++trial) {
    const bool ragged = trial % 4 == 0;
    const SampleStore store = random_set(rng, {.ragged = ragged});
    const RowSet set = store.set();
    const std::uint64_t max_depth =
        std::vector<std::uint64_t>{0, 1, 2, 3, 5, std::numeric_limits<std::uint64_t>::max()}
            [rng.below(6)];
    const auto grown_by = [&]<typename Strategy>() {
      return [&] {
        Strategy samples(set);
        std::vector<Node> nodes;
        grow_tree(nodes, 1, max_depth, samples);
        return nodes;
      };
    };
    const auto reference = outcome_of(grown_by.operator()<ExhaustiveSetGrowth>());
    const std::string context =
        "trial " + std::to_string(trial) + " max_depth " + std::to_string(max_depth) + "\n" +
        describe(store);
    ASSERT_EQ(outcome_of(grown_by.operator()<SetGrowth>()), reference) << context;
    // Presorted whenever the rows share a length.
    ASSERT_EQ(outcome_of([&] { return grow_nodes(store.training_set(), max_depth); }), reference) << context;
    if (std::holds_alternative<std::vector<testing::NodeFields>>(reference)) {
      ASSERT_EQ(preorder_link_defect(grow_nodes(store.training_set(), max_depth)), std::nullopt) << context;
    }
    if (!ragged) {
      ASSERT_TRUE(PresortedGrowth::coding_for(*set.data).has_value());
      // The 8-byte tags that sets too large for 4 bytes take, on the same sets.
      ASSERT_EQ(outcome_of([&] {
                  TrainingSet data = store.training_set();
                  WidePresortedGrowth samples(data, *WidePresortedGrowth::coding_for(data));
                  std::vector<Node> nodes;
                  grow_tree(nodes, 1, max_depth, samples);
                  return nodes;
                }),
                reference)
          << context;
    }
  }
}

// Runs `search` on a thread of its own and gives its result; one that has not
// ended after a minute fails the test and ends the process, since nothing can
// stop the thread: a sort that misplaces NaNs makes the search run forever.
template <typename Search>
auto within_a_minute(Search&& search, const std::string& context) {
  auto result = std::async(std::launch::async, std::forward<Search>(search));
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the search did not end within a minute: " << context;
    std::fflush(stdout);
    std::_Exit(1);
  }
  return result.get();
}

// Nodes of 1,024 entries and more sort their values by radix rather than by
// comparison, and only such nodes can mishandle the float images of NaNs with
// the sign bit set (what 0/0 gives on x86), subnormals or -0.0. The definition
// costs n^2 * f partitions, so the large sets are copies of a small one: every
// candidate of the copies costs, bit for bit, what it costs in one copy, and
// the tree of one copy is the tiled tree's (tiled_tree_difference).
TEST(SplitDifferential, LargeNodesWithAwkwardFloatsMatchTheDefinition) {
  static const float kAwkward[] = {
      0.0f, -0.0f, 1.0f, -1.0f, kInf, -kInf,
      std::bit_cast<float>(0x7fc00000u),  // NaN
      std::bit_cast<float>(0xffc00000u),  // NaN with the sign bit, as 0/0 gives on x86
      std::bit_cast<float>(0xff812345u),  // signalling NaN with the sign bit and a payload
      std::bit_cast<float>(0x7f800001u),  // signalling NaN
      std::bit_cast<float>(0x00000001u),  // smallest subnormal
      std::bit_cast<float>(0x80000001u),  // its negative
      std::bit_cast<float>(0x007fffffu),  // largest subnormal
      std::bit_cast<float>(0x807fffffu),  // its negative
      std::numeric_limits<float>::min(), -std::numeric_limits<float>::max()};
  Rng rng(23);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t period = 6 + rng.below(30);
    const std::size_t n_features = 1 + rng.below(3);
    const std::size_t n_classes = 1 + rng.below(4);
    SampleStore copy;
    for (std::size_t k = 0; k < period; ++k) {
      std::vector<float> row(n_features);
      for (float& v : row) v = kAwkward[rng.below(std::size(kAwkward))];
      copy.add(std::move(row), static_cast<std::int32_t>(rng.below(n_classes)));
    }
    const std::size_t n_copies = (1024 + rng.below(1500) + period - 1) / period;
    SampleStore tiled;
    for (std::size_t c = 0; c < n_copies; ++c) {
      for (std::size_t k = 0; k < copy.rows.size(); ++k) tiled.add(copy.rows[k], copy.labels[k]);
    }
    const std::string context = "trial " + std::to_string(trial) + ", " + std::to_string(n_copies) +
                                " copies of\n" + describe(copy);

    const SplitCandidate expected = exhaustive_best_split(copy.set());
    const SplitCandidate got = within_a_minute([&] { return best_split(tiled.set()); }, context);
    ASSERT_EQ(got.split_index, expected.split_index) << context;
    ASSERT_EQ(bits(got.split_value), bits(expected.split_value)) << context;
    ASSERT_EQ(bits(got.cost), bits(expected.cost)) << context;

    const std::uint64_t max_depth = 2 + rng.below(5);
    std::vector<Node> reference;
    ExhaustiveSetGrowth by_definition(copy.set());
    grow_tree(reference, 1, max_depth, by_definition);
    const RowSet set = tiled.set();
    const std::vector<Node> by_sets = within_a_minute(
        [&] {
          std::vector<Node> nodes;
          SetGrowth set_growth(set);
          grow_tree(nodes, 1, max_depth, set_growth);
          return nodes;
        },
        context);
    ASSERT_EQ(testing::tiled_tree_difference(by_sets, reference, max_depth), std::nullopt) << context;
    const NodeArray presorted = within_a_minute([&] { return grow_nodes(tiled.training_set(), max_depth); }, context);
    ASSERT_EQ(testing::tiled_tree_difference(presorted, reference, max_depth), std::nullopt) << context;
  }
}

}  // namespace
}  // namespace kavro
