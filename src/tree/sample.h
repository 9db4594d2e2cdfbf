#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kavro {

// One row of feature values; training rows carry a label, query rows do not.
struct Sample {
  std::vector<float> data;             // feature i is data[i]
  std::optional<std::int32_t> class_;  // absent for rows to be labelled

  explicit Sample(std::vector<float> row, std::optional<std::int32_t> label = std::nullopt) noexcept
      : data(std::move(row)), class_(label) {}
};

// An ordered set of samples, by reference: the samples belong to the training call.
using SampleSet = std::span<const Sample* const>;
using SampleRefs = std::vector<const Sample*>;

// The two groups of a binary split, each in the order of the set it came from.
struct SplitGroups {
  SampleRefs left;
  SampleRefs right;
};

// The one threshold test of training and prediction: strictly below goes left;
// equal, greater and NaN on either side go right.
inline bool goes_left(float value, float threshold) noexcept { return value < threshold; }

}  // namespace kavro
