#pragma once

// The saved form of a model: a versioned, little-endian byte string that holds
// the depth limit and every node of the tree in pre-order with all its fields.
// It describes the tree, not how nodes are kept in memory, so it outlives any
// change of the in-memory layout. Every later version of the library reads
// every earlier version of the format. docs/dev/state_format.md is its
// normative description; the summary below must agree with it.
//
// Version 1, all integers little-endian, floats as the bits of their IEEE 754
// single-precision value:
//
//   header, 24 bytes:
//     0  4  magic        89 4B 44 54 ("\x89KDT")
//     4  4  version      u32, 1
//     8  8  max_depth    u64
//    16  8  node_count   u64, at least 1
//   node_count records of 29 bytes, the tree in pre-order (a node, then its
//   left subtree, then its right subtree):
//     0  1  flags        bit 0: target present, bit 1: left child, bit 2: right
//                        child; the other bits 0
//     1  4  cost         f32 bits: the Gini cost of the node's chosen split
//     5  8  depth        u64
//    13  4  split_value  f32 bits
//    17  8  split_index  u64
//    25  4  target       i32; 0 when absent
//
// Nothing follows the last record. A model that was never trained is one
// record of zeros (the default node).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.h"

namespace kavro {

inline constexpr unsigned char kStateMagic[4] = {0x89, 'K', 'D', 'T'};
inline constexpr std::uint32_t kStateVersion = 1;
inline constexpr std::size_t kStateHeaderSize = 24;
inline constexpr std::size_t kStateNodeSize = 29;

// Node record flags.
inline constexpr unsigned char kStateHasTarget = 0x01;
inline constexpr unsigned char kStateHasLeft = 0x02;
inline constexpr unsigned char kStateHasRight = 0x04;

// The state of `model`. The same tree always gives the same bytes.
std::vector<unsigned char> encode_state(const DecisionTree& model);

// The model that `state` describes, or InvalidStateError naming the first thing
// wrong with it. Accepts exactly the states that encode_state can give for trees
// that training grows (and the untrained model), so that encode_state of the
// result is `state` again. Checks every count against the bytes that follow
// before allocating, and builds the tree without recursion.
DecisionTree decode_state(std::span<const unsigned char> state);

}  // namespace kavro
