#pragma once

// The costs a split search minimises, each a policy the one sweep is
// templated on (split_sweep.cpp). A policy owns how a group's counts become a
// cost and whether a bound lets the sweep skip candidates that cannot win.
// Every step is written out in the order docs/dev/learner_rules.md gives:
// costs are compared exactly, so the order of operations is part of the tree.

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <span>

#include "learner/growth_params.h"

namespace kavro {

// log2 from basic operations only, so that every platform's result has the
// same bits (a library's log may differ in the last bit from one libm to the
// next). docs/dev/learner_rules.md defines both functions step by step.
//
// series_log2: frexp is exact; the series of atanh converges fast on
// [sqrt(1/2), sqrt(2)): |s| < 0.172, z < 0.0295, and its 13 terms leave an
// error below 2^-60 relative. It makes the tables of portable_log2.
inline double series_log2(double x) noexcept {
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

namespace criterion_detail {

// Per interval [c, c + 1/128) of the mantissa, c = 1 + i/128: 1 / c and
// series_log2(c). The first interval's are 1 and 0, so that powers of 2
// have their exact logarithms.
struct Log2Tables {
  double inverse[128];
  double log2_of_start[128];
  Log2Tables() noexcept {
    for (int i = 0; i < 128; ++i) {
      const double start = 1.0 + static_cast<double>(i) / 128.0;
      inverse[i] = 1.0 / start;
      log2_of_start[i] = series_log2(start);
    }
  }
};

inline const Log2Tables& log2_tables() noexcept {
  static const Log2Tables tables;
  return tables;
}

}  // namespace criterion_detail

// log2(x) for finite x > 0: the mantissa m in [1, 2) is divided by the
// start c of its 1/128 interval (times the table's 1 / c), which leaves
// 0 <= r < 2^-7 for the series of ln(1 + r), whose eight terms leave a
// relative error below 2^-59.
inline double portable_log2(double x) noexcept {
  if (!(x > 0.0)) return -std::numeric_limits<double>::infinity();  // never asked: callers keep x > 0
  if (x < 0x1p-1022) return portable_log2(x * 0x1p64) - 64.0;  // subnormal: scaled up exactly
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const std::size_t i = static_cast<std::size_t>((bits >> 45) & 0x7F);
  const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const criterion_detail::Log2Tables& tables = criterion_detail::log2_tables();
  const double r = m * tables.inverse[i] - 1.0;
  double q = -1.0 / 8.0;
  q = q * r + 1.0 / 7.0;
  q = q * r - 1.0 / 6.0;
  q = q * r + 1.0 / 5.0;
  q = q * r - 1.0 / 4.0;
  q = q * r + 1.0 / 3.0;
  q = q * r - 1.0 / 2.0;
  q = q * r + 1.0;
  const double ln = r * q;
  return (static_cast<double>(exponent) + tables.log2_of_start[i]) + ln * 0x1.71547652b82fep+0;
}

// c * log2(c), 0 for c = 0.
inline double weighted_log2(double c) noexcept { return c > 0.0 ? c * portable_log2(c) : 0.0; }

namespace criterion_detail {

// portable_log2 of the whole numbers below kWholeLog2Size, made once per
// process (1 MiB, in static storage: nothing to allocate): counts of unit or
// whole weights take their logarithms from it, where the sweep would
// otherwise evaluate the series for every sample and candidate.
inline constexpr std::uint64_t kWholeLog2Size = std::uint64_t{1} << 17;
struct WholeLog2Table {
  double log2[kWholeLog2Size];
  WholeLog2Table() noexcept {
    log2[0] = -std::numeric_limits<double>::infinity();
    for (std::uint64_t c = 1; c < kWholeLog2Size; ++c) log2[c] = portable_log2(static_cast<double>(c));
  }
};

inline const WholeLog2Table& whole_log2_table() noexcept {
  static const WholeLog2Table table;
  return table;
}

}  // namespace criterion_detail

// portable_log2(c) and weighted_log2(c) of a whole number c, the same bits.
// A sweep takes the table once (whole_log2_table().log2), not per count.
[[gnu::always_inline]] inline double whole_log2(const double* table, std::uint64_t c) noexcept {
  return c < criterion_detail::kWholeLog2Size ? table[c] : portable_log2(static_cast<double>(c));
}
[[gnu::always_inline]] inline double whole_weighted_log2(const double* table,
                                                          std::uint64_t c) noexcept {
  return c > 0 ? static_cast<double>(c) * whole_log2(table, c) : 0.0;
}

// Gini: single-precision terms in this exact order, pruning by a bound on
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

// Entropy in double precision, log2 by portable_log2. The sweep keeps each
// class's term f(count) = count * log2(count) as samples move (a sample
// changes one class's two terms), and a group whose weight lies in one class
// adds 0 exactly.
struct EntropyCriterion {
  using Cost = double;
  // (size / total) * (log2(size) - sum of terms / size) for a group of
  // weight `size` > 0 whose classes' terms are `terms`, in class-list order.
  // `log2_size` is portable_log2(size), which whole sizes read from a table.
  static double group_term(std::span<const double> terms, double size, double log2_size,
                           double total) noexcept {
    double sum = 0.0;
    for (const double term : terms) sum = sum + term;
    const double h = log2_size - sum / size;
    return (size / total) * h;
  }
};

// A node whose weight lies in one class (or none) has impurity 0 exactly:
// the formulas' roundings would leave a trace of the order of 2^-52 there.
template <typename Count>
double node_impurity(Criterion criterion, std::span<const Count> counts, Count total) noexcept {
  const double w = static_cast<double>(total);
  if (!(w > 0.0)) return 0.0;
  std::size_t n_weighed = 0;
  for (const Count count : counts) n_weighed += count > 0 ? 1 : 0;
  if (n_weighed <= 1) return 0.0;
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

// Regression: a group's statistics are its weight W_g, the sum of w * y of
// its samples (s_g) and, for the node, Q, the sum of (w * y) * y, and T, the
// sum of w * (y log2 y) (Poisson's); a group of weight at most 0 adds nothing. Both policies are read by the one sweep
// through its target sums (split_sweep.cpp), which keep s_L as samples move
// left and take s_R = S - s_L, W_R = W - W_L.
template <typename C>
inline constexpr bool kRegressionCriterion = requires { C::kRegression; };

// The weighted variance of the children: (Q - (s_L^2 / W_L + s_R^2 / W_R)) / W.
// Q - t is exact where t is near Q (Sterbenz), so the ranking is that of
// the sum of the two squares over their weights.
struct SquaredErrorCriterion {
  using Cost = double;
  static constexpr bool kRegression = true;
  static double cost(double w_left, double w_right, double s_left, double s_right, double w,
                     double q, double /*t*/) noexcept {
    double t = 0.0;
    if (w_left > 0.0) t = t + (s_left * s_left) / w_left;
    if (w_right > 0.0) t = t + (s_right * s_right) / w_right;
    return w > 0.0 ? (q - t) / w : 0.0;
  }
  // The cost a chosen split records and the stop rule reads.
  static double split_cost(double cost, double /*impurity*/, double /*w*/) noexcept { return cost; }
};

// Friedman's improvement g = (W_R s_L - W_L s_R)^2 / (W_L W_R), ranked as
// -g (the larger improvement wins; 0 where a group has no weight). The
// split's cost proper is the node's impurity less g / W / W, which equals the
// children's weighted variance in exact arithmetic.
struct FriedmanCriterion {
  using Cost = double;
  static constexpr bool kRegression = true;
  static double cost(double w_left, double w_right, double s_left, double s_right, double /*w*/,
                     double /*q*/, double /*t*/) noexcept {
    if (!(w_left > 0.0) || !(w_right > 0.0)) return 0.0;
    const double d = w_right * s_left - w_left * s_right;
    return -((d * d) / (w_left * w_right));
  }
  static double split_cost(double cost, double impurity, double w) noexcept {
    return impurity - ((-cost) / w) / w;
  }
};

// ln 2, to turn Poisson's costs in bits into scikit-learn's nats.
inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;

// y log2 y, 0 for y = 0 (Poisson's targets are never negative).
inline double target_log_term(double y) noexcept { return y > 0.0 ? y * portable_log2(y) : 0.0; }

// Half the Poisson deviance of the children, in bits while ranked:
// (T - (t_L + t_R)) / W, t_g = s_g log2(s_g / W_g). A candidate whose group
// holds a target sum of at most 2^-52 (or no weight) is not one (+infinity:
// it never wins). The chosen split's cost is that times ln 2.
struct PoissonCriterion {
  using Cost = double;
  static constexpr bool kRegression = true;
  static double cost(double w_left, double w_right, double s_left, double s_right, double w,
                     double /*q*/, double t) noexcept {
    if (!(s_left > 0x1p-52) || !(s_right > 0x1p-52) || !(w_left > 0.0) || !(w_right > 0.0)) {
      return std::numeric_limits<double>::infinity();
    }
    const double t_left = s_left * portable_log2(s_left / w_left);
    const double t_right = s_right * portable_log2(s_right / w_right);
    return (t - (t_left + t_right)) / w;
  }
  static double split_cost(double cost, double /*impurity*/, double /*w*/) noexcept { return kLn2 * cost; }
};

// A regression node's impurity from its weight, sums and whether two of its
// samples of positive weight differ in target: 0 when none do (or W = 0);
// else max(0, Q / W - (S / W)^2), or for Poisson (0 also when S <= 0)
// ln 2 * max(0, (T - S log2(S / W)) / W).
inline double regression_impurity(Criterion criterion, double w, double s, double q, double t,
                                  bool targets_vary) noexcept {
  if (!(w > 0.0) || !targets_vary) return 0.0;
  if (criterion == Criterion::poisson) {
    if (!(s > 0.0)) return 0.0;
    const double v = (t - s * portable_log2(s / w)) / w;
    return v > 0.0 ? kLn2 * v : 0.0;
  }
  const double mean = s / w;
  const double v = q / w - mean * mean;
  return v > 0.0 ? v : 0.0;
}

}  // namespace kavro
