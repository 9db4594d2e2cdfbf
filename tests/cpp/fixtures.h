#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tree/sample.h"

namespace kavro::testing {

inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Owns labelled samples and hands out the set of references to all of them.
struct SampleStore {
  std::vector<std::unique_ptr<Sample>> samples;

  SampleStore() = default;
  SampleStore(const std::vector<std::vector<float>>& rows, const std::vector<std::int32_t>& labels) {
    for (std::size_t i = 0; i < rows.size(); ++i) add(rows[i], labels[i]);
  }
  // One-feature rows, one per value.
  static SampleStore column(const std::vector<float>& values, const std::vector<std::int32_t>& labels) {
    SampleStore store;
    for (std::size_t i = 0; i < values.size(); ++i) store.add({values[i]}, labels[i]);
    return store;
  }
  const Sample* add(std::vector<float> row, std::optional<std::int32_t> label) {
    samples.push_back(std::make_unique<Sample>(std::move(row), label));
    return samples.back().get();
  }
  SampleRefs set() const {
    SampleRefs refs;
    for (const auto& s : samples) refs.push_back(s.get());
    return refs;
  }
};

// splitmix64: a fixed, portable stream, so fixtures are the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for fixtures in [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace kavro::testing
