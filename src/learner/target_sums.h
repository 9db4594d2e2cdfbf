#pragma once

// The running sums of a regression sweep (split_sweep.cpp's sweep_runs keeps
// them in place of class counts under a regression criterion of criterion.h).

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "learner/split_sweep.h"

namespace kavro {

// The running sums of a regression sweep: the left group's weight and sum
// of w * y as samples move left in sweep order; the right group's are the
// node's less them. The sweep moves a sample by its key, which reads its target.
template <typename Criterion, typename Count>
class TargetSums {
 public:
  static constexpr bool kWeighted = !std::is_same_v<Count, std::uint64_t>;

  TargetSums(const SweepInput<Count>& input, std::size_t /*n_samples*/) noexcept
      : targets_(input.targets),
        total_(input.total),
        sum_(input.target_sum),
        squares_(input.target_squares),
        logs_(input.target_logs) {}

  double nothing_left_cost() const noexcept { return cost(0); }
  bool may_win(double, std::size_t) const noexcept { return true; }
  Count left_weight(std::size_t n_left) const noexcept {
    if constexpr (kWeighted) {
      return left_weight_;
    } else {
      return n_left;
    }
  }
  Count right_weight(std::size_t n_left) const noexcept { return total_ - left_weight(n_left); }
  double cost(std::size_t n_left) const noexcept {
    return Criterion::cost(static_cast<double>(left_weight(n_left)),
                           static_cast<double>(right_weight(n_left)), left_sum_, sum_ - left_sum_,
                           static_cast<double>(total_), squares_, logs_);
  }
  // The sample of key `key` and weight `w` moves left (w * y is y itself
  // without weights).
  void move_left(std::uint32_t key, Count w) noexcept {
    const double y = targets_[key];
    if constexpr (kWeighted) {
      left_sum_ = left_sum_ + static_cast<double>(w) * y;
      left_weight_ = left_weight_ + w;
    } else {
      left_sum_ = left_sum_ + y;
    }
  }

 private:
  const double* targets_;
  Count total_;
  double sum_;
  double squares_;
  double logs_;
  Count left_weight_ = 0;
  double left_sum_ = 0.0;
};

}  // namespace kavro
