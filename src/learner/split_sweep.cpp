#include "learner/split_sweep.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/tuning.h"
#include "learner/criterion.h"
#include "learner/gini.h"
#include "learner/target_sums.h"

namespace kavro {

// Negative floats have their bits reversed in order, so they are flipped
// whole; positive ones move above them.
std::uint32_t ordered_bits(float value) noexcept {
  if (value != value) return std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

namespace {

// Sorts entries by the ordered image of their values, least significant digit
// first; each pass is stable, so entries of equal values keep their order.
// `buffer` is scratch, left with unspecified contents.
template <typename Entry>
void radix_sort_by_value(LargeVector<Entry>& entries, LargeVector<Entry>& buffer) {
  constexpr int kDigitBits = tuning::kRadixDigitBits;
  constexpr std::uint32_t kBuckets = std::uint32_t{1} << kDigitBits;
  buffer.resize(entries.size());
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    std::array<std::size_t, kBuckets> start{};
    for (const Entry& e : entries) ++start[(ordered_bits(e.value) >> shift) & (kBuckets - 1)];
    if (std::find(start.begin(), start.end(), entries.size()) != start.end()) continue;  // one digit
    std::size_t offset = 0;
    for (std::size_t& bucket : start) offset += std::exchange(bucket, offset);
    for (const Entry& e : entries) {
      buffer[start[(ordered_bits(e.value) >> shift) & (kBuckets - 1)]++] = e;
    }
    entries.swap(buffer);
  }
}

// A bound on |float cost - exact cost| for the single-precision evaluation of
// gini_from_counts with counts below 2^24 (so every conversion is exact), u
// being 2^-24. Each p = k / s is within u relatively, p * p within 3u; summing c
// of them (each at most 1, in total at most 1) adds (c - 1)u: the score is off
// by at most (c + 3)u, 1 - score by (c + 4)u, and the term, after a relative u
// for the weight and u for the product, by (c + 6)u. Two terms and their sum:
// (2c + 13)u. The bound used, (2c + 20)u, leaves room for second-order terms.
double cost_error_bound(std::size_t n_classes) noexcept {
  return (2.0 * static_cast<double>(n_classes) + 20.0) * 0x1p-24;
}

// A bound on the difference between entropy's cost as the sweep computes it
// (EntropyCriterion::group_term, from each class's term t = c * log2(c)) and
// the estimate that may_win forms from running sums of the terms, both
// against the real value (L log2 L - sum of t over the left + the same over
// the right) / N of the same terms and logarithms; u is 2^-53. The cost: a sum
// of k non-negative terms is within (k - 1)u of its own size, at most
// L log2 L (each class's count is at most the group's), the quotient and the
// difference with log2 L add 2u of log2 L, the weight and the product 3u of
// the group's share of log2 L; with the final sum, within (2k + 10)u of
// log2 N + 1, which covers logarithms above log2 N by their own rounding. A
// group of one class, which the cost counts as 0, is within u of it. The
// estimate: each of n samples moves one class's two terms, and each update of
// a running sum rounds within 3u of 3 (N log2 N) (the sum and both terms are
// at most N log2 N), so the sums drift by at most 9 n u N log2 N; the
// estimate's own five operations add 6u of 2 N log2 N. Divided by N, the sum
// of all this is below (2k + 28 + 18 n) u (log2 N + 1); the bound used
// doubles that, for second-order terms.
double entropy_error_bound(std::size_t n_classes, std::size_t n_samples, double log2_total) noexcept {
  const double k = static_cast<double>(n_classes);
  const double n = static_cast<double>(n_samples);
  return 2.0 * (2.0 * k + 28.0 + 18.0 * n) * 0x1p-53 * (log2_total + 1.0);
}

// The same for fractional weights: a bound on the difference between
// entropy's cost as evaluated and the estimate from the running sums of the
// terms, for a node of weight w and k classes swept over n samples, where
// both groups hold weight of two classes or more and weigh at least 2^-30 w
// (so that the cost evaluates both groups' terms, as the estimate does).
// With u = 2^-53: each class weight a is at most w give or take its
// rounding, so a term f(a) = a log2 a is at most w |log2 w| where a >= 1 and
// at least -1 / (e ln 2) > -0.54 where a < 1, and the sum of the magnitudes
// of all k terms, every partial sum and every f(W_g) is below
// A = w |log2 w| + w + 0.54 k + 1. Both evaluations read the same terms and
// the same logarithms of the groups' weights. The cost sums k terms in order
// per group (within k u A each), and its quotient, difference, weight,
// product and sum round within 8 u A / w per group; the estimate's running
// sums start from an ordered sum (k u A) and each of n moves rounds a
// difference and a sum (5 u A), and its own four operations add 20 u A / w.
// Divided by w: below (4k + 10n + 36) u A / w. The margin used is 32 (k + n
// + 4) u A / w, three times that, for second-order terms.
double fractional_entropy_margin(std::size_t n_classes, std::size_t n_samples,
                                 double w) noexcept {
  if (!(w > 0.0)) return std::numeric_limits<double>::infinity();
  const double k = static_cast<double>(n_classes);
  const double n = static_cast<double>(n_samples);
  const double a = w * std::fabs(portable_log2(w)) + w + 0.54 * k + 1.0;
  return 32.0 * (k + n + 4.0) * 0x1p-53 * a / w;
}

// Whether the exact cost 1 - (SL / L + SR / R) / N of a split with n_left and
// n_right samples (both non-zero) exceeds best + error_bound, checked as
// (1 - bound) L R N > SL R + SR L, which needs no division. The products are
// formed in double; the factor 1 + 2^-40 absorbs their rounding.
bool exceeds(float best, double error_bound, double l, double r, double left_squares,
             double right_squares) noexcept {
  const double bound = static_cast<double>(best) + error_bound;
  if (!(bound < 1.0)) return false;
  const double lhs = (1.0 - bound) * l * r * (l + r);
  const double rhs = left_squares * r + right_squares * l;
  return lhs > rhs * (1.0 + 0x1p-40);
}

// From this many classes in a node's list, a Gini sweep on whole counts
// bounds each candidate's float cost by an interval (gini_interval) and
// sweeps twice: the exact evaluation reads every class of the list, while the
// bound and a sample's move cost the same whatever their number.
constexpr std::size_t kIntervalFromClasses = 24;

// An interval that holds Gini's single-precision cost (GiniCriterion::cost)
// of a split on whole counts below 2^24, from exact integers: the groups'
// sizes l and r, the sums of their squared class counts ql and qr, and the
// numbers of classes each group holds, ml and mr (a class of count 0 adds
// exactly 0 to a score, and rounds nothing).
//
// With u = 2^-24, a group of size s and exact score S = q / s^2: every count
// and s convert exactly, each term fl(fl(c / s)^2) is within a factor
// (1 +- u)^3 of (c / s)^2, and the sum of m non-negative terms, whose first
// addition to 0 is exact, rounds m - 1 times, each within (1 +- u). So the
// float score lies in [S (1 - u)^(m + 2), S (1 + u)^(m + 2)], within
// [S (1 - x), S (1 + x + x^2)] for x = (m + 2) u <= 1/4. S and those factors
// are formed in double, each operation within 2^-53, and the ends are widened
// by 2^-48 relatively, then to the next float outward. Every operation after
// the score, 1 - score, s / N, the product and the sum, rounds monotonically
// in its operands (the weight s / N, at least 0, is the formula's own float):
// the same operations on the ends of the score bound the cost, with no
// further margin. A group of size 0 adds nothing, as in the formula.
struct CostInterval {
  float low;
  float high;
};
CostInterval gini_interval(std::uint64_t l, std::uint64_t r, std::uint64_t ql, std::uint64_t qr,
                           std::size_t ml, std::size_t mr) noexcept {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const float n_total = static_cast<float>(l + r);
  float low = 0.0f;
  float high = 0.0f;
  const auto add_group = [&](std::uint64_t size, std::uint64_t squares, std::size_t m) {
    if (size == 0) return true;
    if (m + 2 > (std::size_t{1} << 22)) return false;
    const double x = static_cast<double>(m + 2) * 0x1p-24;
    const double s = static_cast<double>(size);
    const double exact = static_cast<double>(squares) / (s * s);
    const double below = exact * (1.0 - x) * (1.0 - 0x1p-48);
    const double above = exact * ((1.0 + x) + x * x) * (1.0 + 0x1p-48);
    const float score_low = std::nextafter(static_cast<float>(below), -kInfinity);
    const float score_high = std::nextafter(static_cast<float>(above), kInfinity);
    const float weight = static_cast<float>(size) / n_total;
    low = low + (1.0f - score_high) * weight;
    high = high + (1.0f - score_low) * weight;
    return true;
  };
  if (!add_group(l, ql, ml) || !add_group(r, qr, mr)) return {-kInfinity, kInfinity};
  return {low, high};
}

// Whether Gini's single-precision cost of a split on fractional weights
// exceeds `best`, for a left group of weight l, a right group of weight r (a
// difference: r = n - l) and the node's weight n, where sl and sr are running
// double sums of the squares of the class weights that the cost reads (the
// left ones running sums, the right ones differences), each within `drift` of
// the exact sum of those squares (the right one formed from sums that need
// no work as samples move: see the drift below). Only decided where every
// float involved is normal and no quotient can overflow: n within
// 2^-60..2^60, both groups at least 2^-40 n; otherwise false (the candidate
// is evaluated).
//
// The float evaluation takes s = float(l) (and float(r)), N = float(n) and
// q = float of each class weight; with u = 2^-24 and, per group, S the exact
// sum of (q / s)^2 over its k classes, each group's term comes out within
// (k + 8)u (s / N)(1 + S) of (1 - S)(s / N) (the quotient, the square, the sum
// of k non-negative terms, the difference, the weight and the product), and
// the cost, after its own sum, within g = (k + 10)u (A + B) / N of
// (A - B) / N, where A is the sum of the two s and B the sum of the two Q / s
// (Q the exact sum of the q^2). Q is below (1 + 3u) times the sum of squares
// of the double weights (a right one, a rounded difference t - l, squares
// within 3 2^-53 of (t - l)^2), and s is at least (1 - u) times the group's
// weight, so B is below B+ = (1 + 5u)((sl + drift) / l + (sr + drift) / r). The cost
// exceeds best when (1 - g') A - (1 + g') B+ > best N, g' = (k + 16)u, tested
// times l r; the double evaluation of that test is within 2^-40 of its terms'
// sizes (l, r and n at most 2^60 apart keep every product finite and normal).
//
// The drift, with v = 2^-53 and every quantity at most n^2 (each class weight
// and partial sum is at most the node's weight, give or take its rounding):
// the left sum adds a difference of two squares per move, rounding four
// times, so drifts by 4 n_samples v n^2. The right sum is tt - 2 tl + ll,
// tt the sum of the k squared class totals (within k v n^2), tl the running
// sum of each moved weight times its class total (two roundings a move, and
// the class's left weight, a rounded running sum, differs from the sum of
// its weights by at most n_samples v of it: 3 n_samples v n^2 in all, twice
// over), ll the left sum, and two roundings of the combination: within
// (10 n_samples + k + 4) v n^2. 16 (n_samples + k + 2) v n^2 bounds both.
bool fractional_exceeds(float best, std::size_t n_classes, double l, double r, double n,
                        double sl, double sr, double drift) noexcept {
  if (!(n >= 0x1p-60 && n <= 0x1p60)) return false;
  if (!(l >= n * 0x1p-40 && r >= n * 0x1p-40)) return false;
  const double u = 0x1p-24;
  const double k = static_cast<double>(n_classes);
  const double a =
      static_cast<double>(static_cast<float>(l)) + static_cast<double>(static_cast<float>(r));
  const double g = (k + 16.0) * u;
  const double best_n = static_cast<double>(best) * static_cast<double>(static_cast<float>(n));
  // The test times l r (both positive), which needs no division: B+ l r is
  // (1 + 5u)((sl + drift) r + (sr + drift) l).
  const double lr = l * r;
  const double a_lr = a * lr;
  const double b_lr = (1.0 + 5.0 * u) * ((sl + drift) * r + (sr + drift) * l);
  const double best_lr = best_n * lr;
  const double margin = (1.0 - g) * a_lr - (1.0 + g) * b_lr - best_lr;
  return margin > 0x1p-40 * (a_lr + b_lr + std::fabs(best_lr));
}

// The same interval on fractional weights, for a left group of weight l,
// a right group of weight r (the difference n - l, as the cost reads it) and
// the node's weight n, where sl and sr are within `drift` of the sums of the
// squared class weights that the cost reads (fractional_exceeds), ml bounds
// the classes of positive left weight and mr the classes of the list. Only
// decided where fractional_exceeds decides (every float normal, no quotient
// overflowing); otherwise the whole line.
//
// The cost converts each class weight a to q = float(a), within a factor
// (1 +- u), or by at most 2^-150 below the normal range, where q^2 is then
// within 2^-274 of a^2: the exact sum of the q^2 is within (1 +- u)^2 of that
// of the a^2, give or take 2^-274 a class (2^-252 in all, the classes being
// fewer than 2^22), which the score's ends take as 2^-250 / s^2. The rounded
// difference of a right weight squares within 2^-52 of the square that sr
// estimates, inside the relative 2^-48. The score's terms and sum then round
// as on whole counts (gini_interval), with x = (m + 4) u; a term below the
// normal range is off by at most 2^-150 besides, and sums of such terms are
// exact: an absolute 2^-120 covers them all.
CostInterval fractional_interval(double l, double r, double n, double sl, double sr, double drift,
                                 std::size_t ml, std::size_t mr) noexcept {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr CostInterval kUndecided{-kInfinity, kInfinity};
  if (!(n >= 0x1p-60 && n <= 0x1p60)) return kUndecided;
  if (!(l >= n * 0x1p-40 && r >= n * 0x1p-40)) return kUndecided;
  const float n_total = static_cast<float>(n);
  float low = 0.0f;
  float high = 0.0f;
  const auto add_group = [&](double size, double squares, std::size_t m) {
    if (m + 4 > (std::size_t{1} << 22)) return false;
    const double x = static_cast<double>(m + 4) * 0x1p-24;
    const float s = static_cast<float>(size);
    const double sd = static_cast<double>(s);
    const double least = std::max(0.0, squares - drift) / (sd * sd);
    const double most = (squares + drift) / (sd * sd);
    const double slack = 0x1p-120 + 0x1p-250 / (sd * sd);
    const double below = least * (1.0 - x) * (1.0 - 0x1p-48) - slack;
    const double above = most * ((1.0 + x) + x * x) * (1.0 + 0x1p-48) + slack;
    const float score_low = std::nextafter(static_cast<float>(below), -kInfinity);
    const float score_high = std::nextafter(static_cast<float>(above), kInfinity);
    const float weight = s / n_total;
    low = low + (1.0f - score_high) * weight;
    high = high + (1.0f - score_low) * weight;
    return true;
  };
  if (!add_group(l, sl, ml) || !add_group(r, sr, mr)) return kUndecided;
  return {low, high};
}

// The running class counts of a sweep: the left group's counts as samples
// move left in sweep order (the right group is the rest), and its weight.
//
// Pruning (Gini on integer counts only, where it is proven): the exact cost
// of a split is 1 - (SL / L + SR / R) / N, where SL and SR are the sums of
// squared class counts of the two groups, kept as exact integers as samples
// move left. The single-precision evaluation differs from it by less than
// cost_error_bound; a run whose exact cost exceeds the best float cost by
// more than that cannot win or tie, and is not evaluated. Counts below 2^24
// convert to float exactly, which the bound assumes.
//
// That bound grows with the classes of the node's list, and from
// kIntervalFromClasses of them it prunes next to nothing, while every
// evaluation reads the whole list. There the sweep bounds each candidate's
// float cost by an interval instead (gini_interval, fractional_interval;
// entropy: its estimate give or take its margin), and runs twice: the first
// pass finds the least upper bound of any admitted candidate's cost, which
// the best cost cannot exceed, and the second evaluates only candidates
// whose lower bound does not exceed it nor the best cost so far. A candidate
// left out thus costs more than some other candidate: it can neither win
// nor tie.
template <typename Criterion, typename Count, bool kWide>
class SweepCounts {
 public:
  // Count: std::uint64_t, unit weights (a count); std::int64_t, integer
  // weights (exact sums); double, any weights.
  static constexpr bool kWeighted = !std::is_same_v<Count, std::uint64_t>;
  static constexpr bool kIntegral = !std::is_same_v<Count, double>;
  // Only on integer counts and weights, where every sum is exact: with
  // fractional weights, a group's weight and class weights are differences
  // of sums taken in different orders, and where the group holds little or
  // no weight their rounding is not bounded relative to them.
  static constexpr bool kPrunes = std::is_same_v<Criterion, GiniCriterion> && kIntegral;
  static constexpr bool kCachesLogs = std::is_same_v<Criterion, EntropyCriterion>;
  // Entropy's bound, on integer counts too, where every term is a fixed
  // value of its count (entropy_error_bound).
  static constexpr bool kEntropyPrunes = kCachesLogs && kIntegral;
  // Entropy on fractional weights, in many-class sweeps only
  // (fractional_entropy_margin).
  static constexpr bool kFractionalEntropyPrunes = kCachesLogs && !kIntegral && kWide;
  // Gini's bound on fractional weights, from running double sums of the
  // squared class weights, whose drift it bounds (fractional_exceeds).
  static constexpr bool kFractionalPrunes = std::is_same_v<Criterion, GiniCriterion> && !kIntegral;

  // Nothing left yet.
  SweepCounts(const SweepInput<Count>& input, std::size_t n_samples) noexcept
      : class_totals_(input.class_totals),
        left_counts_(input.left_counts),
        right_counts_(input.right_counts),
        total_(input.total),
        n_samples_(n_samples),
        // Weights (counts) below 2^24 convert to float exactly, which the bound assumes.
        may_prune_(kPrunes && static_cast<std::uint64_t>(input.total) < (std::uint64_t{1} << 24) &&
                   n_samples < (std::size_t{1} << 24)),
        error_bound_(cost_error_bound(input.class_totals.size())) {
    if constexpr (kPrunes) {
      by_interval_ = kWide && may_prune_;
      // The interval sweep never reads right_counts_: its room holds the
      // blocks' counts instead, which take a quarter of it.
      block_shift_ = block_shift_for(class_totals_.size());
      if (wide() && n_blocks() * 2 * kSlots <= right_counts_.size()) {
        blocks_ = reinterpret_cast<std::uint64_t*>(right_counts_.data());
      }
    }
    if constexpr (kFractionalPrunes) by_interval_ = kWide;
    start();
    if constexpr (kFractionalPrunes) {
      for (const Count total : class_totals_) {
        fractional_total_squares_ = fractional_total_squares_ + total * total;
      }
      const double n = static_cast<double>(total_);
      fractional_drift_ = 16.0 * (static_cast<double>(n_samples) +
                                 static_cast<double>(class_totals_.size()) + 2.0) *
                          0x1p-53 * (n * n);
    }
    if constexpr (kCachesLogs) {
      // c * log2(c) of each class's left and right weight, kept as samples
      // move: a sample changes one class's two terms, where every candidate
      // would otherwise take the logarithms of all of them. And which classes
      // each group holds weight of: a group of one class adds 0.
      cache_.class_weighed = input.class_weighed;
      cache_.left_terms.resize(class_totals_.size());
      cache_.right_terms.resize(class_totals_.size());
      if constexpr (kWeighted) cache_.left_weighed.resize(class_totals_.size());
      start_cache();
      if constexpr (kEntropyPrunes) {
        const double log2_total = log2_of(total_);
        cache_.error_bound = entropy_error_bound(class_totals_.size(), n_samples, log2_total);
        by_interval_ = kWide;
      }
      if constexpr (kFractionalEntropyPrunes) {
        cache_.error_bound = fractional_entropy_margin(class_totals_.size(), n_samples, total_);
        by_interval_ = true;
      }
    }
  }

  // Whether the sweep should find a threshold first (set_threshold): a
  // first pass over the candidates that bounds their costs, then, after
  // restart(), the sweep proper.
  bool bounds_first() const noexcept { return wide(); }
  // Back to nothing left, as made.
  void restart() noexcept {
    left_weight_ = 0;
    start();
    if constexpr (kCachesLogs) start_cache();
  }
  // A cost that the best candidate's cannot exceed: the least upper bound of
  // some candidates' costs (or the cost of one). A candidate whose cost
  // exceeds it can neither win nor tie.
  void set_threshold(double threshold) noexcept { threshold_ = threshold; }
  // A bound that the cost of the split of the `n_left` samples moved left so
  // far does not exceed (sweeps that bound first only).
  double cost_above(std::size_t n_left) const noexcept {
    if constexpr (kEntropyPrunes) {
      return entropy_estimate(n_left) + cache_.error_bound;
    } else if constexpr (kFractionalEntropyPrunes) {
      return fractional_entropy_decides() ? entropy_estimate(n_left) + cache_.error_bound
                                          : std::numeric_limits<double>::infinity();
    } else {
      return interval(n_left).high;
    }
  }

  // The cost of every candidate that sends nothing left.
  double nothing_left_cost() noexcept {
    if constexpr (kCachesLogs) {
      return cost(0);  // nothing has moved yet
    } else {
      return Criterion::template cost<Count>(left_counts_, Count{0}, class_totals_, total_, total_);
    }
  }
  // Whether the split of the `n_left` samples moved left so far may win or
  // tie against a best cost of `best`.
  bool may_win(double best, std::size_t n_left) const noexcept {
    if constexpr (kPrunes) {
      if (wide()) return !(interval(n_left).low > std::min(best, threshold_));
      return !may_prune_ ||
             !exceeds(static_cast<float>(best), error_bound_,
                      static_cast<double>(left_weight(n_left)),
                      static_cast<double>(right_weight(n_left)), static_cast<double>(left_squares_),
                      static_cast<double>(right_squares_));
    } else if constexpr (kFractionalPrunes) {
      if (wide()) return !(interval(n_left).low > std::min(best, threshold_));
      return !fractional_exceeds(static_cast<float>(best), class_totals_.size(), left_weight_,
                                 total_ - left_weight_, total_, fractional_left_squares_,
                                 right_squares_estimate(), fractional_drift_);
    } else if constexpr (kEntropyPrunes) {
      // The cost from the running sums of the terms, checked against the
      // best with room for both evaluations' rounding.
      return !(entropy_estimate(n_left) > std::min(best, threshold_) + cache_.error_bound);
    } else if constexpr (kFractionalEntropyPrunes) {
      return !fractional_entropy_decides() ||
             !(entropy_estimate(n_left) > std::min(best, threshold_) + cache_.error_bound);
    } else {
      return true;
    }
  }
  // The weight of the `n_left` samples moved left so far, and the rest's.
  Count left_weight(std::size_t n_left) const noexcept {
    if constexpr (kWeighted) {
      return left_weight_;
    } else {
      return n_left;
    }
  }
  Count right_weight(std::size_t n_left) const noexcept { return total_ - left_weight(n_left); }
  // The cost of that split.
  double cost(std::size_t n_left) noexcept {
    const Count moved = left_weight(n_left);
    if constexpr (kCachesLogs) {
      // EntropyCriterion::cost, its terms f(count) read from the cache.
      const double left_weight = static_cast<double>(moved);
      const double right_weight = static_cast<double>(total_ - moved);
      const double n_total = static_cast<double>(total_);
      double cost = 0.0;
      // A group of no weight adds nothing (its weight, a difference, may
      // come out 0 where its samples' weights are tiny beside the node's).
      if (cache_.left_classes > 1 && left_weight > 0.0) {
        cost = cost + EntropyCriterion::group_term(cache_.left_terms, left_weight,
                                                   log2_of(moved), n_total);
      }
      if (cache_.right_classes > 1 && right_weight > 0.0) {
        cost = cost + EntropyCriterion::group_term(cache_.right_terms, right_weight,
                                                   log2_of(total_ - moved), n_total);
      }
      return cost;
    } else {
      if constexpr (kPrunes) {
        if (wide()) {
          return whole_gini_cost(static_cast<std::uint64_t>(moved),
                                 static_cast<std::uint64_t>(total_ - moved));
        }
      }
      for (std::size_t c = 0; c < class_totals_.size(); ++c) {
        right_counts_[c] = class_totals_[c] - left_counts_[c];
      }
      return Criterion::template cost<Count>(left_counts_, moved, right_counts_,
                                             total_ - moved, total_);
    }
  }
  // A sample of the node's class `c` (an index into its class list) and of
  // weight `w` moves left.
  void move_left(std::uint32_t c, Count w) noexcept {
    if constexpr (kPrunes) {
      // (l + w)^2 - l^2 = (2l + w) w joins the left sum; r^2 - (r - w)^2 =
      // (2r - w) w leaves the right (w = 1 without weights).
      const std::uint64_t l = static_cast<std::uint64_t>(left_counts_[c]);
      const std::uint64_t r = static_cast<std::uint64_t>(class_totals_[c] - left_counts_[c]);
      const std::uint64_t wi = static_cast<std::uint64_t>(w);
      left_squares_ += (2 * l + wi) * wi;
      right_squares_ -= (2 * r - wi) * wi;
      // The interval sweep's tallies (few-class sweeps skip them).
      if (wide() && wi > 0) {
        if (l == 0) ++left_classes_;
        if (r == wi) --right_classes_;
        if (blocks_ != nullptr) {
          std::uint64_t* const block = blocks_ + (c >> block_shift_) * 2 * kSlots;
          if (l > 0) --block[slot_of(l)];
          ++block[slot_of(l + wi)];
          --block[kSlots + slot_of(r)];
          if (r > wi) ++block[kSlots + slot_of(r - wi)];
        }
      }
    }
    if constexpr (kFractionalPrunes) {
      // The squares of the class's left and right weights (as the cost reads
      // them: the right one a difference) before and after the move.
      const double before = left_counts_[c];
      const double after = before + w;
      fractional_left_squares_ = fractional_left_squares_ + (after * after - before * before);
      fractional_cross_ = fractional_cross_ + class_totals_[c] * w;
      if (before == 0.0 && w > 0.0) ++left_classes_;
    }
    left_counts_[c] = left_counts_[c] + w;
    if constexpr (kWeighted) left_weight_ = left_weight_ + w;  // unit weights: the position
    if constexpr (kCachesLogs) {
      const double left_term = term_of(left_counts_[c]);
      const double right_term = term_of(class_totals_[c] - left_counts_[c]);
      if constexpr (kEntropyPrunes || kFractionalEntropyPrunes) {
        cache_.left_sum = cache_.left_sum + (left_term - cache_.left_terms[c]);
        cache_.right_sum = cache_.right_sum + (right_term - cache_.right_terms[c]);
      }
      cache_.left_terms[c] = left_term;
      cache_.right_terms[c] = right_term;
      if (w > 0) {
        if constexpr (kWeighted) {
          if (cache_.left_weighed[c]++ == 0) ++cache_.left_classes;
          if (cache_.left_weighed[c] == cache_.class_weighed[c]) --cache_.right_classes;
        } else {
          // Unit weights: every sample weighs, so the counts tell.
          if (left_counts_[c] == 1) ++cache_.left_classes;
          if (left_counts_[c] == class_totals_[c]) --cache_.right_classes;
        }
      }
    }
  }

 private:
  // Entropy's logarithms: whole counts (unit and whole weights, never
  // negative here) from the table, the same bits as portable_log2.
  [[gnu::always_inline]] double term_of(Count c) const noexcept {
    if constexpr (kIntegral) {
      return whole_weighted_log2(log2_table_, static_cast<std::uint64_t>(c));
    } else {
      return weighted_log2(c);
    }
  }
  [[gnu::always_inline]] double log2_of(Count size) const noexcept {
    if constexpr (kIntegral) {
      return whole_log2(log2_table_, static_cast<std::uint64_t>(size));
    } else {
      return portable_log2(size);
    }
  }
  // size * log2(size), 0 for a group of no weight.
  double group_sum(Count size) const noexcept { return term_of(size); }
  // Nothing left: the state every sweep starts from, bar the caches below.
  void start() noexcept {
    std::fill(left_counts_.begin(), left_counts_.end(), Count{0});
    if constexpr (kFractionalPrunes) {
      fractional_left_squares_ = 0.0;
      fractional_cross_ = 0.0;
      left_classes_ = 0;
    }
    if constexpr (kPrunes) {
      left_squares_ = 0;
      right_squares_ = 0;
      left_classes_ = 0;
      right_classes_ = 0;
      for (const Count total : class_totals_) {
        right_squares_ += static_cast<std::uint64_t>(total) * static_cast<std::uint64_t>(total);
        right_classes_ += total > 0 ? 1 : 0;
      }
      if (blocks_ != nullptr) {
        std::fill(blocks_, blocks_ + n_blocks() * 2 * kSlots, std::uint64_t{0});
        for (std::size_t c = 0; c < class_totals_.size(); ++c) {
          const std::uint64_t total = static_cast<std::uint64_t>(class_totals_[c]);
          if (total > 0) ++blocks_[(c >> block_shift_) * 2 * kSlots + kSlots + slot_of(total)];
        }
      }
    }
  }
  // GiniCriterion::cost on whole counts below 2^24 (interval sweeps), the
  // same operations in the same order.
  float whole_gini_cost(std::uint64_t l, std::uint64_t r) const noexcept {
    const float n_total = static_cast<float>(l + r);
    float cost = 0.0f;
    if (l != 0) {
      const float s = static_cast<float>(l);
      cost = cost + (1.0f - whole_score(0, l)) * (s / n_total);
    }
    if (r != 0) {
      const float s = static_cast<float>(r);
      cost = cost + (1.0f - whole_score(1, r)) * (s / n_total);
    }
    return cost;
  }
  // The float score of group `g` (0 left, 1 right) of weight `size` > 0: the
  // sum over the class list, in its order, of fl(fl(c / s)^2) for each
  // class's count c in the group. The squared share of a small count is the
  // same float wherever it comes: one table per candidate. A group whose
  // classes all hold one sample (its sum of squared counts is its weight)
  // sums one term over and over (repeated_float_sum); any other goes by the
  // blocks whose tallies the sweep keeps as samples move (blocked_float_sum).
  float whole_score(int g, std::uint64_t size) const noexcept {
    constexpr std::uint64_t kTable = kTallySlots;  // blocked_float_sum reads its first kTallySlots
    const float s = static_cast<float>(size);
    float squares[kTable];
    for (std::uint64_t q = 0; q < kTable; ++q) {
      const float p = static_cast<float>(q) / s;
      squares[q] = p * p;
    }
    const std::uint64_t group_squares = g == 0 ? left_squares_ : right_squares_;
    if (group_squares == size) {
      return repeated_float_sum(squares[1], g == 0 ? left_classes_ : right_classes_);
    }
    const std::size_t n_classes = class_totals_.size();
    const auto add_classes = [&](float score, std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        const std::uint64_t in_left = static_cast<std::uint64_t>(left_counts_[c]);
        const std::uint64_t q =
            g == 0 ? in_left : static_cast<std::uint64_t>(class_totals_[c]) - in_left;
        float square;
        if (q < kTable) {
          square = squares[q];
        } else {
          const float p = static_cast<float>(q) / s;
          square = p * p;
        }
        score = score + square;
      }
      return score;
    };
    if (blocks_ == nullptr) return add_classes(0.0f, 0, n_classes);
    return blocked_float_sum(n_classes, block_shift_, blocks_ + static_cast<std::size_t>(g) * kSlots,
                             2 * kSlots, squares, add_classes);
  }
  // Blocks of the class list whose counts the interval sweep keeps per
  // group: per block and group, the classes of each count from 1 to
  // kSlots - 1, and in slot 0 those of a larger count. A score passes over
  // every block and adds the blocks where its binade ends class by class:
  // blocks of about 4 sqrt(k) of the k classes balance the two, from 64 to
  // 1,024 classes (a power of 2).
  static constexpr std::size_t kSlots = kTallySlots;
  static std::size_t slot_of(std::uint64_t q) noexcept { return tally_slot(q); }
  static std::size_t block_shift_for(std::size_t n_classes) noexcept {
    const double target = 4.0 * std::sqrt(static_cast<double>(n_classes));
    std::size_t shift = 6;
    while (shift < 10 && static_cast<double>(std::size_t{2} << shift) <= target) ++shift;
    return shift;
  }
  std::size_t n_blocks() const noexcept {
    return (class_totals_.size() + (std::size_t{1} << block_shift_) - 1) >> block_shift_;
  }
  // The cost from the running sums of the terms, within cache_.error_bound
  // of the cost as evaluated (entropy_error_bound).
  double entropy_estimate(std::size_t n_left) const noexcept {
    const Count moved = left_weight(n_left);
    return ((group_sum(moved) - cache_.left_sum) + (group_sum(total_ - moved) - cache_.right_sum)) /
           static_cast<double>(total_);
  }
  // Where fractional_entropy_margin holds for the split so far: both groups
  // hold weight of two classes or more (a group of one class adds 0 to the
  // cost, not the difference of two sums of its weights), and each weighs
  // at least 2^-30 of the node (no residue of a difference, no tiny group).
  bool fractional_entropy_decides() const noexcept {
    const double w_left = static_cast<double>(left_weight_);
    const double w_right = static_cast<double>(total_ - left_weight_);
    const double least = static_cast<double>(total_) * 0x1p-30;
    return cache_.left_classes > 1 && cache_.right_classes > 1 && w_left >= least &&
           w_right >= least;
  }
  // Entropy's cache with nothing left.
  void start_cache() noexcept {
    if constexpr (kCachesLogs) {
      std::fill(cache_.left_terms.begin(), cache_.left_terms.end(), 0.0);
      if constexpr (kWeighted) std::fill(cache_.left_weighed.begin(), cache_.left_weighed.end(), 0);
      cache_.left_classes = 0;
      cache_.right_classes = 0;
      cache_.left_sum = 0.0;
      cache_.right_sum = 0.0;
      for (std::size_t c = 0; c < class_totals_.size(); ++c) {
        cache_.right_terms[c] = term_of(class_totals_[c]);
        cache_.right_classes += cache_.class_weighed[c] > 0 ? 1 : 0;
        cache_.right_sum = cache_.right_sum + cache_.right_terms[c];
      }
    }
  }
  CostInterval interval(std::size_t n_left) const noexcept {
    if constexpr (kFractionalPrunes) {
      return fractional_interval(left_weight_, total_ - left_weight_, total_,
                                 fractional_left_squares_, right_squares_estimate(),
                                 fractional_drift_, left_classes_, class_totals_.size());
    } else {
      return gini_interval(static_cast<std::uint64_t>(left_weight(n_left)),
                           static_cast<std::uint64_t>(right_weight(n_left)), left_squares_,
                           right_squares_, left_classes_, right_classes_);
    }
  }
  const double* log2_table_ = kCachesLogs ? criterion_detail::whole_log2_table().log2 : nullptr;

  std::span<const Count> class_totals_;
  std::span<Count> left_counts_;
  std::span<Count> right_counts_;
  Count total_;
  Count left_weight_ = 0;
  std::size_t n_samples_;
  bool may_prune_;
  double error_bound_;
  std::uint64_t left_squares_ = 0;
  std::uint64_t right_squares_ = 0;
  // The classes of positive count in each group, and the interval sweep's
  // state (Gini on whole counts, from kIntervalFromClasses classes).
  std::size_t left_classes_ = 0;
  std::size_t right_classes_ = 0;
  // Whether this sweep bounds by intervals: only instances for nodes of
  // kIntervalFromClasses classes or more (kWide) may, so that the sweeps of
  // few classes carry none of its work.
  bool by_interval_ = false;
  bool wide() const noexcept {
    if constexpr (kWide) {
      return by_interval_;
    } else {
      return false;
    }
  }
  std::uint64_t* blocks_ = nullptr;  // in right_counts_' room, or null
  std::size_t block_shift_ = 6;      // log2 of the classes per block
  double threshold_ = std::numeric_limits<double>::infinity();
  // The sums of squares: the left's, of the class totals t, and of t times
  // the left weight l, so that the right's, the sum of (t - l)^2, is
  // tt - 2 tl + ll, with no work per move for it.
  double fractional_left_squares_ = 0.0;
  double fractional_total_squares_ = 0.0;
  double fractional_cross_ = 0.0;
  double fractional_drift_ = 0.0;
  double right_squares_estimate() const noexcept {
    return (fractional_total_squares_ - 2.0 * fractional_cross_) + fractional_left_squares_;
  }
  // Entropy's cache (the Gini sweep, run for many small nodes, carries none).
  struct LogCache {
    std::vector<double> left_terms;
    std::vector<double> right_terms;
    std::span<const std::uint64_t> class_weighed;
    std::vector<std::uint64_t> left_weighed;
    std::size_t left_classes = 0;
    std::size_t right_classes = 0;
    // The running sums of each group's terms, and the room the bound leaves.
    double left_sum = 0.0;
    double right_sum = 0.0;
    double error_bound = 0.0;
  };
  struct NoCache {};
  [[no_unique_address]] std::conditional_t<kCachesLogs, LogCache, NoCache> cache_;
};

template <typename Criterion, typename Count, bool kWide>
using SweepState = std::conditional_t<kRegressionCriterion<Criterion>, TargetSums<Criterion, Count>,
                                      SweepCounts<Criterion, Count, kWide>>;

}  // namespace

