#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "tree/node.h"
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

// Pre-order, every field, floats as bits.
using NodeFields = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t,
                              std::optional<std::int32_t>, bool, bool>;
inline std::vector<NodeFields> fields_of(const Node& root) {
  std::vector<NodeFields> fields;
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    fields.emplace_back(node->depth, bits(node->gini), bits(node->split_value), node->split_index,
                        node->target, node->left_child_node != nullptr,
                        node->right_child_node != nullptr);
    if (node->right_child_node) stack.push_back(node->right_child_node.get());
    if (node->left_child_node) stack.push_back(node->left_child_node.get());
  }
  return fields;
}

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
