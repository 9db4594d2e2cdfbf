/*
 * Pins the split cost down to its exact float bits, because a change in rounding can alter which
 * of two nearly equal splits wins. A table of label groups goes through cost_of to gini_index, and
 * a second test passes the same kind of data as counts to gini_from_counts, requiring identical
 * bits from both routes.
 */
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

}  // namespace
}  // namespace kavro
