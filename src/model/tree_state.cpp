/*
 * Turns a tree's columns into one byte string and back, and decides which strings and growth
 * parameters describe a tree that growth could have made. Encoding works out the exact size first,
 * then writes the header and the columns one after another, each helper call returning where the
 * next column starts. Decoding runs in a fixed order, since each step relies on the ones before:
 * header bytes, parameters, counts against the length, columns, and last the node checks over the
 * whole tree. The two directions share the column order and the bytes-per-node constants, so a
 * change to one needs the same change in the other.
 */
#include "model/tree_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/errors.h"
#include "model/state_reader.h"

namespace kavro {

namespace {

using state::kInt64Max;
// Feature indices are kept in a signed 64-bit column, so with n_features below 2^63 every valid
// index fits there without turning negative.
constexpr std::uint64_t kFeatureLimit = std::uint64_t{1} << 63;
// Bytes per node of the columns every tree has, and of the statistics
// columns but value.
constexpr std::size_t kNodeBytes = 8 + 8 + 8 + 4 + 4 + 8 + 4;
// The value column is left out because its width depends on the label count: with 3 labels and
// statistics a node takes 44 + 24 + 8 * 3 = 92 bytes, without statistics 44.
constexpr std::size_t kStatisticsBytes = 8 + 8 + 8;

using state::get;
using state::put;

// T is the type in the saved form, which callers name explicitly; the block copy needs the
// column's own elements to have that type too. The result is the position just past the column,
// which the caller passes to the next call.
template <typename T, typename Column>
unsigned char* put_column(unsigned char* out, const Column& column) {
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!column.empty()) std::memcpy(out, column.data(), column.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < column.size(); ++i) put<T>(out + i * sizeof(T), column[i]);
  }
  return out + column.size() * sizeof(T);
}

// The mirror of put_column. It does not look at how many bytes are left, so the caller must have
// established that n items of T follow `in`.
template <typename T, typename Column>
const unsigned char* get_column(const unsigned char* in, std::size_t n, Column& column) {
  column.resize(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(column.data(), in, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) column[i] = get<T>(in + i * sizeof(T));
  }
  return in + n * sizeof(T);
}

using state::invalid;

using state::invalid_node;
using state::chain_end_depth;
using state::finite_non_negative;
using state::number;
using state::same_bits;

