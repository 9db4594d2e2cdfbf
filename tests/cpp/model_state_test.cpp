#include "tree/model_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "tree_checks.h"
#include "tree/decision_tree.h"
#include "common/errors.h"

namespace kavro {
namespace {

using testing::bits;
using Bytes = std::vector<unsigned char>;

// Field by field, floats by their bits, child indices included; the depth
// limit too; and a tree of the shape every model's tree has.
void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  EXPECT_EQ(a.max_depth(), b.max_depth());
  EXPECT_EQ(testing::tree_difference(a.nodes(), b.nodes()), std::nullopt);
  EXPECT_EQ(testing::shape_defect(a.nodes()), std::nullopt);
}

DecisionTree fitted(std::uint64_t max_depth, std::vector<std::vector<float>> x,
                    std::vector<std::int32_t> y) {
  DecisionTree model(max_depth);
  model.fit(std::move(x), std::move(y));
  return model;
}

// Trees of every shape that growth makes: leaves at the depth limit and below 3
// samples, inner nodes with and without a left child, the chain-end leaf with
// and without a depth limit, NaN and signed zeros in the split fields.
std::vector<DecisionTree> grown_trees() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<DecisionTree> trees;
  for (std::uint64_t max_depth : {0ull, 1ull, 2ull, 3ull, 7ull, ~0ull}) {
    std::vector<std::vector<float>> x;
    std::vector<std::int32_t> y;
    testing::Rng rng(max_depth + 11);
    for (int i = 0; i < 60; ++i) {
      x.push_back({static_cast<float>(rng.below(9)) - 4.0f, static_cast<float>(rng.below(5))});
      y.push_back(static_cast<std::int32_t>(rng.below(3)) - 1);
    }
    trees.push_back(fitted(max_depth, x, y));
    // Identical rows with different labels: nothing ever goes left.
    trees.push_back(fitted(max_depth, {{1.0f}, {1.0f}, {1.0f}, {2.0f}, {2.0f}}, {4, 5, 6, 4, 5}));
    trees.push_back(fitted(max_depth, {{nan, -0.0f}, {0.0f, nan}, {-0.0f, 0.0f}, {nan, 1.0f}},
                           {std::numeric_limits<std::int32_t>::min(), 3,
                            std::numeric_limits<std::int32_t>::max(), 3}));
  }
  trees.emplace_back(5);  // never trained
  return trees;
}

// A tree whose every field is distinct, with the bytes that version 1 must give
// for it: the format written down once more, byte by byte.
DecisionTree hand_made_tree() {
  Node root;
  root.cost = -0.0f;
  root.depth = 1;
  root.split_value = std::bit_cast<float>(0x7fc01234u);  // a NaN with a payload
  root.split_index = 0x0102030405060708ull;
  Node left;
  left.cost = 0.5f;
  left.depth = 2;
  left.target = -2;
  Node right;
  right.depth = 2;
  right.split_value = 1.0f;
  right.split_index = 9;
  Node chain_end;
  chain_end.depth = 3;  // the chain end, at the limit
  chain_end.target = 0x11223344;
  return DecisionTree(3, testing::preorder_tree({{root, true, true},
                                                 {left, false, false},
                                                 {right, false, true},
                                                 {chain_end, false, false}}));
}

const Bytes kHandMadeState = {
    0x89, 'K', 'D', 'T', 1, 0, 0, 0,     // magic, version 1
    3, 0, 0, 0, 0, 0, 0, 0,              // max_depth 3
    4, 0, 0, 0, 0, 0, 0, 0,              // 4 nodes
    // root: left and right child; gini -0.0, depth 1, split_value NaN 0x7fc01234
    0x06, 0, 0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0xc0, 0x7f,
    8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0,
    // its left child: a leaf at depth 2, gini 0.5, target -2
    0x01, 0, 0, 0, 0x3f, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff,
    // its right child: only a right child, split_value 1.0, split_index 9
    0x04, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f,
    9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // whose right child is a leaf at depth 3, target 0x11223344
    0x01, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,
};

TEST(ModelState, Version1LayoutByteByByte) {
  const DecisionTree model = hand_made_tree();
  EXPECT_EQ(encode_state(model), kHandMadeState);
  expect_same_tree(decode_state(kHandMadeState), model);

  Bytes untrained(kStateHeaderSize + kStateNodeSize, 0);
  const Bytes header = {0x89, 'K', 'D', 'T', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 1};
  std::copy(header.begin(), header.end(), untrained.begin());
  EXPECT_EQ(encode_state(DecisionTree(~0ull)), untrained);
  const DecisionTree loaded = decode_state(untrained);
  expect_same_tree(loaded, DecisionTree(~0ull));
}

TEST(ModelState, GrownTreesRoundTripExactly) {
  for (const DecisionTree& tree : grown_trees()) {
    SCOPED_TRACE("max_depth " + std::to_string(tree.max_depth()));
    const Bytes state = encode_state(tree);
    const DecisionTree loaded = decode_state(state);
    expect_same_tree(loaded, tree);
    EXPECT_EQ(encode_state(loaded), state);
  }
}

// A copy of `state` with its bytes [at, at + values.size()) replaced.
Bytes patched(Bytes state, std::size_t at, const Bytes& values) {
  std::copy(values.begin(), values.end(), state.begin() + static_cast<std::ptrdiff_t>(at));
  return state;
}

std::size_t node_at(std::size_t index) { return kStateHeaderSize + index * kStateNodeSize; }

