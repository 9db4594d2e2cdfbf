#pragma once

// What the C++ tests, fuzz targets and benchmarks check trees with: float bits,
// a reader of fuzz input bytes, tree equality, the shape rules, and the leaf a
// row reaches by the plainest walk. Each check says what is wrong, or nothing:
// gtest suites put the text in an assertion, fuzz targets abort with it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "model/node.h"

namespace kavro::testing {

inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline float from_bits(std::uint32_t value) { return std::bit_cast<float>(value); }

// Reads fuzz input front to back. Past the end every read gives zero, so every
// byte string, the empty one included, decodes to something.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{byte()} << (8 * i);
    return value;
  }
  std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }
  bool done() const { return pos_ >= data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Where two trees differ, field by field with floats by their bits, child
// indices included: node i of one is node i of the other.
std::optional<std::string> tree_difference(std::span<const Node> a, std::span<const Node> b);

// What breaks the shape every tree a model holds has, grown or decoded: nodes in
// pre-order; a leaf has a target and no children; an inner node has a right
// child (but the default root of an untrained model, which has neither).
std::optional<std::string> shape_defect(std::span<const Node> nodes);

// The shape of a tree growth made, beyond shape_defect: the root at level 1;
// nothing below the depth limit `max_depth` (0: none), no inner node at it;
// a pair of children exactly one level below their parent, a lone right child
// below it; every target one of `labels`.
std::optional<std::string> grown_shape_defect(std::span<const Node> nodes, std::uint64_t max_depth,
                                              const std::set<std::int32_t>& labels);

// A tree grown from several copies of a set against the tree of one copy (the
// exhaustive search is only affordable on the copy). Every candidate's class
// counts scale by the number of copies, and the quotients of the cost are then
// the same fractions, rounded the same way: every cost is bit for bit that of
// the copy's candidate, and ties go to the first copy. So each node of the
// copy's tree has its counterpart, with the same split fields and depth, and a
// pair of children or the one right child where it has them. Targets may differ
// (a label that occurs once in the copy occurs several times in the tiled set),
// and where the copy's node is a leaf only for having fewer than 3 samples, the
// tiled node may go on.
std::optional<std::string> tiled_tree_difference(std::span<const Node> tiled,
                                                 std::span<const Node> copy,
                                                 std::uint64_t max_depth);

// The index of the leaf `row` reaches, read straight off the node fields with
// the threshold test (strictly below goes left), or nothing where the row is
// too short for a test or the side it takes has no child.
std::optional<std::size_t> plain_walk(std::span<const Node> nodes, std::span<const float> row);

}  // namespace kavro::testing
