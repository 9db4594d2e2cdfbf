#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "learner/gini.h"
#include "exhaustive_split.h"
#include "fixtures.h"

namespace kavro {
namespace {

using testing::bits;

struct GiniCase {
  std::string name;
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  std::vector<std::int32_t> classes;
  std::uint32_t expected_bits;
};

// Groups are given by their labels; feature values play no part in the cost.
float cost_of(const GiniCase& c) {
  const std::vector<std::optional<std::int32_t>> left(c.left.begin(), c.left.end());
  const std::vector<std::optional<std::int32_t>> right(c.right.begin(), c.right.end());
  return gini_index(left, right, c.classes);
}

TEST(GiniIndex, BitPatterns) {
  // The order of operations shows in the bits. The stepwise case is 3/4 * 4/9, mathematically 1/3,
  // but ends one step below the nearest float 0x3EAAAAAB; listing the same classes as 0 2 1 shifts
  // the result by two steps.
  const std::vector<GiniCase> cases = {
      {"both groups empty", {}, {}, {1, 2}, 0x00000000},
      {"empty left group", {}, {1, 2}, {1, 2}, 0x3F000000},  // 0.5
      {"pure groups", {1}, {2}, {1, 2}, 0x00000000},
      {"listed label absent from a group", {1, 1}, {2, 2, 2}, {1, 2, 7}, 0x00000000},
      {"label missing from classes", {1, 9}, {}, {1}, 0x3F400000},  // 1 - 0.25
      {"no classes: sum of weights", {5}, {6, 6, 6}, {}, 0x3F800000},
      {"stepwise one third", {1, 1, 2}, {2}, {1, 2}, 0x3EAAAAAA},
      {"class order 0 1 2", {0, 0, 0, 0, 2, 0, 0}, {2, 0, 1, 2, 2}, {0, 1, 2}, 0x3EC09C08},
      {"class order 0 2 1", {0, 0, 0, 0, 2, 0, 0}, {2, 0, 1, 2, 2}, {0, 2, 1}, 0x3EC09C0A},
      {"weight is a quotient first", {1}, {1, 0, 1, 0, 0}, {0, 1}, 0x3ECCCCCB},
  };
  for (const GiniCase& c : cases) {
    EXPECT_EQ(bits(cost_of(c)), c.expected_bits) << c.name;
  }
}

TEST(GiniIndex, CountsAndGroupsAgree) {
  // The counting front end must add nothing to the arithmetic of the counts.
  const std::vector<std::uint64_t> left = {4, 0, 1};
  // Counts match the classes by position: one 0, one 1 and three 2s.
  const std::vector<std::uint64_t> right = {1, 1, 3};
  const GiniCase c{"", {0, 0, 0, 0, 2}, {2, 0, 1, 2, 2}, {0, 1, 2}, 0};
  EXPECT_EQ(bits(gini_from_counts(left, 5, right, 5)), bits(cost_of(c)));
}

// The jumps through each binade against the additions one by one: the
// squared shares of one sample in groups of every size up to 2^24 (the terms
// a score of one-sample classes sums), terms whose units fall on a tie in
// some binade (half a unit, one and a half, and the odd and even wholes
// beside them), and terms so small beside the sum that it stops growing.
TEST(RepeatedFloatSum, EqualsTheAdditionsOneByOne) {
  const auto one_by_one = [](float term, std::uint64_t count) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < count; ++i) sum = sum + term;
    return sum;
  };
  std::vector<float> terms = {1.0f, 0.5f, 0x1.8p-24f, 0x1.4p-23f, 0x1.6p-22f, 0x1p-24f,
                              0x1.000002p-10f, 0x1.fffffep-30f, 0x1p-48f};
  testing::Rng rng(29);
  for (int i = 0; i < 60; ++i) {
    const float share = 1.0f / static_cast<float>(1 + rng.below(std::uint64_t{1} << (1 + i % 24)));
    terms.push_back(share * share);
  }
  for (const float term : terms) {
    for (const std::uint64_t count : {0ull, 1ull, 2ull, 3ull, 7ull, 255ull, 4097ull, 70001ull,
                                      1ull + rng.below(300000), 1ull + rng.below(3000000)}) {
      ASSERT_EQ(bits(repeated_float_sum(term, count)), bits(one_by_one(term, count)))
          << "term " << term << " (" << bits(term) << "), count " << count;
    }
  }
}

// The blocks' jumps against the additions one by one, on class lists of
// mostly counts 0 to 3, now and then one of 8 to 67 (tallied, or beyond the
// tallies, which makes its block go class by class), for group sizes from
// those of the counts to far larger (terms far smaller than the sum), and
// blocks of 1 to 256 classes.
TEST(BlockedFloatSum, EqualsTheAdditionsOneByOne) {
  testing::Rng rng(37);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n_classes = 1 + rng.below(trial % 4 == 0 ? 20000 : 3000);
    std::vector<std::uint64_t> counts(n_classes);
    std::uint64_t size = 0;
    const std::size_t big_every = 1 + rng.below(2000);
    for (std::uint64_t& c : counts) {
      c = rng.below(big_every) == 0 ? 8 + rng.below(60) : rng.below(1 + rng.below(4));
      size += c;
    }
    size = std::max<std::uint64_t>(size, 1) * (1 + (trial % 3 == 0 ? rng.below(5000) : 0));
    const float s = static_cast<float>(size);
    const auto square = [&](std::uint64_t q) {
      const float p = static_cast<float>(q) / s;
      return p * p;
    };
    const auto add_classes = [&](float sum, std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) sum = sum + square(counts[c]);
      return sum;
    };
    float squares[kTallySlots];
    for (std::size_t q = 0; q < kTallySlots; ++q) squares[q] = square(q);
    const std::size_t shift = rng.below(9);
    const std::size_t n_blocks = (n_classes + (std::size_t{1} << shift) - 1) >> shift;
    std::vector<std::uint64_t> tallies(n_blocks * kTallySlots, 0);
    for (std::size_t c = 0; c < n_classes; ++c) {
      if (counts[c] > 0) ++tallies[(c >> shift) * kTallySlots + tally_slot(counts[c])];
    }
    ASSERT_EQ(bits(blocked_float_sum(n_classes, shift, tallies.data(), kTallySlots, squares,
                                     add_classes)),
              bits(add_classes(0.0f, 0, n_classes)))
        << "trial " << trial << ": " << n_classes << " classes, size " << size << ", blocks of "
        << (std::size_t{1} << shift);
  }
}

}  // namespace
}  // namespace kavro