TEST(ModelState, RefusesBadStatesNamingTheFault) {
  const Bytes good = kHandMadeState;
  Bytes long_by_one = good;
  long_by_one.push_back(0);
  const Bytes untrained = encode_state(DecisionTree(2));
  const Bytes u64_max = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const struct {
    const char* name;
    Bytes state;
    const char* message;
  } cases[] = {
      {"empty", {}, "truncated: 0 bytes, fewer than the 24 of the header"},
      {"header cut", Bytes(good.begin(), good.begin() + 23), "truncated: 23 bytes"},
      {"magic", patched(good, 3, {'X'}), "unknown magic tag"},
      {"version 0", patched(good, 4, {0}), "unknown format version 0"},
      {"version 2", patched(good, 4, {2}), "unknown format version 2 (this module reads versions 1 to 1)"},
      {"no nodes", patched(good, 16, {0}), "no nodes (node count 0)"},
      {"count beyond the data", patched(good, 16, {5}),
       "truncated: the node count 5 is more than the 116 bytes after the header can hold"},
      {"count 2^64-1", patched(good, 16, u64_max), "the node count 18446744073709551615 is more"},
      {"last node cut", Bytes(good.begin(), good.end() - 1), "truncated: the node count 4"},
      {"trailing byte", long_by_one, "1 trailing bytes after the last of 4 nodes"},
      {"count short of the tree", patched(Bytes(good.begin(), good.end() - 29), 16, {3}),
       "node 2 has a child beyond the last of 3 nodes"},
      {"tree ends early", patched(patched(good, node_at(2), {0x01}), node_at(2) + 25, {1}),
       "the tree ends at node 2, but the node count is 4"},
      {"unknown flag", patched(good, node_at(1), {0x09}), "node 1 has unknown flag bits (flags 9)"},
      {"leaf with children", patched(good, node_at(1), {0x05}), "node 1 is a leaf (it has a target) with children"},
      {"inner without right", patched(good, node_at(0), {0x02}),
       "node 0 is an inner node (no target) without a right child"},
      {"target field without target", patched(good, node_at(0) + 25, {1}),
       "node 0 has no target but a nonzero target field"},
      {"root depth", patched(good, node_at(0) + 5, {2}), "node 0 is at depth 2, expected 1"},
      {"child depth", patched(good, node_at(1) + 5, {3}), "node 1 is at depth 3, expected 2"},
      {"chain end below the limit", patched(good, node_at(3) + 5, {4}), "node 3 is at depth 4, expected 3"},
      {"chain end not a leaf", patched(patched(good, node_at(3), {0x04}), node_at(3) + 25, {0, 0, 0, 0}),
       "node 3 is not a leaf, but it is the right child of node 2, which has no left child"},
      {"inner node at the limit", patched(good, 8, {2}),
       "node 2 is an inner node at depth 2, where the depth limit 2 allows only leaves"},
      {"feature 2^63", patched(good, node_at(2) + 17, {0, 0, 0, 0, 0, 0, 0, 0x80}),
       "node 2 tests feature 9223372036854775808, beyond the features any row can have (below 2^63)"},
      {"feature 2^64-1", patched(good, node_at(0) + 17, u64_max),
       "node 0 tests feature 18446744073709551615, beyond the features"},
      {"default node with a field", patched(untrained, node_at(0) + 17, {1}), "node 0 is at depth 0"},
      {"default node and more", [&] {
         Bytes state = patched(untrained, 16, {2});
         state.resize(state.size() + kStateNodeSize);
         return state;
       }(),
       "the untrained model's tree ends at node 0, but the node count is 2"},
  };
  // The largest feature index a row could have loads, and saves back the same.
  for (const Bytes& state : {patched(good, node_at(2) + 17, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
                             patched(good, node_at(1) + 17, u64_max)}) {  // a leaf's index is no test
    EXPECT_EQ(encode_state(decode_state(state)), state);
  }
  for (const auto& c : cases) {
    try {
      decode_state(c.state);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const InvalidStateError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).rfind("Invalid model state: ", 0), 0u) << c.name;
    }
  }
}

// Every prefix and every single-bit flip of real states: a clean refusal, or a
// model whose state is those very bytes.
TEST(ModelState, EveryTruncationAndBitFlipDecodesExactlyOrFails) {
  std::vector<Bytes> states = {kHandMadeState};
  for (const DecisionTree& tree : grown_trees()) {
    if (encode_state(tree).size() < 1000) states.push_back(encode_state(tree));
  }
  std::size_t n_decoded = 0;
  auto check = [&](const Bytes& state) {
    try {
      EXPECT_EQ(encode_state(decode_state(state)), state);
      ++n_decoded;
    } catch (const InvalidStateError&) {
    }
  };
  for (const Bytes& state : states) {
    for (std::size_t size = 0; size < state.size(); ++size) {
      check(Bytes(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    for (std::size_t bit = 0; bit < state.size() * 8; ++bit) {
      Bytes flipped = state;
      flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      check(flipped);
    }
  }
  EXPECT_GT(n_decoded, 0u);  // flips of values (gini, thresholds, targets) decode
}

TEST(ModelState, MillionLevelTreeWithoutRecursion) {
  constexpr std::uint64_t kLevels = 1'000'000;
  const auto model = std::make_unique<DecisionTree>(0, testing::left_spine_tree(kLevels));
  const Bytes state = encode_state(*model);
  EXPECT_EQ(state.size(), kStateHeaderSize + (2 * kLevels - 1) * kStateNodeSize);
  const DecisionTree loaded = decode_state(state);
  EXPECT_EQ(loaded.predict({{0.5f}, {2.5f}}), (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(encode_state(loaded), state);
}

}  // namespace
}  // namespace kavro