// The links, depths and node fields of `tree`, its statistics included.
void check_nodes(const TreeArrays& tree) {
  // The nodes are visited in index order against a stack of child places still to be filled. In
  // pre-order each node after the root fills the newest open place, so one pass without recursion
  // settles links and depths together. It expects columns of equal length and ascending labels,
  // both of which decode_tree_state ensures first.
  const std::size_t n = tree.node_count();
  const GrowthParams& params = tree.params;
  const bool regression = is_regression(params.criterion);
  // With exactly one label, value has one entry per node, which is what lets the regression branch
  // below read value[k] directly.
  if (regression && (tree.labels.size() != 1 || tree.labels[0] != 0)) {
    invalid("a regression tree has one label, 0, not " + std::to_string(tree.labels.size()) + " labels");
  }
  const std::uint32_t leaf_threshold_bits = std::bit_cast<std::uint32_t>(-2.0f);
  // A child that an inner node has announced and that no node has filled yet. `chain_end` marks a
  // lone right child, which has to be a leaf.
  struct Slot {
    std::size_t parent;
    std::uint64_t depth;  // the child's
    bool left;
    bool chain_end;
  };
  std::vector<Slot> pending;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t expected_depth = 0;
    bool chain_end = false;
    std::size_t parent = 0;
    if (k > 0) {
      // No open place means the tree was complete at the node before. If node 0 is a leaf but the
      // count is 2, this is reached at k = 1.
      if (pending.empty()) {
        invalid("the tree ends at node " + std::to_string(k - 1) + ", but the node count is " +
                std::to_string(n));
      }
      const Slot slot = pending.back();
      pending.pop_back();
      // A right child's index can be judged only now, once the whole left subtree has been passed:
      // if that subtree fills nodes 1 to 3, the root's right child must be 4. A left child was
      // already compared with k + 1 when its parent was visited.
      if (!slot.left) {
        const std::int64_t right = tree.children_right[slot.parent];
        if (right != static_cast<std::int64_t>(k)) {
          invalid_node(slot.parent, "has its right child at " + std::to_string(right) +
                                        ", but in pre-order it is node " + std::to_string(k));
        }
      }
      expected_depth = slot.depth;
      chain_end = slot.chain_end;
      parent = slot.parent;
    }
    const std::int64_t depth = tree.depth[k];
    // The sign is tested first because the cast would turn a negative depth into a huge unsigned
    // one.
    if (depth < 0 || static_cast<std::uint64_t>(depth) != expected_depth) {
      invalid_node(k, "is at depth " + std::to_string(depth) + ", expected " +
                          std::to_string(expected_depth));
    }
    const std::int64_t left = tree.children_left[k];
    const std::int64_t right = tree.children_right[k];
    // With -1 as the one mark for an absent child, the leaf test below agrees with
    // TreeArrays::is_leaf, which asks for any negative index.
    if (left < -1 || right < -1) {
      invalid_node(k, "has a child index below -1 (" + std::to_string(std::min(left, right)) + ")");
    }
    const bool leaf = left == -1 && right == -1;
    const std::int64_t feature = tree.feature[k];
    if (leaf) {
      if (feature != -2) invalid_node(k, "is a leaf with feature " + std::to_string(feature) + ", not -2");
      if (std::bit_cast<std::uint32_t>(tree.threshold[k]) != leaf_threshold_bits) {
        invalid_node(k, "is a leaf with a threshold other than -2");
      }
      // The binary search depends on the strictly ascending labels that decode_tree_state checks
      // before calling here.
      if (!std::binary_search(tree.labels.begin(), tree.labels.end(), tree.label[k])) {
        state::label_not_among_labels(k, tree.label[k]);
      }
    } else {
      if (chain_end) state::lone_child_not_a_leaf(k, parent);
      // An inner node may lack its left child but not its right one, so from here on `right` is a
      // real index, though its position is still to be confirmed when its place is filled.
      if (right == -1) invalid_node(k, "is an inner node without a right child");
      if (left != -1 && left != static_cast<std::int64_t>(k) + 1) {
        invalid_node(k, "has its left child at " + std::to_string(left) +
                            ", but in pre-order it is node " + std::to_string(k + 1));
      }
      state::check_feature(k, feature, tree.n_features);
      if (tree.label[k] != 0) invalid_node(k, "is an inner node with a label other than 0");
      state::check_inner_level(k, static_cast<std::uint64_t>(depth), params.max_depth);
      // The children's depth is one more and must still fit the signed depth column.
      if (static_cast<std::uint64_t>(depth) >= kInt64Max) {
        invalid_node(k, "is an inner node at the largest depth, with no room for children");
      }
      const std::uint64_t child_depth = static_cast<std::uint64_t>(depth) + 1;
      // A lone right child does not simply sit one level down: chain_end_depth gives the level
      // growth would put it at, and an empty result means there is no such level under this depth
      // limit.
      if (left == -1) {
        const std::optional<std::uint64_t> end_depth =
            chain_end_depth(static_cast<std::uint64_t>(depth), params.max_depth);
        if (!end_depth) state::lone_child_too_deep(k);
        pending.push_back({k, *end_depth, false, true});
      } else {
        // The right child goes on the stack first, so that the left one is taken by node k + 1 and
        // the right one waits below it until the left subtree is finished. With three nodes, the
        // root pushes right then left, node 1 takes left and node 2 takes right.
        pending.push_back({k, child_depth, false, false});
        pending.push_back({k, child_depth, true, false});
      }
    }
    if (tree.has_statistics) {
      if (tree.n_node_samples[k] < 0) {
        invalid_node(k, "has a negative sample count (" + std::to_string(tree.n_node_samples[k]) + ")");
      }
      state::check_weight(k, tree.weighted_n_node_samples[k]);
      state::check_impurity(k, tree.impurity[k]);
      const std::size_t n_labels = tree.n_labels();
      // A regression node holds a mean rather than weights per class, so it gets its own check and
      // skips the loop over labels.
      if (regression) {
        state::check_mean(k, tree.value[k]);
        continue;
      }
      // value is row-major: with 3 labels, node 2 has entries 6 to 8, and its label at c = 1 is
      // entry 7.
      for (std::size_t c = 0; c < n_labels; ++c) {
        state::check_class_weight(k, tree.labels[c], tree.value[k * n_labels + c]);
      }
    }
  }
  // Places left open belong to children that were announced but never came. The newest one names
  // the parent in the message.
  if (!pending.empty()) {
    invalid("node " + std::to_string(pending.back().parent) + " has a child beyond the last of " +
            std::to_string(n) + " nodes");
  }
  // This needs its own pass: a node's children come after it, and their indices are known to be in
  // range only once the first pass has accepted every link.
  if (tree.has_statistics) {
    // The links are one tree now: a node's samples are its children's.
    for (std::size_t k = 0; k < n; ++k) {
      if (tree.is_leaf(k)) continue;
      // The counts are known to be non-negative here, and two of them add up to at most 2^64 - 2,
      // which an unsigned 64-bit sum holds. A lone right child must have as many samples as its
      // parent.
      std::uint64_t sum = 0;
      for (const std::int64_t child : {tree.children_left[k], tree.children_right[k]}) {
        if (child >= 0) sum += static_cast<std::uint64_t>(tree.n_node_samples[static_cast<std::size_t>(child)]);
      }
      if (sum != static_cast<std::uint64_t>(tree.n_node_samples[k])) {
        invalid_node(k, "has " + std::to_string(tree.n_node_samples[k]) +
                            " samples, but its children have " + std::to_string(sum));
      }
    }
  }
}

}  // namespace