template <typename Coding>
void sort_entries(const Coding& coding, LargeVector<typename Coding::Entry>& entries,
                  LargeVector<typename Coding::Entry>& scratch) {
  if (entries.size() < tuning::kRadixSortFrom) {
    std::sort(entries.begin(), entries.end(),
              [&](const auto& a, const auto& b) { return sweep_order(coding, a, b); });
  } else {
    radix_sort_by_value(entries, scratch);  // stable, and the entries start in key order
  }
}

LargeVector<WideEntry> sorted_entries(RowSet set, std::size_t feature,
                                      const std::uint32_t* class_of_position) {
  const WideCoding coding;
  LargeVector<WideEntry> entries(set.size());
  for (std::size_t k = 0; k < set.size(); ++k) {
    entries[k] = coding.make(set.row(k)[feature], static_cast<std::uint32_t>(k), class_of_position[k]);
  }
  LargeVector<WideEntry> scratch;
  sort_entries(coding, entries, scratch);
  return entries;
}

template <typename Tag>
std::optional<RunCoding<Tag>> RunCoding<Tag>::fitting(std::uint64_t n_keys,
                                                      std::uint64_t n_classes) noexcept {
  const auto bits_for = [](std::uint64_t n) {
    return n <= 1 ? 0u : static_cast<unsigned>(std::bit_width(n - 1));
  };
  const unsigned class_bits = bits_for(n_classes);
  if (bits_for(n_keys) + 1 + class_bits > 8 * sizeof(Tag)) return std::nullopt;
  return RunCoding{class_bits};
}

