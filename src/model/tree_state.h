#pragma once

// The saved form of a tree in column form (tree_arrays.h): a versioned,
// little-endian byte string of its growth parameters, its label columns and
// every column, column after column. It describes the tree, not how it is
// kept in memory. Every later version of the library reads every earlier
// version of the format. docs/dev/state_format.md is its normative
// description; the summary below must agree with it.
//
// Version 1, integers little-endian, floats as the bits of their IEEE 754
// value (so NaN payloads and signed zeros survive):
//
//   header, 120 bytes:
//     0  4  magic                  89 4B 54 41 ("\x89KTA")
//     4  4  version                u32, 1
//     8  8  max_depth              u64
//    16  8  min_samples_split      u64
//    24  8  min_samples_leaf       u64
//    32  8  min_weight_leaf        f64 bits
//    40  8  min_impurity_decrease  f64 bits
//    48  8  max_features           u64
//    56  8  seed                   u64
//    64  8  max_leaf_nodes         u64
//    72  1  criterion              0 gini, 1 entropy, 2 squared_error, 3 friedman_mse,
//                                  4 poisson
//    73  1  leaf_rule              0 first most frequent, 1 heaviest
//    74  1  stop_when_pure         0 or 1
//    75  1  search_leaves          0 or 1
//    76  1  has_statistics         0 or 1
//    77  1  splitter               0 best, 1 random (drawn thresholds); 0 in states
//                                  written before drawn thresholds existed
//    78  2  zero
//    80  8  n_features             u64, below 2^63
//    88  8  n_labels               u64, at least 1
//    96  8  node_count             u64, at least 1
//   104 16  zero
//   then n_labels labels (i32, strictly ascending), then the columns, each
//   node_count items in node order: children_left, children_right, feature
//   (i64), threshold, split_cost (f32), depth (i64), label (i32), and with
//   statistics n_node_samples (i64), weighted_n_node_samples, impurity (f64),
//   value (f64, node_count x n_labels, row-major). Nothing follows.
//
// The criterion byte is also the tree's kind: 2 (squared error), 3
// (Friedman's) and 4 (Poisson's) mark a regression tree, which has one label, 0, and whose
// value column holds each node's weighted mean target (any finite number).
// A reader that knows only criteria 0 and 1 (or 0 to 3) refuses such a state by its
// criterion.
//
// The parameters are those of the package's rules (leaf rule heaviest, pure
// nodes stop, leaves not searched) or exactly the class's
// (GrowthParams::of_class of the depth limit).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "learner/growth_params.h"
#include "model/tree_arrays.h"

namespace kavro {

inline constexpr unsigned char kTreeStateMagic[4] = {0x89, 'K', 'T', 'A'};
inline constexpr std::uint32_t kTreeStateVersion = 1;
inline constexpr std::size_t kTreeStateHeaderSize = 120;

// What makes `params` parameters no growth is asked for (the rules of the
// package or of the class, and values in range), or nothing.
std::optional<std::string> growth_params_defect(const GrowthParams& params);

// Whether `params` are exactly the class's rules under their depth limit.
bool is_class_rules(const GrowthParams& params) noexcept;

// The state of `tree`. The same tree always gives the same bytes.
std::vector<unsigned char> encode_tree_state(const TreeArrays& tree);

// The tree that `state` describes, or InvalidStateError naming the first thing
// wrong with it: sizes are checked against the bytes before anything is
// allocated; the child links must form one tree in pre-order (a left child
// right after its parent, a right child after the whole left subtree, a lone
// right child a leaf), depths one
// level below the parent (a lone right child at growth's level for it), no
// inner node at the depth limit, features below n_features, leaves with
// feature -2, threshold -2 and one of the labels, inner nodes with label 0,
// counts finite and non-negative with a node's samples its children's sum.
// Checked without recursion. encode_tree_state of the result is `state`.
TreeArrays decode_tree_state(std::span<const unsigned char> state);

}  // namespace kavro
