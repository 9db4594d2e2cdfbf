#pragma once

// The walk of rows through a tree in column form (tree_arrays.h): the leaf
// each row reaches, and the nodes it passes on the way.
//
// Rows are walked in blocks on the worker pool; every row writes only its own
// slot, so the result never depends on the number of threads. A large tree's
// columns lie tens of megabytes apart, and a walk that reads four of them per
// level waits for memory four times: LinkIndex packs what a walk reads into
// 16 bytes per node, and rows are walked side by side in it, level by level,
// so that their waits overlap (as the class's predict does, model/packed_walk.h).
// No walk recurses: a tree may be as deep as it has nodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "common/tuning.h"
#include "model/node.h"
#include "model/tree_arrays.h"

namespace kavro {

class LinkIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no child; as a feature: a leaf

  struct Link {
    float threshold;
    std::uint32_t feature;   // kNone at a leaf
    std::uint32_t child[2];  // left, right: an index, or kNone
  };

  // The packed links of `tree`, or nullopt when a node index or a feature
  // does not fit in 32 bits (the columns are walked directly then).
  static std::optional<LinkIndex> of(const TreeArrays& tree);

  std::span<const Link> links() const noexcept { return links_; }
  std::size_t memory_bytes() const noexcept { return links_.capacity() * sizeof(Link); }

 private:
  LargeVector<Link> links_;
};

// Whether building a LinkIndex pays for walking `n_rows` rows through a tree
// of `n_nodes` nodes (the class's rule, tuning.h).
inline bool index_pays(std::size_t n_rows, std::size_t n_nodes) noexcept {
  return n_rows >= n_nodes / tuning::kNodesPerRowForPackedCopy;
}

// The leaf (node index) each row reaches from the root. With `follow`, a row
// that must go left at a node without a left child goes right; without it
// that is MissingChildError (left). A row without a value at a feature on its
// path is RowTooShortError naming the row. The error raised is that of the
// first failing row in row order. `index`, when given, is `tree`'s own.
LargeVector<std::int64_t> apply(const TreeArrays& tree, const RowMatrix& rows, bool follow,
                                const LinkIndex* index = nullptr);
LargeVector<std::int64_t> apply(const TreeArrays& tree, std::span<const std::vector<float>> rows,
                                bool follow, const LinkIndex* index = nullptr);

// Rows by nodes in compressed sparse rows: row r passed the nodes
// indices[indptr[r]] to indices[indptr[r + 1] - 1], root to leaf.
struct DecisionPath {
  LargeVector<std::int64_t> indptr;   // n_rows + 1
  LargeVector<std::int64_t> indices;
};

// The paths of rows that reached `leaves` (apply's result): each is the only
// path from the root to its leaf, so the rows need not be walked again.
DecisionPath decision_path(const TreeArrays& tree, std::span<const std::int64_t> leaves);

}  // namespace kavro
