/*
 * Weighs a single drawn threshold for one feature of a node. The samples arrive as tags already in
 * ascending value order, so the two ends of the numbers fix the range of the draw, and a bisection
 * turns the threshold into a prefix length. One pass over that prefix sums the left group, and the
 * right group follows by subtraction from the node totals in the sweep input. That input also
 * lends the per-class scratch arrays, so calls that share them must not overlap. Explicit
 * instantiations at the end provide the template for callers elsewhere.
 */
#include "learner/random_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "learner/criterion.h"

namespace kavro {

// With low 1, high 3 and bits 2^63, u is 0.5 and the threshold is 2. With bits 0 the draw lands on
// low itself and moves to the next float above 1. If low is the largest finite float and high is
// +infinity, both ends become the same number, the span is 0, and the step up yields +infinity,
// which is still at most high.
float drawn_threshold(float low, float high, std::uint64_t bits) noexcept {
  // Infinite ends interpolate from the largest finite floats: the span stays
  // finite and so does every point drawn in it.
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const double from = low == -kInfinity ? -static_cast<double>(kLargest) : static_cast<double>(low);
  const double to = high == kInfinity ? static_cast<double>(kLargest) : static_cast<double>(high);
  // Dropping 11 bits leaves 53, as many as a double's significand holds, so neither the conversion
  // nor the scaling rounds.
  const double u = static_cast<double>(bits >> 11) * 0x1p-53;  // exact, in [0, 1)
  const double span = to - from;
  const double offset = u * span;
  const double at = from + offset;
  float t = static_cast<float>(at);
  // A draw that rounds onto the smallest value would send nothing left: the
  // next float up (at most `high`, which is above `low`) takes its place.
  if (!(t > low)) t = std::nextafter(low, kInfinity);
  if (t > high) t = high;
  return t;
}

// Count selects how samples weigh: std::uint64_t counts each as 1, std::int64_t takes whole
// weights, and double takes the weights as given. Each refusal returns `none` with n_left still 0;
// n_left receives the prefix length only once the candidate stands.
template <typename Criterion, typename Count, typename Tag>
RankedCandidate random_split(const RunCoding<Tag>& coding, std::span<const Tag> tags,
                             const TrainingSet& data, std::uint64_t split_index,
                             bool last_run_is_nan, std::uint64_t bits,
                             const SweepInput<Count>& input, std::size_t& n_left) noexcept {
  using Cost = typename Criterion::Cost;
  RankedCandidate none{std::numeric_limits<double>::infinity(),
                       std::numeric_limits<std::uint32_t>::max(), split_index, 0.0f};
  n_left = 0;
  const std::size_t n_samples = tags.size();
  // The numbers come first, NaNs last as one run: the numbers end where that run starts.
  std::size_t n_numbers = n_samples;
  if (last_run_is_nan) {
    // Steps back from the last tag to the one that starts the NaN run; its index is also the count
    // of numbers. With six samples of which the last two are NaN, it goes from 5 to 4 and stops.
    // If all are NaN it reaches 0 and the feature is refused below.
    n_numbers = n_samples - 1;
    while (n_numbers > 0 && !coding.starts_run(tags[n_numbers])) --n_numbers;
  }
  if (n_numbers < 2) return none;
  const auto value_at = [&](std::size_t i) { return data.row(coding.key(tags[i]))[split_index]; };
  const float low = value_at(0);
  const float high = value_at(n_numbers - 1);
  // Written as a negated comparison so that a NaN at either end is refused as well.
  if (!(low < high)) return none;  // constant in the node
  const float threshold = drawn_threshold(low, high, bits);

  // The left group: the leading values below the threshold, found by
  // bisection (the values ascend). A position read from the rows, but only
  // ever one within the node's range.
  std::size_t below = 0;
  // Values before `below` are under the threshold and those from `above` on are not. For 1, 2, 4,
  // 7 and threshold 3, the middles 2 and 1 are tested and both bounds meet at 2. Starting at
  // n_numbers keeps NaNs out of the search, which leaves them on the right.
  std::size_t above = n_numbers;
  while (below < above) {
    const std::size_t middle = below + (above - below) / 2;
    if (value_at(middle) < threshold) {
      below = middle + 1;
    } else {
      above = middle;
    }
  }
  const std::size_t position = below;
  if (position == 0 || position >= n_samples) return none;  // only if the rows changed meanwhile

  // The left group's sums, in sweep order, as the sweep runs them up to
  // this position (weights read as it reads them).
  const double* const weights = input.weights;
  const std::uint8_t* const byte_weights = input.byte_weights;
  // Byte weights take precedence when present. The range test must come before the cast, since
  // converting a NaN or an out-of-range double to an integer is undefined; such a weight counts as
  // 0.
  const auto weight_of = [&](std::uint32_t key) -> Count {
    if constexpr (std::is_same_v<Count, std::uint64_t>) {
      return 1;
    } else if constexpr (std::is_same_v<Count, std::int64_t>) {
      if (byte_weights != nullptr) return std::int64_t{byte_weights[key]};
      const double w = weights[key];
      return w >= 0.0 && w < 0x1p31 ? static_cast<std::int64_t>(w) : 0;
    } else {
      return weights[key];
    }
  };
  Count left_weight = 0;
  double cost = 0.0;
  if constexpr (kRegressionCriterion<Criterion>) {
    const double* const targets = input.targets;
    // Floating-point addition depends on order, so this loop must keep the order of the tags for
    // its sum to match the sweep's bit for bit.
    double left_sum = 0.0;
    for (std::size_t i = 0; i < position; ++i) {
      const std::uint32_t key = coding.key(tags[i]);
      const double y = targets[key];
      if constexpr (std::is_same_v<Count, std::uint64_t>) {
        left_sum = left_sum + y;
      } else {
        const Count w = weight_of(key);
        left_sum = left_sum + static_cast<double>(w) * y;
        left_weight = left_weight + w;
      }
    }
    // With unit weights the left weight is simply the number of samples, so the loop does not
    // accumulate it.
    if constexpr (std::is_same_v<Count, std::uint64_t>) left_weight = position;
    const Count right_weight = input.total - left_weight;
    if (!input.rule.admits(position, n_samples - position, static_cast<double>(left_weight),
                           static_cast<double>(right_weight))) {
      return none;
    }
    cost = Criterion::cost(static_cast<double>(left_weight), static_cast<double>(right_weight),
                           left_sum, input.target_sum - left_sum,
                           static_cast<double>(input.total), input.target_squares,
                           input.target_logs);
    // Refuses a NaN cost as well as an infinite one, since neither compares below infinity.
    if (!(cost < std::numeric_limits<double>::infinity())) return none;
  } else {
    const std::span<Count> left = input.left_counts;
    // Entropy reads which classes each group holds weight of: the left
    // group's samples of positive weight per class, counted here.
    const std::span<Count> left_weighed = input.right_counts;
    std::fill(left.begin(), left.end(), Count{0});
    std::fill(left_weighed.begin(), left_weighed.end(), Count{0});
    for (std::size_t i = 0; i < position; ++i) {
      const Tag tag = tags[i];
      const std::uint32_t c = input.node_index_of_class[coding.class_id(tag)];
      const Count w = weight_of(coding.key(tag));
      left[c] = left[c] + w;
      // A sample of zero weight still counts in `position`, but does not make its class present in
      // the group.
      if (w > 0) left_weighed[c] = left_weighed[c] + Count{1};
      if constexpr (!std::is_same_v<Count, std::uint64_t>) left_weight = left_weight + w;
    }
    if constexpr (std::is_same_v<Count, std::uint64_t>) left_weight = position;
    const Count total = input.total;
    const Count right_weight = total - left_weight;
    if (!input.rule.admits(position, n_samples - position, static_cast<double>(left_weight),
                           static_cast<double>(right_weight))) {
      return none;
    }
    const std::span<const Count> totals = input.class_totals;
    const std::size_t n_classes = totals.size();
    if constexpr (std::is_same_v<Criterion, GiniCriterion>) {
      const std::span<Count> right = input.right_counts;
      for (std::size_t c = 0; c < n_classes; ++c) right[c] = totals[c] - left[c];
      cost = static_cast<double>(GiniCriterion::cost<Count>(left, left_weight, right, right_weight,
                                                            total));
    } else {
      std::size_t left_classes = 0;
      std::size_t right_classes = 0;
      for (std::size_t c = 0; c < n_classes; ++c) {
        left_classes += left_weighed[c] > 0 ? 1 : 0;
        // A class is present on the right when fewer of its weighed samples went left than the
        // node holds: 3 of 5 leaves it present, 5 of 5 does not.
        right_classes +=
            static_cast<std::uint64_t>(left_weighed[c]) < input.class_weighed[c] ? 1 : 0;
      }
      // EntropyCriterion::group_term, its terms f(count) in class-list order.
      const double n_total = static_cast<double>(total);
      // Right counts are derived here by subtraction, because right_counts still holds the left
      // tallies. The result is scaled by the group's share of the node's weight.
      const auto group_term = [&](bool is_left, double size) {
        double sum = 0.0;
        for (std::size_t c = 0; c < n_classes; ++c) {
          const Count count = is_left ? left[c] : totals[c] - left[c];
          sum = sum + weighted_log2(static_cast<double>(count));
        }
        const double h = portable_log2(size) - sum / size;
        return (size / n_total) * h;
      };
      const double left_size = static_cast<double>(left_weight);
      const double right_size = static_cast<double>(right_weight);
      // A group with a single class has zero entropy, so skipping it adds exactly 0 rather than a
      // rounding residue, and the size test avoids a division by zero.
      if (left_classes > 1 && left_size > 0.0) cost = cost + group_term(true, left_size);
      if (right_classes > 1 && right_size > 0.0) cost = cost + group_term(false, right_size);
    }
  }
  n_left = position;
  // The cost passes through the criterion's own Cost type, so it carries that type's precision.
  // The key is that of the first sample on the right, which exists because position is below
  // n_samples.
  return RankedCandidate{static_cast<double>(static_cast<Cost>(cost)), coding.key(tags[position]),
                         split_index, threshold};
}

// The template's body is visible only in this source file, so a combination must be instantiated
// here to link elsewhere. A new criterion, count or tag type needs its entry in these macros.
#define KAVRO_RANDOM_SPLIT(Criterion, Count, Tag)                                            \
  template RankedCandidate random_split<Criterion, Count, Tag>(                               \
      const RunCoding<Tag>&, std::span<const Tag>, const TrainingSet&, std::uint64_t, bool,   \
      std::uint64_t, const SweepInput<Count>&, std::size_t&) noexcept;
#define KAVRO_RANDOM_SPLIT_COUNTS(Criterion, Tag)   \
  KAVRO_RANDOM_SPLIT(Criterion, std::uint64_t, Tag) \
  KAVRO_RANDOM_SPLIT(Criterion, std::int64_t, Tag)  \
  KAVRO_RANDOM_SPLIT(Criterion, double, Tag)
#define KAVRO_RANDOM_SPLIT_CRITERIA(Tag)                   \
  KAVRO_RANDOM_SPLIT_COUNTS(GiniCriterion, Tag)            \
  KAVRO_RANDOM_SPLIT_COUNTS(EntropyCriterion, Tag)         \
  KAVRO_RANDOM_SPLIT_COUNTS(SquaredErrorCriterion, Tag)    \
  KAVRO_RANDOM_SPLIT_COUNTS(FriedmanCriterion, Tag)        \
  KAVRO_RANDOM_SPLIT_COUNTS(PoissonCriterion, Tag)
// Two tag widths, five criteria and three count types give 30 instantiations.
KAVRO_RANDOM_SPLIT_CRITERIA(std::uint32_t)
KAVRO_RANDOM_SPLIT_CRITERIA(std::uint64_t)
#undef KAVRO_RANDOM_SPLIT_CRITERIA
#undef KAVRO_RANDOM_SPLIT_COUNTS
#undef KAVRO_RANDOM_SPLIT

}  // namespace kavro