namespace {

// sweep_runs, with the state of a sweep of few classes or of many (kWide).
template <typename Criterion, typename Count, typename Tag, bool kWide>
RankedCandidate sweep_runs_with(const RunCoding<Tag>& coding, std::span<const Tag> tags,
                                std::uint64_t split_index, bool last_run_is_nan,
                                const SweepInput<Count>& input, std::size_t& n_left) noexcept {
  const std::size_t n_samples = tags.size();
  SweepState<Criterion, Count, kWide> counts(input, n_samples);
  const CandidateRule rule = input.rule;
  const std::uint32_t* const node_index_of_class = input.node_index_of_class;
  const double* const weights = input.weights;
  const std::uint8_t* const byte_weights = input.byte_weights;

  // The best candidate so far: its cost in the criterion's own type (a
  // float for Gini: the loop compares what it computes), its proposer, the
  // position of its run, and whether it sends that run's predecessors left
  // (the candidates that send nothing left do not). Within one feature the
  // tie rule is the proposer's key alone.
  using Cost = typename Criterion::Cost;
  Cost best_cost = std::numeric_limits<Cost>::infinity();
  std::uint32_t best_key = std::numeric_limits<std::uint32_t>::max();
  std::size_t best_position = 0;
  bool best_sends_left = false;
  const auto consider = [&](double cost_value, std::size_t position, bool sends_left) {
    const Cost cost = static_cast<Cost>(cost_value);  // exact: a Gini cost is a float
    const std::uint32_t key = coding.key(tags[position]);
    if (cost < best_cost || (cost == best_cost && key < best_key)) {
      best_cost = cost;
      best_key = key;
      best_position = position;
      best_sends_left = sends_left;
    }
  };
  // Under the class's rules (unit weights) every candidate is admitted: the
  // check is skipped.
  // Fractional weights are checked always: a right group's weight, a
  // difference, can come out below 0, which fails the rule at any minimum.
  const bool checks_rule = rule.min_samples_leaf > 0 || rule.min_weight_leaf > 0.0 ||
                           std::is_same_v<Count, double>;
  const auto admits = [&](std::size_t n_left_here) {
    return !checks_rule ||
           rule.admits(n_left_here, n_samples - n_left_here,
                       static_cast<double>(counts.left_weight(n_left_here)),
                       static_cast<double>(counts.right_weight(n_left_here)));
  };

  // Every candidate that sends nothing left costs the same: those of the
  // smallest value's run, and those of every NaN (nothing is below NaN). They
  // compete by key like all others, so a NaN threshold can win. NaNs sort
  // last, as one run: the last run is theirs when its value is NaN.
  const bool nothing_left_admitted = admits(0);
  const double nothing_left_cost =
      nothing_left_admitted ? counts.nothing_left_cost() : std::numeric_limits<double>::infinity();
  std::size_t n_numbers = n_samples;
  if (last_run_is_nan) {
    n_numbers = n_samples - 1;
    while (n_numbers > 0 && !coding.starts_run(tags[n_numbers])) --n_numbers;
    if (nothing_left_admitted) consider(nothing_left_cost, n_numbers, false);
  }

  // Moves the samples of the run that starts at `run` left; returns where
  // the next run starts.
  const auto move_run = [&](std::size_t run) {
    std::size_t end = run;
    do {
      const Tag tag = tags[end];
      // A class sweep moves a sample by its class in the node's list, a
      // regression sweep by its key (its target).
      std::uint32_t moved;
      if constexpr (kRegressionCriterion<Criterion>) {
        moved = coding.key(tag);
      } else {
        moved = node_index_of_class[coding.class_id(tag)];
      }
      if constexpr (std::is_same_v<Count, std::uint64_t>) {
        counts.move_left(moved, 1);
      } else if constexpr (std::is_same_v<Count, std::int64_t>) {
        if (byte_weights != nullptr) {
          counts.move_left(moved,
                           std::int64_t{byte_weights[coding.key(tag)]});
        } else {
          // Whole weights below 2^31, checked before growth; read again here
          // (another thread may write them meanwhile), so converted with care.
          const double w = weights[coding.key(tag)];
          counts.move_left(moved,
                           w >= 0.0 && w < 0x1p31 ? static_cast<std::int64_t>(w) : 0);
        }
      } else {
        counts.move_left(moved, weights[coding.key(tag)]);
      }
      ++end;
    } while (end < n_numbers && !coding.starts_run(tags[end]));
    return end;
  };

  if constexpr (!kRegressionCriterion<Criterion>) {
    if (counts.bounds_first()) {
      // The least bound above any admitted candidate's cost: the best cost
      // cannot exceed it, and the sweep proper evaluates only candidates
      // whose cost may not exceed it either.
      double threshold = nothing_left_cost;
      std::size_t run = n_numbers > 0 ? move_run(0) : 0;
      for (; run < n_numbers; run = move_run(run)) {
        if (admits(run)) threshold = std::min(threshold, counts.cost_above(run));
      }
      counts.restart();
      counts.set_threshold(threshold);
    }
  }

  for (std::size_t run = 0; run < n_numbers;) {
    // The left group of this run's threshold is exactly tags [0, run).
    if (run == 0) {
      if (nothing_left_admitted) consider(nothing_left_cost, 0, false);
    } else if (admits(run) && counts.may_win(best_cost, run)) {
      consider(counts.cost(run), run, true);
    }
    run = move_run(run);
  }
  n_left = best_sends_left ? best_position : 0;
  return RankedCandidate{static_cast<double>(best_cost), best_key, split_index, 0.0f};
}

}  // namespace

