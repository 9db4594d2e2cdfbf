#pragma once

// The features a node examines when growth looks at only some of them: an
// order of the node's own, drawn from a generator this project defines
// (SplitMix64), seeded by the fit's seed and the node's identity, so that one
// seed gives one tree on every platform, build and thread count, and nodes
// grown side by side draw independently of each other's timing.

#include <cstdint>
#include <vector>

namespace kavro {

// One step of SplitMix64's output function on `z` advanced by the golden gamma.
inline std::uint64_t splitmix_mix(std::uint64_t z) noexcept {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The features of a node in drawn order, drawn one at a time. A node is named
// by its level and the position of its first sample in growth's order: no
// two nodes of one tree share both.
class FeatureDraw {
 public:
  FeatureDraw(std::uint64_t seed, std::uint64_t level, std::uint64_t first_position,
              std::size_t n_features)
      : state_(splitmix_mix(splitmix_mix(splitmix_mix(seed) ^ level) ^ first_position)),
        order_(n_features) {
    for (std::size_t f = 0; f < n_features; ++f) order_[f] = f;
  }

  bool done() const noexcept { return drawn_ == order_.size(); }
  // The next feature (not done()).
  std::size_t next() noexcept {
    const std::size_t i = drawn_++;
    const std::size_t j = i + static_cast<std::size_t>(uniform(order_.size() - i));
    std::swap(order_[i], order_[j]);
    return order_[i];
  }
  // The generator's next 64 bits: what a node draws after its features
  // (random_split.h's thresholds), from the same stream.
  std::uint64_t bits() noexcept { return draw(); }

 private:
  std::uint64_t draw() noexcept {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t t = state_;
    t = (t ^ (t >> 30)) * 0xBF58476D1CE4E5B9ull;
    t = (t ^ (t >> 27)) * 0x94D049BB133111EBull;
    return t ^ (t >> 31);
  }
  // In [0, n): the high word of draw() * n, from 32-bit halves (standard
  // C++ has no 128-bit integer).
  std::uint64_t uniform(std::uint64_t n) noexcept {
    const std::uint64_t a = draw();
    const std::uint64_t a_low = a & 0xFFFFFFFFull, a_high = a >> 32;
    const std::uint64_t n_low = n & 0xFFFFFFFFull, n_high = n >> 32;
    const std::uint64_t low_low = a_low * n_low;
    const std::uint64_t low_high = a_low * n_high;
    const std::uint64_t high_low = a_high * n_low;
    const std::uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFFull) + (high_low & 0xFFFFFFFFull);
    return a_high * n_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
  }

  std::uint64_t state_;
  std::vector<std::size_t> order_;
  std::size_t drawn_ = 0;
};

}  // namespace kavro
