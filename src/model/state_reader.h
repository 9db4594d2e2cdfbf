#pragma once

// What the saved forms of trees and forests share: little-endian fields
// whatever the host, the 68 bytes of growth parameters both formats carry,
// and the numeric rules their loaders hold counts to.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "common/errors.h"
#include "learner/growth_params.h"

namespace kavro::state {

template <typename T>
using Unsigned = std::conditional_t<
    sizeof(T) == 8, std::uint64_t,
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;

// Byte by byte, so that the bytes are the same on every host.
template <typename T>
inline void put(unsigned char* out, T value) noexcept {
  const auto bits = std::bit_cast<Unsigned<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}
template <typename T>
inline T get(const unsigned char* in) noexcept {
  Unsigned<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Unsigned<T>>(static_cast<Unsigned<T>>(in[i]) << (8 * i));
  return std::bit_cast<T>(bits);
}

[[noreturn]] inline void invalid(const std::string& what) { throw InvalidStateError(what); }

inline constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool finite_non_negative(double value) noexcept { return std::isfinite(value) && value >= 0.0; }

// A double as messages show it (NaN without its sign).
inline std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", std::isnan(value) ? std::fabs(value) : value);
  return text;
}

// The depth of the leaf that ends a split sending nothing left, below a node
// at `depth` (below 2^63): growth makes it at level max(max_depth, level + 1)
// directly. Nothing when that depth does not fit a depth column.
inline std::optional<std::uint64_t> chain_end_depth(std::uint64_t depth, std::uint64_t max_depth) noexcept {
  const std::uint64_t level = depth + 1;
  const std::uint64_t leaf_level = std::max(max_depth, level + 1);
  if (leaf_level - 1 > kInt64Max) return std::nullopt;
  return leaf_level - 1;
}

// The growth parameters as both formats lay them out, 68 bytes: max_depth,
// min_samples_split, min_samples_leaf (u64), min_weight_leaf,
// min_impurity_decrease (f64), max_features, seed, max_leaf_nodes (u64),
// then criterion, leaf_rule, stop_when_pure, search_leaves (a byte each).
// Byte 68 belongs to each format; byte 69 is the splitter (0 best, 1 drawn
// thresholds; 0 in every state written before them), which both formats keep
// there.
inline constexpr std::size_t kGrowthParamsSize = 68;
inline constexpr std::size_t kSplitterAt = 69;

inline void put_growth_params(unsigned char* out, const GrowthParams& p) noexcept {
  put<std::uint64_t>(out + 0, p.max_depth);
  put<std::uint64_t>(out + 8, p.min_samples_split);
  put<std::uint64_t>(out + 16, p.min_samples_leaf);
  put<double>(out + 24, p.min_weight_leaf);
  put<double>(out + 32, p.min_impurity_decrease);
  put<std::uint64_t>(out + 40, p.max_features);
  put<std::uint64_t>(out + 48, p.seed);
  put<std::uint64_t>(out + 56, p.max_leaf_nodes);
  out[64] = static_cast<unsigned char>(p.criterion);
  out[65] = static_cast<unsigned char>(p.leaf_rule);
  out[66] = p.stop_when_pure ? 1 : 0;
  out[67] = p.search_leaves ? 1 : 0;
  out[kSplitterAt] = static_cast<unsigned char>(p.splitter);
}

// The checks of the parameters' bytes at `in` (flags 0 or 1; a known
// criterion and leaf rule), apart so that a format may check a byte of its
// own between them; messages name a byte by `base` + its place.
inline void check_growth_flags(const unsigned char* in, std::size_t base) {
  for (const std::size_t flag_at : {66, 67}) {
    if (in[flag_at] > 1) {
      invalid("byte " + std::to_string(base + flag_at) + " is a flag, but holds " + std::to_string(in[flag_at]));
    }
  }
}
inline void check_growth_codes(const unsigned char* in) {
  if (in[64] > static_cast<unsigned char>(Criterion::poisson)) invalid("unknown criterion " + std::to_string(in[64]));
  if (in[65] > static_cast<unsigned char>(LeafRule::heaviest)) invalid("unknown leaf rule " + std::to_string(in[65]));
  if (in[kSplitterAt] > static_cast<unsigned char>(Splitter::random)) {
    invalid("unknown splitter " + std::to_string(in[kSplitterAt]));
  }
}