template <typename Criterion, typename Count, typename Tag>
RankedCandidate sweep_runs(const RunCoding<Tag>& coding, std::span<const Tag> tags,
                           std::uint64_t split_index, bool last_run_is_nan,
                           const SweepInput<Count>& input, std::size_t& n_left) noexcept {
  if constexpr (!kRegressionCriterion<Criterion>) {
    if (input.class_totals.size() >= kIntervalFromClasses) {
      return sweep_runs_with<Criterion, Count, Tag, true>(coding, tags, split_index,
                                                          last_run_is_nan, input, n_left);
    }
  }
  return sweep_runs_with<Criterion, Count, Tag, false>(coding, tags, split_index, last_run_is_nan,
                                                       input, n_left);
}

template struct RunCoding<std::uint32_t>;
template struct RunCoding<std::uint64_t>;
#define KAVRO_SWEEP_RUNS(Criterion, Count, Tag)                                              \
  template RankedCandidate sweep_runs<Criterion, Count, Tag>(                                 \
      const RunCoding<Tag>&, std::span<const Tag>, std::uint64_t, bool, const SweepInput<Count>&, \
      std::size_t&) noexcept;
KAVRO_SWEEP_RUNS(GiniCriterion, std::uint64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(GiniCriterion, std::uint64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(GiniCriterion, double, std::uint32_t)
KAVRO_SWEEP_RUNS(GiniCriterion, double, std::uint64_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, std::uint64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, std::uint64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, double, std::uint32_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, double, std::uint64_t)
KAVRO_SWEEP_RUNS(GiniCriterion, std::int64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(GiniCriterion, std::int64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, std::int64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(EntropyCriterion, std::int64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, std::uint64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, std::uint64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, std::int64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, std::int64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, double, std::uint32_t)
KAVRO_SWEEP_RUNS(SquaredErrorCriterion, double, std::uint64_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, std::uint64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, std::uint64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, std::int64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, std::int64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, double, std::uint32_t)
KAVRO_SWEEP_RUNS(FriedmanCriterion, double, std::uint64_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, std::uint64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, std::uint64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, std::int64_t, std::uint32_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, std::int64_t, std::uint64_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, double, std::uint32_t)
KAVRO_SWEEP_RUNS(PoissonCriterion, double, std::uint64_t)
#undef KAVRO_SWEEP_RUNS
template void sort_entries(const WideCoding&, LargeVector<WideEntry>&, LargeVector<WideEntry>&);
}  // namespace kavro