// The class's rules are rebuilt for the same max_depth, which therefore needs no comparison, and
// the other fields are compared one by one. A field added to GrowthParams needs a line here, or
// parameters that differ in it alone would pass as the class's.
bool is_class_rules(const GrowthParams& params) noexcept {
  const GrowthParams rules = GrowthParams::of_class(params.max_depth);
  return params.min_samples_split == rules.min_samples_split &&
         params.min_samples_leaf == rules.min_samples_leaf &&
         same_bits(params.min_weight_leaf, rules.min_weight_leaf) &&
         same_bits(params.min_impurity_decrease, rules.min_impurity_decrease) &&
         params.max_features == rules.max_features && params.seed == rules.seed &&
         params.max_leaf_nodes == rules.max_leaf_nodes && params.criterion == rules.criterion &&
         params.leaf_rule == rules.leaf_rule && params.splitter == rules.splitter &&
         params.stop_when_pure == rules.stop_when_pure &&
         params.search_leaves == rules.search_leaves;
}

// Returns the text of the first defect found, which decode_tree_state puts into its error. The
// enum codes come first, as an enum can hold a number that none of its names stands for; their
// limits must grow with the enums.
std::optional<std::string> growth_params_defect(const GrowthParams& params) {
  if (static_cast<unsigned>(params.criterion) > 4) {
    return "unknown criterion " + std::to_string(static_cast<unsigned>(params.criterion));
  }
  if (static_cast<unsigned>(params.leaf_rule) > 1) {
    return "unknown leaf rule " + std::to_string(static_cast<unsigned>(params.leaf_rule));
  }
  if (static_cast<unsigned>(params.splitter) > 1) {
    return "unknown splitter " + std::to_string(static_cast<unsigned>(params.splitter));
  }
  // An exact match with the class's rules is enough. The tests below apply to the package's rules
  // alone.
  if (is_class_rules(params)) return std::nullopt;
  if (params.leaf_rule != LeafRule::heaviest || !params.stop_when_pure || params.search_leaves) {
    return std::string("growth parameters that are neither the package's rules nor the class's");
  }
  if (params.min_samples_split < 2) {
    return "min_samples_split must be at least 2, not " + std::to_string(params.min_samples_split);
  }
  if (!finite_non_negative(params.min_weight_leaf)) {
    return "min_weight_leaf must be finite and non-negative, not " + number(params.min_weight_leaf);
  }
  // Unlike min_weight_leaf, this may be negative or infinite; just NaN is refused.
  if (std::isnan(params.min_impurity_decrease)) {
    return std::string("min_impurity_decrease must be a number, not nan");
  }
  if (params.max_leaf_nodes == 1) {
    return std::string("max_leaf_nodes must be 0 (no limit) or at least 2, not 1");
  }
  return std::nullopt;
}

