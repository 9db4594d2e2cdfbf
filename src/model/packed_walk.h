#pragma once

// Labelling many rows at once. walk() follows one row through nodes of 56
// bytes, and a large tree's nodes are spread over tens of megabytes: nearly
// every level waits for memory, one row after the other. Here the tree is
// copied into nodes of 16 bytes (four to a cache line, and a left child is the
// next node, so often in the same line), and a group of rows is walked level
// by level side by side: the rows' loads are independent, so their waits for
// memory overlap instead of adding up.
//
// The label of every row it labels is walk()'s, the same comparisons taken
// on the same nodes. A row that walk() would fail on (a missing child, a row
// too short) is not labelled here: the caller hands it to walk(), which
// throws the error with its message.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/large_buffer.h"
#include "common/tuning.h"
#include "model/node.h"

namespace kavro {

class PackedTree {
 public:
  // The copy of `nodes` (a tree in pre-order with indices in range, as the
  // model holds it); nullopt when a node index or a feature index does not fit
  // in 32 bits, where only walk() serves.
  // What label() writes for a row: its leaf's label, or the leaf's index
  // (as an int32: the copy holds fewer than 2^32 - 1 nodes).
  enum class LeafAnswer { label, index };
  static std::optional<PackedTree> of(std::span<const Node> nodes,
                                      LeafAnswer answer = LeafAnswer::label);

  // Labels rows begin, begin + 1, ... into labels[row] (row_of(row) gives the
  // row's values) and returns the first row it could not label, or `end` when
  // all were. Rows after the returned one may have been labelled too.
  template <typename RowOf>
  std::size_t label(std::size_t begin, std::size_t end, RowOf row_of,
                    std::int32_t* labels) const noexcept;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no child; as a feature: a leaf

  struct PackedNode {
    float split_value;
    std::uint32_t feature;   // kNone: a leaf, its label in child[0]
    std::uint32_t child[2];  // left, right: an index, or kNone
  };

  // Rows walked side by side (tuning.h).
  static constexpr std::size_t kLanes = tuning::kPackedWalkLanes;

  LargeVector<PackedNode> nodes_;
};

template <typename RowOf>
std::size_t PackedTree::label(std::size_t begin, std::size_t end, RowOf row_of,
                              std::int32_t* labels) const noexcept {
  const PackedNode* const nodes = nodes_.data();
  for (std::size_t first = begin; first < end; first += kLanes) {
    const std::size_t n = std::min(kLanes, end - first);
    const float* values[kLanes];
    std::size_t length[kLanes];
    std::uint32_t at[kLanes];
    std::size_t lanes[kLanes];  // the lanes still walking, in row order
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const float> row = row_of(first + i);
      values[i] = row.data();
      length[i] = row.size();
      at[i] = 0;
      lanes[i] = i;
    }
    std::size_t failed = n;  // the first lane that walk() must finish
    std::size_t n_walking = n;
    while (n_walking > 0) {
      std::size_t kept = 0;
      for (std::size_t k = 0; k < n_walking; ++k) {
        const std::size_t i = lanes[k];
        const PackedNode& node = nodes[at[i]];
        if (node.feature == kNone) {
          labels[first + i] = std::bit_cast<std::int32_t>(node.child[0]);
          continue;
        }
        if (node.feature >= length[i]) {
          failed = std::min(failed, i);
          continue;
        }
        // An index, not a branch: which way a row goes is as good as random.
        const std::uint32_t next =
            node.child[goes_left(values[i][node.feature], node.split_value) ? 0 : 1];
        if (next == kNone) {
          failed = std::min(failed, i);
          continue;
        }
        at[i] = next;
        lanes[kept++] = i;
      }
      n_walking = kept;
    }
    if (failed < n) return first + failed;
  }
  return end;
}

}  // namespace kavro
