/*
 * Checks the exhaustive split search on tables small enough to work out by hand, together with the
 * partition into groups that its costs rest on and the packing of a sample's key, class and run
 * flag into one integer tag. Each search case builds a SampleStore, passes its set to best_split
 * and compares the winning feature, threshold and cost with literal results. Floats are compared
 * by bit pattern, so a cost one rounding step off or a zero of the wrong sign fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "common/errors.h"
#include "learner/split_search.h"
#include "learner/split_sweep.h"

namespace kavro {
namespace {

using testing::bits;
using testing::SampleStore;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct SearchCase {
  std::string name;
  std::vector<std::vector<float>> rows;
  std::vector<std::int32_t> labels;
  SplitCandidate expected;
};

// Going left takes value < threshold, so the smallest value as threshold sends nothing left. In
// "tie by sample", threshold 5 leaves labels 0, 1, 1 on the left and a lone 0 on the right: 3/4 *
// 4/9 = 1/3. Threshold 3 mirrors it at the same cost, so sample 0 wins over sample 2.
TEST(BestSplit, ChoosesCheapestThenEarliestSampleThenLowestFeature) {
  const std::vector<SearchCase> cases = {
      {"single sample: feature 0, its own value", {{7.5f, 2.0f}}, {3}, {0, 7.5f, 0.0f}},
      {"one label: first sample's feature 0", {{4.0f, 1.0f}, {2.0f, 9.0f}, {3.0f, 3.0f}}, {5, 5, 5},
       {0, 4.0f, 0.0f}},
      {"two samples", {{1.0f}, {2.0f}}, {0, 1}, {0, 2.0f, 0.0f}},
      {"tie by feature: lowest index", {{1.0f, 1.0f}, {2.0f, 2.0f}}, {0, 1}, {0, 2.0f, 0.0f}},
      {"tie by sample: earliest", {{5.0f}, {1.0f}, {3.0f}, {4.0f}}, {0, 0, 1, 1},
       {0, 5.0f, std::bit_cast<float>(0x3EAAAAAAu)}},
      {"NaN never goes left", {{kNaN}, {1.0f}, {2.0f}}, {0, 1, 1},
       {0, 2.0f, std::bit_cast<float>(0x3EAAAAABu)}},  // 0.5 * (2/3), right group only
      {"values beyond the first row's length are ignored", {{1.0f}, {2.0f, -5.0f}, {3.0f, 0.0f}},
       {0, 1, 1}, {0, 2.0f, 0.0f}},
  };
  for (const SearchCase& c : cases) {
    const SampleStore store(c.rows, c.labels);
    const SplitCandidate got = best_split(store.set());
    EXPECT_EQ(got.split_index, c.expected.split_index) << c.name;
    EXPECT_EQ(bits(got.split_value), bits(c.expected.split_value)) << c.name;
    EXPECT_EQ(bits(got.cost), bits(c.expected.cost)) << c.name;
  }
}

// Both zeros split off -1 and -2 and leave two pure groups, cost 0. Sample 1 holds -0.0 and
// precedes sample 2, so its sign bit must survive into the result.
TEST(BestSplit, NegativeZeroThresholdKeepsItsBits) {
  // -0.0 and 0.0 compare equal; the earliest sample's own value is the threshold.
  const SampleStore store = SampleStore::column({3.0f, -0.0f, 0.0f, -1.0f, -2.0f}, {1, 1, 1, 0, 0});
  const SplitCandidate got = best_split(store.set());
  EXPECT_EQ(bits(got.split_value), bits(-0.0f));
  EXPECT_EQ(bits(got.cost), bits(0.0f));
}

TEST(SplitIntoGroups, KeepsInputOrderInBothGroups) {
  const SampleStore store = SampleStore::column({3.0f, 1.0f, 2.0f, 0.5f, kNaN}, {0, 0, 0, 0, 0});
  const RowSet set = store.set();
  // The groups hold sample positions, not values. Sample 2 equals the threshold and goes right, as
  // does the NaN at position 4.
  const SplitGroups groups = split_into_groups(0, 2.0f, set);
  EXPECT_EQ(groups.left, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(groups.right, (std::vector<std::size_t>{0, 2, 4}));

  // Every comparison with NaN is false, so a NaN threshold leaves the left group empty.
  const SplitGroups nan_threshold = split_into_groups(0, kNaN, set);
  EXPECT_TRUE(nan_threshold.left.empty());
  EXPECT_EQ(nan_threshold.right, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(BestSplit, RejectsSetsItCannotSearch) {
  struct Case {
    std::string name;
    std::vector<std::vector<float>> rows;
    std::vector<std::int32_t> labels;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"no samples", {}, {}, "no training pairs"},
      {"first row without values", {{}, {2.0f}}, {1, 1}, "the first row has no feature values"},
      {"row shorter than the first", {{1.0f, 2.0f}, {3.0f}}, {1, 1},
       "a row has 1 feature values, fewer than the 2 of the first row"},
  };
  for (const Case& c : cases) {
    SampleStore store;
    for (std::size_t i = 0; i < c.rows.size(); ++i) store.add(c.rows[i], c.labels[i]);
    try {
      best_split(store.set());
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const LearnerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// A tag needs the key's bits, the class's bits and one flag bit. 2^30 keys with 2 classes take 30
// + 1 + 1 = 32 and just fit 4 bytes; one key more needs 31 and does not.
TEST(RunCoding, PacksKeysClassesAndRunFlagsOnlyWhenTheyFit) {
  struct Case {
    std::uint64_t n_keys;
    std::uint64_t n_classes;
    std::optional<unsigned> class_bits;  // of 4-byte tags; nullopt: they take 8
  };
  const std::vector<Case> cases = {
      {1, 1, 0u},          {500'000, 5, 3u},          {1ull << 31, 1, 0u},
      {1ull << 30, 2, 1u}, {(1ull << 30) + 1, 2, {}}, {1ull << 16, 1ull << 15, 15u},
      {1ull << 16, (1ull << 15) + 1, {}},             {1ull << 32, 1, {}},
  };
  const auto round_trip = [](const auto& coding, std::uint64_t n_keys, std::uint64_t n_classes) {
    // Keys and classes count from 0, so the last ones are the largest a coding must hold. With
    // 2^16 keys and 2^15 classes they fill their fields with ones, and any overlap between fields
    // would show.
    const auto last_key = static_cast<std::uint32_t>(n_keys - 1);
    const auto last_class = static_cast<std::uint32_t>(n_classes - 1);
    for (const bool starts : {false, true}) {
      const auto tag = coding.make(last_key, last_class, starts);
      EXPECT_EQ(coding.key(tag), last_key);
      EXPECT_EQ(coding.class_id(tag), last_class);
      EXPECT_EQ(coding.starts_run(tag), starts);
      // Flipping the flag must work in both directions and leave the key and class as they were.
      EXPECT_EQ(coding.starts_run(coding.with_start(tag, !starts)), !starts);
      EXPECT_EQ(coding.key(coding.with_start(tag, !starts)), last_key);
      EXPECT_EQ(coding.class_id(coding.with_start(tag, !starts)), last_class);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_keys) + " x " + std::to_string(c.n_classes));
    const auto narrow = RunCoding<std::uint32_t>::fitting(c.n_keys, c.n_classes);
    // Must hold before the dereferences below: a coding without expected class bits would
    // otherwise read an empty optional.
    ASSERT_EQ(narrow.has_value(), c.class_bits.has_value());
    if (narrow) {
      EXPECT_EQ(narrow->class_bits, *c.class_bits);
      round_trip(*narrow, c.n_keys, c.n_classes);
    }
    // Every set of fewer than 2^32 samples fits 8 bytes.
    const auto wide = RunCoding<std::uint64_t>::fitting(c.n_keys, c.n_classes);
    ASSERT_TRUE(wide.has_value());
    round_trip(*wide, c.n_keys, c.n_classes);
  }
}

}  // namespace
}  // namespace kavro