std::vector<unsigned char> encode_tree_state(const TreeArrays& tree) {
  const std::size_t n = tree.node_count();
  const std::size_t n_labels = tree.n_labels();
  // For 2 labels and 3 nodes with statistics: 120 + 4 * 2 + 44 * 3 = 260, then (24 + 8 * 2) * 3 =
  // 120 more, 380 bytes in all.
  std::size_t size = kTreeStateHeaderSize + 4 * n_labels + kNodeBytes * n;
  if (tree.has_statistics) size += (kStatisticsBytes + 8 * n_labels) * n;
  // The zero fill supplies the reserved bytes at 104 to 119, which nothing below writes and which
  // decoding requires to be zero.
  std::vector<unsigned char> state(size, 0);
  unsigned char* out = state.data();
  const GrowthParams& p = tree.params;
  std::memcpy(out, kTreeStateMagic, sizeof kTreeStateMagic);
  put<std::uint32_t>(out + 4, kTreeStateVersion);
  state::put_growth_params(out + 8, p);
  // This flag sits among the growth parameters' bytes, between search_leaves at 75 and splitter at
  // 77, but belongs to the tree, so it is written apart from them.
  out[76] = tree.has_statistics ? 1 : 0;
  put<std::uint64_t>(out + 80, tree.n_features);
  put<std::uint64_t>(out + 88, n_labels);
  put<std::uint64_t>(out + 96, n);
  out += kTreeStateHeaderSize;
  // Nothing in the bytes marks where a column starts, so this order is itself part of the format
  // and must match the reads in decode_tree_state.
  out = put_column<std::int32_t>(out, tree.labels);
  out = put_column<std::int64_t>(out, tree.children_left);
  out = put_column<std::int64_t>(out, tree.children_right);
  out = put_column<std::int64_t>(out, tree.feature);
  out = put_column<float>(out, tree.threshold);
  out = put_column<float>(out, tree.split_cost);
  out = put_column<std::int64_t>(out, tree.depth);
  out = put_column<std::int32_t>(out, tree.label);
  if (tree.has_statistics) {
    out = put_column<std::int64_t>(out, tree.n_node_samples);
    out = put_column<double>(out, tree.weighted_n_node_samples);
    out = put_column<double>(out, tree.impurity);
    out = put_column<double>(out, tree.value);
  }
  return state;
}

