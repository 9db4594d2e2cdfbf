// The saved state of a tree in column form: trees survive it bit for bit and
// states re-encode to their own bytes; every kind of damage is refused with
// the first problem named, before anything of the claimed size is allocated.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures.h"
#include "learner/grown_tree.h"
#include "learner/training_set.h"
#include "model/tree_arrays.h"
#include "model/tree_state.h"
#include "tree/decision_tree.h"

namespace kavro {
namespace {

using testing::Rng;

// Grows a tree on 200 generated rows of two features, the same for a given seed. The first feature
// runs from 0 to 5, the second from -2 to 2 with NaN in about one row of twenty. The label is 3
// when the first feature exceeds 2, else 0, plus 1 in about a fifth of the rows: a row starting
// with 4 gets 3 or 4.
TreeArrays grown_tree(std::uint64_t max_depth, std::uint64_t seed = 1) {
  Rng rng(seed);
  std::vector<std::vector<float>> rows;
  std::vector<std::int32_t> labels;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> row{static_cast<float>(rng.below(6)), static_cast<float>(rng.below(5)) - 2.0f};
    if (rng.below(20) == 0) row[1] = std::numeric_limits<float>::quiet_NaN();
    labels.push_back(static_cast<std::int32_t>((row[0] > 2) * 3 + (rng.below(5) == 0)));
    rows.push_back(std::move(row));
  }
  TrainingSet data(rows, labels);
  LargeVector<double> weights(rows.size());
  // Weights are multiples of 0.25 from 0 to 1.75, which binary floating point holds and sums
  // exactly; zero is among them.
  for (double& w : weights) w = 0.25 * static_cast<double>(rng.below(8));
  data.set_weights(std::move(weights));
  return tree_arrays_of(grow_with_statistics(std::move(data), GrowthParams::of_class(max_depth)));
}

// Three rows share the value 5 but not the label, so no threshold can part them. The
// lone-right-child test needs this fit to contain a split that sent nothing left, and asserts it.
TreeArrays class_tree() {
  DecisionTree model(0);
  model.fit({{5.0f}, {5.0f}, {5.0f}, {1.0f}, {7.0f}}, {1, 2, 2, 4, 4});
  return tree_arrays_of(model.nodes(), 0);
}

template <typename A, typename B>
bool same_bytes(const A& a, const B& b) {
  // Comparing bytes lets a NaN match itself and tells -0.0 from 0.0, neither of which == does.
  // Empty arrays are settled before memcmp because their data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Two encodings could agree although the encoder left a field out, so the fields are compared one
// by one as well.
void expect_same_tree(const TreeArrays& a, const TreeArrays& b) {
  EXPECT_EQ(encode_tree_state(a), encode_tree_state(b));
  EXPECT_EQ(a.n_features, b.n_features);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.has_statistics, b.has_statistics);
  EXPECT_TRUE(is_class_rules(a.params) == is_class_rules(b.params) && a.params.max_depth == b.params.max_depth);
  EXPECT_TRUE(same_bytes(a.children_left, b.children_left));
  EXPECT_TRUE(same_bytes(a.children_right, b.children_right));
  EXPECT_TRUE(same_bytes(a.feature, b.feature));
  EXPECT_TRUE(same_bytes(a.threshold, b.threshold));
  EXPECT_TRUE(same_bytes(a.split_cost, b.split_cost));
  EXPECT_TRUE(same_bytes(a.depth, b.depth));
  EXPECT_TRUE(same_bytes(a.label, b.label));
  EXPECT_TRUE(same_bytes(a.n_node_samples, b.n_node_samples));
  EXPECT_TRUE(same_bytes(a.weighted_n_node_samples, b.weighted_n_node_samples));
  EXPECT_TRUE(same_bytes(a.impurity, b.impurity));
  EXPECT_TRUE(same_bytes(a.value, b.value));
}

TEST(TreeState, TreesSurviveItAndStatesReencodeToTheirBytes) {
  std::vector<TreeArrays> trees;
  trees.push_back(grown_tree(0));
  trees.push_back(grown_tree(3));
  trees.push_back(class_tree());
  // Grown under the class's rules, then given default parameters with values at the edge of their
  // types, an all-ones seed and minus infinity among them. Growth is not run again; the point is
  // that the parameters survive.
  TreeArrays package = grown_tree(0, 9);
  package.params = GrowthParams();
  package.params.criterion = Criterion::entropy;
  package.params.min_samples_leaf = 0;  // keeps the lone right children legal
  package.params.seed = ~std::uint64_t{0};
  package.params.min_impurity_decrease = -std::numeric_limits<double>::infinity();
  trees.push_back(std::move(package));
  for (const TreeArrays& tree : trees) {
    const std::vector<unsigned char> state = encode_tree_state(tree);
    const TreeArrays decoded = decode_tree_state(state);
    expect_same_tree(tree, decoded);
    EXPECT_EQ(encode_tree_state(decoded), state);
  }
}

// Where the header's fields lie (tree_state.h).
constexpr std::size_t kNLabelsAt = 88;
constexpr std::size_t kNodeCountAt = 96;

// Writes the value low byte first, whatever the machine's own byte order: 1 << 60 becomes seven
// zero bytes and then 0x10. All eight bytes from `at` on must lie within the state.
void put_u64(std::vector<unsigned char>& state, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) state[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// One case of the damage test. It sets one of the two functions and leaves the other null, which
// the test loop skips. The message is a fragment that the error text must contain.
struct Damage {
  const char* name;
  std::function<void(TreeArrays&)> to_tree;                 // applied before encoding, or
  std::function<void(std::vector<unsigned char>&)> to_bytes;  // to the bytes after
  const char* message;
};

// The first inner node with both children, and the first with a lone right child.
std::size_t inner_with_both(const TreeArrays& tree) {
  for (std::size_t k = 0; k < tree.node_count(); ++k) {
    if (tree.children_left[k] >= 0 && tree.children_right[k] >= 0) return k;
  }
  // The damage test counts on a real match, since it uses the left child of the returned node as
  // an index.
  return 0;
}

TEST(TreeState, DamageIsRefusedWithTheFirstProblemNamed) {
  const TreeArrays tree = grown_tree(0);
  // The cases below write to node 1 and to value[3] and treat the last node as a leaf, so they
  // need a tree that really branched.
  ASSERT_GT(tree.node_count(), 5u);
  const std::size_t k = inner_with_both(tree);
  const std::size_t leaf = static_cast<std::size_t>(tree.children_left[k]) + 0;  // may be inner
  // The last node serves for the leaf cases because children are numbered after their parents, so
  // it can have none. Both huge counts must be reported as truncation, by comparing the claim with
  // the bytes present. Feature 2 is the first index out of range, as the rows have two features.
  const std::vector<Damage> damages = {
      {"truncated header", nullptr, [](auto& s) { s.resize(100); }, "truncated: 100 bytes"},
      {"magic", nullptr, [](auto& s) { s[1] = 'X'; }, "unknown magic tag"},
      {"version", nullptr, [](auto& s) { s[4] = 2; }, "unknown format version 2"},
      {"flag byte", nullptr, [](auto& s) { s[76] = 2; }, "byte 76 is a flag"},
      {"criterion", nullptr, [](auto& s) { s[72] = 7; }, "unknown criterion 7"},
      {"reserved", nullptr, [](auto& s) { s[110] = 1; }, "reserved byte 110"},
      {"no labels", nullptr, [](auto& s) { put_u64(s, kNLabelsAt, 0); }, "no labels"},
      {"huge node count", nullptr, [](auto& s) { put_u64(s, kNodeCountAt, std::uint64_t{1} << 60); },
       "truncated: 1152921504606846976 nodes"},
      {"huge label count", nullptr, [](auto& s) { put_u64(s, kNLabelsAt, ~std::uint64_t{0}); }, "truncated: 18446744073709551615 labels"},
      {"trailing bytes", nullptr, [](auto& s) { s.push_back(0); }, "1 trailing bytes"},
      {"params mixed", [](TreeArrays& t) { t.params.leaf_rule = LeafRule::heaviest; }, nullptr,
       "neither the package's rules nor the class's"},
      {"labels order", [](TreeArrays& t) { std::swap(t.labels[0], t.labels[1]); }, nullptr,
       "not strictly ascending"},
      {"left child not next", [&](TreeArrays& t) { t.children_left[k] = std::int64_t(k) + 2; }, nullptr,
       "has its left child at"},
      {"right child elsewhere", [&](TreeArrays& t) { t.children_right[k] += 1; }, nullptr, "has its right child at"},
      {"right child back to the root", [&](TreeArrays& t) { t.children_right[k] = 0; }, nullptr,
       "has its right child at 0"},
      {"child below -1", [&](TreeArrays& t) { t.children_left[k] = -3; }, nullptr, "child index below -1"},
      {"depth", [&](TreeArrays& t) { t.depth[leaf] += 1; }, nullptr, "is at depth"},
      {"feature beyond n_features", [&](TreeArrays& t) { t.feature[k] = 2; }, nullptr, "tests feature 2"},
      {"negative feature", [&](TreeArrays& t) { t.feature[k] = -2; }, nullptr, "tests feature -2"},
      {"leaf feature", [&](TreeArrays& t) { t.feature[t.node_count() - 1] = 0; }, nullptr, "is a leaf with feature 0"},
      {"leaf threshold", [&](TreeArrays& t) { t.threshold[t.node_count() - 1] = 1.0f; }, nullptr,
       "threshold other than -2"},
      {"leaf label unknown", [&](TreeArrays& t) { t.label[t.node_count() - 1] = 99; }, nullptr, "label 99"},
      {"inner label", [&](TreeArrays& t) { t.label[k] = 1; }, nullptr, "label other than 0"},
      {"negative count", [&](TreeArrays& t) { t.n_node_samples[t.node_count() - 1] = -1; }, nullptr,
       "negative sample count"},
      {"count sum", [&](TreeArrays& t) { t.n_node_samples[0] += 1; }, nullptr, "but its children have"},
      {"NaN weight", [&](TreeArrays& t) { t.weighted_n_node_samples[1] = std::nan(""); }, nullptr,
       "weight that is negative or not finite"},
      {"infinite impurity", [&](TreeArrays& t) { t.impurity[1] = HUGE_VAL; }, nullptr, "impurity"},
      {"negative value", [&](TreeArrays& t) { t.value[3] = -0.5; }, nullptr, "weight of label"},
      {"n_features beyond 2^63", [&](TreeArrays& t) { t.n_features = std::uint64_t{1} << 63; }, nullptr,
       "beyond what a row can have"},
      {"inner node at the depth limit", [&](TreeArrays& t) { t.params = GrowthParams::of_class(1); }, nullptr,
       "allows only leaves"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TreeArrays damaged = tree;
    if (damage.to_tree) damage.to_tree(damaged);
    // The encoder has to write a broken tree without complaint: this call is outside the try
    // block, so an exception here would end the test.
    std::vector<unsigned char> state = encode_tree_state(damaged);
    if (damage.to_bytes) damage.to_bytes(state);
    try {
      decode_tree_state(state);
      // Reached only when decoding did not throw. The failure is not fatal, so later cases still
      // run, whereas an exception of an unrelated type would escape the catch and end the test.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidStateError& error) {
      EXPECT_NE(std::string(error.what()).find(damage.message), std::string::npos) << error.what();
    }
  }
}

TEST(TreeState, ALoneRightChildMustBeAGrowthsLeaf) {
  TreeArrays tree = class_tree();
  const std::vector<unsigned char> good = encode_tree_state(tree);
  ASSERT_NO_THROW(decode_tree_state(good));
  std::size_t lone = tree.node_count();
  for (std::size_t k = 0; k < tree.node_count(); ++k) {
    if (tree.children_left[k] < 0 && tree.children_right[k] >= 0) lone = k;
  }
  ASSERT_LT(lone, tree.node_count()) << "the fixture must have a split that sent nothing left";
  // Under a limit, growth makes the leaf at the limit's level.
  TreeArrays limited = tree;
  // The nodes stay the same and only the limit changes: the lone child's depth was accepted
  // before, but is refused under a limit of 40.
  limited.params = GrowthParams::of_class(40);
  EXPECT_THROW(decode_tree_state(encode_tree_state(limited)), InvalidStateError);
  const std::size_t child = static_cast<std::size_t>(limited.children_right[lone]);
  // The root is at depth 0, so the last level under a limit of 40 is 39. The jump in depth from
  // the parent is accepted for a lone right child.
  limited.depth[child] = 39;
  EXPECT_NO_THROW(decode_tree_state(encode_tree_state(limited)));
}

// A decoder that called itself once per level would risk exhausting the stack here, which would
// crash the test program rather than fail one expectation.
TEST(TreeState, AMillionLevelsDecodeWithoutRecursion) {
  const NodeArray nodes = testing::left_spine_tree(1'000'000);
  TreeArrays tree = tree_arrays_of(nodes, 0);
  tree.labels = {1, 2};
  const std::vector<unsigned char> state = encode_tree_state(tree);
  EXPECT_EQ(encode_tree_state(decode_tree_state(state)), state);
}

}  // namespace
}  // namespace kavro
