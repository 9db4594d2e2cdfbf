#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "learner/criterion.h"

namespace kavro {

// Gini cost of a binary split:
//
//   cost = sum over the non-empty groups g (left, then right) of
//          (1 - sum over c in classes of p(g, c)^2) * (|g| / N)
//
// with p(g, c) = count(g, c) / |g| and N = |left| + |right|, every step one
// single-precision operation in the order GiniCriterion (criterion.h) writes
// out. left_counts[c] and right_counts[c] count the samples of each group
// whose label is classes[c]. A group's size may exceed the sum of its counts
// (labels not listed in classes add to no proportion).
inline float gini_from_counts(std::span<const std::uint64_t> left_counts, std::uint64_t left_size,
                              std::span<const std::uint64_t> right_counts,
                              std::uint64_t right_size) noexcept {
  return GiniCriterion::cost<std::uint64_t>(left_counts, left_size, right_counts, right_size,
                                            left_size + right_size);
}

// The float that `count` additions of `term` to 0, one after the other, each
// rounded to nearest (ties to even), come to: what a score sums over a group
// whose classes all hold one sample, every term the same. `term` must be
// positive and normal, and the sum stay below 2^127.
//
// Within a binade [2^e, 2^(e + 1)) the sum is a whole number of units
// U = 2^(e - 23), and adding term = (w + f) U, w whole and 0 <= f < 1, gives
// the sum plus w or w + 1 units: w for f < 1/2, w + 1 above, and at f = 1/2
// (a tie) the even one of the two results, which after one such addition
// makes the increment fixed as well (w when w is even, w + 1 when odd). So
// the additions are taken as many at a time as keep the sum two units below
// the binade's end, which no rounding can then reach; the ones near it, and
// the first of a tie, one by one in float. An increment of 0 leaves the sum
// where it is for good. At most a few additions per binade are made one by
// one, and the sum passes through at most 24 + log2(count) binades.
inline float repeated_float_sum(float term, std::uint64_t count) noexcept {
  if (count == 0) return 0.0f;
  float sum = term;  // 0 + term is exact
  std::uint64_t left = count - 1;
  constexpr std::uint64_t kUnitsPerBinade = std::uint64_t{1} << 24;
  while (left > 0) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    const double unit = std::ldexp(1.0, biased - 150);
    const double ratio = static_cast<double>(term) / unit;  // exact: unit is a power of 2
    const double whole = std::floor(ratio);
    const double fraction = ratio - whole;
    if (fraction == 0.5) {
      // A tie: one addition in float, after which the sum's units are even.
      sum = sum + term;
      --left;
      const std::uint32_t after = std::bit_cast<std::uint32_t>(sum);
      if (static_cast<int>((after >> 23) & 0xFF) != biased || left == 0) continue;
    }
    const double increment_units =
        fraction < 0.5 ? whole
                       : (fraction > 0.5 ? whole + 1.0
                                         : whole + (std::fmod(whole, 2.0) == 0.0 ? 0.0 : 1.0));
    if (increment_units == 0.0) return sum;  // every further addition rounds away
    const std::uint64_t now = (std::bit_cast<std::uint32_t>(sum) & 0x7FFFFFu) | 0x800000u;
    const double room =
        now + 2 < kUnitsPerBinade ? static_cast<double>(kUnitsPerBinade - 2 - now) : 0.0;
    std::uint64_t steps =
        room >= increment_units ? static_cast<std::uint64_t>(room / increment_units) : 0;
    if (steps > left) steps = left;
    if (steps > 0) {
      const double total_units =
          static_cast<double>(now) + static_cast<double>(steps) * increment_units;
      sum = static_cast<float>(total_units * unit);  // a whole number of units below 2^24: exact
      left -= steps;
    }
    if (left > 0) {
      sum = sum + term;  // near the binade's end: in float
      --left;
    }
  }
  return sum;
}

}  // namespace kavro