TreeArrays decode_tree_state(std::span<const unsigned char> state) {
  // The header is read at fixed offsets from here on, so its full length has to be there first.
  if (state.size() < kTreeStateHeaderSize) {
    invalid("truncated: " + std::to_string(state.size()) + " bytes, fewer than the " +
            std::to_string(kTreeStateHeaderSize) + " of the header");
  }
  const unsigned char* const in = state.data();
  if (std::memcmp(in, kTreeStateMagic, sizeof kTreeStateMagic) != 0) {
    invalid("unknown magic tag (not a saved tree)");
  }
  const std::uint32_t version = get<std::uint32_t>(in + 4);
  if (version < 1 || version > kTreeStateVersion) {
    invalid("unknown format version " + std::to_string(version) + " (this module reads versions 1 to " +
            std::to_string(kTreeStateVersion) + ")");
  }
  // Flags and codes are checked as raw bytes, before read_growth_params turns them into fields of
  // GrowthParams.
  state::check_growth_flags(in + 8, 8);
  if (in[76] > 1) invalid("byte 76 is a flag, but holds " + std::to_string(in[76]));
  state::check_growth_codes(in + 8);
  // Encoding leaves these bytes zero, so a state with anything else here could not be encoded back
  // to the same bytes.
  for (std::size_t at : {78, 79}) {
    if (in[at] != 0) invalid("reserved byte " + std::to_string(at) + " is not zero");
  }
  for (std::size_t at = 104; at < kTreeStateHeaderSize; ++at) {
    if (in[at] != 0) invalid("reserved byte " + std::to_string(at) + " is not zero");
  }

  TreeArrays tree;
  GrowthParams& p = tree.params;
  p = state::read_growth_params(in + 8);
  if (const std::optional<std::string> defect = growth_params_defect(p)) invalid(*defect);
  tree.has_statistics = in[76] != 0;
  tree.n_features = get<std::uint64_t>(in + 80);
  if (tree.n_features >= kFeatureLimit) {
    invalid("n_features " + std::to_string(tree.n_features) + " is beyond what a row can have (below 2^63)");
  }
  // Both counts stay 64-bit until they have been compared with the length, after which narrowing
  // them to size_t loses nothing.
  const std::uint64_t n_labels = get<std::uint64_t>(in + 88);
  const std::uint64_t n = get<std::uint64_t>(in + 96);
  if (n_labels == 0) invalid("no labels (label count 0)");
  if (n == 0) invalid("no nodes (node count 0)");

  // Every count against the bytes that follow, before anything is allocated.
  std::size_t remaining = state.size() - kTreeStateHeaderSize;
  // Dividing the bytes instead of multiplying the count avoids overflow: 2^62 labels times 4 would
  // wrap to 0 and seem to fit.
  if (n_labels > remaining / 4) {
    invalid("truncated: " + std::to_string(n_labels) + " labels need more than the " +
            std::to_string(remaining) + " bytes after the header");
  }
  remaining -= static_cast<std::size_t>(n_labels) * 4;
  // The label count is already bounded by the bytes present, so this product cannot wrap. In the
  // 380-byte state with 2 labels, 252 bytes remain after the labels and a node takes 44 + 24 + 16
  // = 84, which makes exactly 3 nodes.
  const std::size_t per_node =
      kNodeBytes + (tree.has_statistics ? kStatisticsBytes + 8 * static_cast<std::size_t>(n_labels) : 0);
  if (n > remaining / per_node) {
    invalid("truncated: " + std::to_string(n) + " nodes of " + std::to_string(per_node) +
            " bytes need more than the " + std::to_string(remaining) + " bytes after the labels");
  }
  // The test before guarantees that n * per_node is at most `remaining`, so neither the product
  // nor the subtraction wraps.
  if (remaining != n * per_node) {
    invalid(std::to_string(remaining - n * per_node) + " trailing bytes after the last column");
  }

  const std::size_t nodes = static_cast<std::size_t>(n);
  const unsigned char* at = in + kTreeStateHeaderSize;
  at = get_column<std::int32_t>(at, static_cast<std::size_t>(n_labels), tree.labels);
  // Strict order also rules out duplicates, so each column of value stands for a different label.
  for (std::size_t c = 1; c < tree.labels.size(); ++c) {
    if (tree.labels[c] <= tree.labels[c - 1]) {
      invalid("the labels are not strictly ascending (" + std::to_string(tree.labels[c - 1]) + " then " +
              std::to_string(tree.labels[c]) + ")");
    }
  }
  at = get_column<std::int64_t>(at, nodes, tree.children_left);
  at = get_column<std::int64_t>(at, nodes, tree.children_right);
  at = get_column<std::int64_t>(at, nodes, tree.feature);
  at = get_column<float>(at, nodes, tree.threshold);
  at = get_column<float>(at, nodes, tree.split_cost);
  at = get_column<std::int64_t>(at, nodes, tree.depth);
  at = get_column<std::int32_t>(at, nodes, tree.label);
  if (tree.has_statistics) {
    at = get_column<std::int64_t>(at, nodes, tree.n_node_samples);
    at = get_column<double>(at, nodes, tree.weighted_n_node_samples);
    at = get_column<double>(at, nodes, tree.impurity);
    at = get_column<double>(at, nodes * static_cast<std::size_t>(n_labels), tree.value);
  }
  // The node checks read across columns, so they wait until all are filled; a tree that fails them
  // is never returned.
  check_nodes(tree);
  return tree;
}

}  // namespace kavro