// The parameters at `in`, whose bytes were checked.
inline GrowthParams read_growth_params(const unsigned char* in) noexcept {
  GrowthParams p;
  p.max_depth = get<std::uint64_t>(in + 0);
  p.min_samples_split = get<std::uint64_t>(in + 8);
  p.min_samples_leaf = get<std::uint64_t>(in + 16);
  p.min_weight_leaf = get<double>(in + 24);
  p.min_impurity_decrease = get<double>(in + 32);
  p.max_features = get<std::uint64_t>(in + 40);
  p.seed = get<std::uint64_t>(in + 48);
  p.max_leaf_nodes = get<std::uint64_t>(in + 56);
  p.criterion = static_cast<Criterion>(in[64]);
  p.leaf_rule = static_cast<LeafRule>(in[65]);
  p.stop_when_pure = in[66] != 0;
  p.search_leaves = in[67] != 0;
  p.splitter = static_cast<Splitter>(in[kSplitterAt]);
  return p;
}

// --- The rules of a node, as both loaders word them ---

[[noreturn]] inline void invalid_node(std::size_t node, const std::string& what) {
  invalid("node " + std::to_string(node) + " " + what);
}

inline void check_feature(std::size_t node, std::int64_t feature, std::uint64_t n_features) {
  if (feature < 0 || static_cast<std::uint64_t>(feature) >= n_features) {
    invalid_node(node, "tests feature " + std::to_string(feature) + ", not one of the " + std::to_string(n_features) +
                           " features");
  }
}

// An inner node at `depth` under the depth limit.
inline void check_inner_level(std::size_t node, std::uint64_t depth, std::uint64_t max_depth) {
  const std::uint64_t level = depth + 1;
  if (max_depth != 0 && level >= max_depth) {
    invalid_node(node, "is an inner node at level " + std::to_string(level) + ", where the depth limit " +
                           std::to_string(max_depth) + " allows only leaves");
  }
}

[[noreturn]] inline void lone_child_not_a_leaf(std::size_t node, std::size_t parent) {
  invalid_node(node, "is not a leaf, but it is the lone right child of node " + std::to_string(parent) +
                         " (a split that sent nothing left)");
}

[[noreturn]] inline void lone_child_too_deep(std::size_t node) {
  invalid_node(node, "has a lone right child deeper than a depth column holds");
}

[[noreturn]] inline void label_not_among_labels(std::size_t node, std::int64_t label) {
  invalid_node(node, "is a leaf with label " + std::to_string(label) + ", which is not one of the tree's labels");
}

inline void check_weight(std::size_t node, double weight) {
  if (!finite_non_negative(weight)) {
    invalid_node(node, "has a weight that is negative or not finite (" + number(weight) + ")");
  }
}

inline void check_impurity(std::size_t node, double impurity) {
  if (!finite_non_negative(impurity)) {
    invalid_node(node, "has an impurity that is negative or not finite (" + number(impurity) + ")");
  }
}

inline void check_class_weight(std::size_t node, std::int64_t label, double weight) {
  if (!finite_non_negative(weight)) {
    invalid_node(node, "has a weight of label " + std::to_string(label) + " that is negative or not finite (" +
                           number(weight) + ")");
  }
}

inline void check_mean(std::size_t node, double mean) {
  if (!std::isfinite(mean)) invalid_node(node, "has a mean target that is not finite (" + number(mean) + ")");
}

}  // namespace kavro::state
