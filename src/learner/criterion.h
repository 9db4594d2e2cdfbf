#pragma once

// The costs a split search minimises, each a policy the one sweep is
// templated on (split_sweep.cpp). A policy owns how a group's counts become a
// cost and whether a bound lets the sweep skip candidates that cannot win.
// Every step is written out in the order docs/dev/learner_rules.md gives:
// costs are compared exactly, so the order of operations is part of the tree.

#include <cmath>
#include <cstdint>
#include <span>

#include "learner/gini.h"
#include "learner/growth_params.h"

namespace kavro {

// log2(x) for x > 0 from basic operations only, so that every platform's
// result has the same bits (a library's log may differ in the last bit from
// one libm to the next). frexp is exact; the series of atanh converges fast
// on [sqrt(1/2), sqrt(2)): |s| < 0.172, z < 0.0295, and its 13 terms leave an
// error below 2^-60 relative.
inline double portable_log2(double x) noexcept {
  int exponent = 0;
  double m = std::frexp(x, &exponent);
  if (m < 0.70710678118654752440) {
    m = m * 2.0;
    exponent = exponent - 1;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double q = 1.0 / 25.0;
  for (int j = 11; j >= 0; --j) q = q * z + 1.0 / static_cast<double>(2 * j + 1);
  const double ln = (2.0 * s) * q;
  return static_cast<double>(exponent) + ln * 0x1.71547652b82fep+0;
}

// c * log2(c), 0 for c = 0.
inline double weighted_log2(double c) noexcept { return c > 0.0 ? c * portable_log2(c) : 0.0; }

// Gini: single-precision terms (gini.h), pruning by an exact bound on integer
// counts (split_sweep.cpp).
struct GiniCriterion {
  using Cost = float;
  template <typename Count>
  static float group_term(std::span<const Count> counts, Count size, float n_total) noexcept {
    const float s = static_cast<float>(size);
    float score = 0.0f;
    for (const Count count : counts) {
      const float p = static_cast<float>(count) / s;
      const float p_squared = p * p;
      score = score + p_squared;
    }
    const float impurity = 1.0f - score;
    const float weight = s / n_total;
    return impurity * weight;
  }
  template <typename Count>
  static float cost(std::span<const Count> left, Count left_size, std::span<const Count> right,
                    Count right_size, Count total) noexcept {
    const float n_total = static_cast<float>(total);
    float cost = 0.0f;
    if (left_size != 0) cost = cost + group_term(left, left_size, n_total);
    if (right_size != 0) cost = cost + group_term(right, right_size, n_total);
    return cost;
  }
};

// Entropy in double precision, log2 by portable_log2.
struct EntropyCriterion {
  using Cost = double;
  template <typename Count>
  static double group_term(std::span<const Count> counts, Count size, double total) noexcept {
    const double w = static_cast<double>(size);
    double sum = 0.0;
    for (const Count count : counts) sum = sum + weighted_log2(static_cast<double>(count));
    const double h = portable_log2(w) - sum / w;
    return (w / total) * h;
  }
  template <typename Count>
  static double cost(std::span<const Count> left, Count left_size, std::span<const Count> right,
                     Count right_size, Count total) noexcept {
    const double n_total = static_cast<double>(total);
    double cost = 0.0;
    if (left_size != 0) cost = cost + group_term(left, left_size, n_total);
    if (right_size != 0) cost = cost + group_term(right, right_size, n_total);
    return cost;
  }
};

// A node's own impurity from its weight per class (`counts`, in the order
// given) and its weight `total`.
template <typename Count>
double node_impurity(Criterion criterion, std::span<const Count> counts, Count total) noexcept {
  const double w = static_cast<double>(total);
  if (!(w > 0.0)) return 0.0;
  if (criterion == Criterion::gini) {
    double score = 0.0;
    for (const Count count : counts) {
      const double p = static_cast<double>(count) / w;
      const double p_squared = p * p;
      score = score + p_squared;
    }
    return 1.0 - score;
  }
  double sum = 0.0;
  for (const Count count : counts) sum = sum + weighted_log2(static_cast<double>(count));
  const double h = portable_log2(w) - sum / w;
  return h > 0.0 ? h : 0.0;
}

}  // namespace kavro
