#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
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

// The tallies of blocked_float_sum: per block of classes, how many hold each
// count from 1 to kTallySlots - 1, and in slot 0 how many a larger one.
inline constexpr std::size_t kTallySlots = 16;
inline std::size_t tally_slot(std::uint64_t count) noexcept {
  return count < kTallySlots ? count : 0;
}

// The float sum, one addition after the other from 0, of the terms of a list
// of classes, term(c) = fl(fl(count_c / s)^2) for a class of count count_c
// (0 for count 0), given by blocks of 2^shift classes: `tallies` holds
// kTallySlots counts per block, block b's at tallies + b * stride, and
// squares[q] is the term of count q for q below kTallySlots.
// add_classes(sum, begin, end) adds the terms of classes [begin, end) to
// `sum` one by one.
//
// Adding 0 changes nothing. Within a binade of the sum where no term of a
// small count falls on a tie, adding the term of count q adds a fixed
// number of units (repeated_float_sum says why), so a block whose classes
// all hold small counts (or none), and whose additions keep the sum two
// units below the binade's end, adds its tallies times those numbers at
// once; every other block, the first that the sum starts in included, is
// added class by class.
template <typename AddClasses>
float blocked_float_sum(std::size_t n_classes, std::size_t shift, const std::uint64_t* tallies,
                        std::size_t stride, const float* squares, AddClasses&& add_classes) {
  float sum = 0.0f;
  int binade = -1;
  double unit = 0.0;
  double units_of[kTallySlots] = {};
  unsigned ties = 0;
  const std::size_t n_blocks = (n_classes + (std::size_t{1} << shift) - 1) >> shift;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::uint64_t* const held = tallies + b * stride;
    const std::size_t begin = b << shift;
    const std::size_t end = std::min(n_classes, begin + (std::size_t{1} << shift));
    if (held[0] == 0) {
      unsigned used = 0;
      for (std::size_t q = 1; q < kTallySlots; ++q) used |= held[q] != 0 ? 1u << q : 0u;
      if (used == 0) continue;  // every class of the block holds count 0
      if (sum != 0.0f) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
        const int biased = static_cast<int>((bits >> 23) & 0xFF);
        if (biased != binade) {
          binade = biased;
          unit = std::ldexp(1.0, biased - 150);
          ties = 0;
          for (std::size_t q = 1; q < kTallySlots; ++q) {
            const double ratio = static_cast<double>(squares[q]) / unit;  // exact
            if (!(ratio < 0x1p30)) {
              units_of[q] = 0x1p30;  // beyond any binade's room
              continue;
            }
            const double whole = std::floor(ratio);
            const double fraction = ratio - whole;
            if (fraction == 0.5) ties |= 1u << q;
            units_of[q] = fraction < 0.5 ? whole : whole + 1.0;
          }
        }
        if ((used & ties) == 0) {
          double total = static_cast<double>((bits & 0x7FFFFFu) | 0x800000u);
          for (std::size_t q = 1; q < kTallySlots; ++q) {
            total = total + static_cast<double>(held[q]) * units_of[q];
          }
          if (total <= 0x1p24 - 2.0) {
            sum = static_cast<float>(total * unit);  // whole units below 2^24: exact
            continue;
          }
        }
      }
    }
    sum = add_classes(sum, begin, end);
  }
  return sum;
}

}  // namespace kavro
