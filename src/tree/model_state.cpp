#include "tree/model_state.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/errors.h"

namespace kavro {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// No row has 2^63 values: a row in memory takes at most PTRDIFF_MAX bytes, and
// the sequences and buffers rows come from count their items in a signed
// 64-bit size. So no fit splits on a feature index of 2^63 or more, and every
// reader of a state may hold feature indices as signed 64-bit integers.
constexpr std::uint64_t kFeatureIndexLimit = std::uint64_t{1} << 63;

// Little-endian whatever the host: written and read byte by byte.
void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put_u64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t get_u32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[i]} << (8 * i);
  return value;
}
std::uint64_t get_u64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

void put_node(unsigned char* out, const Node& node) {
  unsigned char flags = 0;
  if (node.target) flags |= kStateHasTarget;
  if (node.has_left_child()) flags |= kStateHasLeft;
  if (node.has_right_child()) flags |= kStateHasRight;
  out[0] = flags;
  put_u32(out + 1, std::bit_cast<std::uint32_t>(node.cost));
  put_u64(out + 5, node.depth);
  put_u32(out + 13, std::bit_cast<std::uint32_t>(node.split_value));
  put_u64(out + 17, node.split_index);
  put_u32(out + 25, static_cast<std::uint32_t>(node.target.value_or(0)));
}

// One node record as read, before it is checked.
struct Record {
  unsigned char flags;
  std::uint32_t cost_bits;
  std::uint64_t depth;
  std::uint32_t split_value_bits;
  std::uint64_t split_index;
  std::uint32_t target_bits;

  bool has(unsigned char flag) const { return (flags & flag) != 0; }
};

Record get_record(const unsigned char* in) {
  return {in[0], get_u32(in + 1), get_u64(in + 5), get_u32(in + 13), get_u64(in + 17),
          get_u32(in + 25)};
}

[[noreturn]] void invalid(const std::string& what) { throw InvalidStateError(what); }

[[noreturn]] void invalid_node(std::uint64_t index, const std::string& what) {
  invalid("node " + std::to_string(index) + " " + what);
}

// The untrained model's root, the one node at depth 0: every field zero.
bool is_default_node(const Record& r) {
  return r.flags == 0 && r.cost_bits == 0 && r.depth == 0 && r.split_value_bits == 0 &&
         r.split_index == 0 && r.target_bits == 0;
}

// A slot of the tree that the next record fills, and what growth allows there.
struct PendingChild {
  std::uint64_t parent;  // index of the parent record (and node)
  std::uint64_t depth;   // the depth the child must have
  bool chain_end;        // the right child of a split that sent nothing left
  bool left;             // the left child, else the right one
};

// Checks one record against the shape that growth gives every tree:
//   - a leaf has a target and no children; an inner node has no target, a right
//     child and maybe a left one; a target field without a target is 0;
//   - the root is at depth 1 and a child one level below its parent, except
//     the leaf that ends a split sending nothing left, which growth makes at
//     the depth limit directly (one level down without a limit), and which is
//     always a leaf;
//   - no inner node at or beyond the depth limit, where growth makes leaves;
//   - an inner node tests a feature that a row can have (below 2^63).
// The values (cost, split_value, target, and split_index below that bound)
// are the tree's own data and are taken as they are: prediction works with
// any of them.
void check_record(const Record& r, std::uint64_t index, std::uint64_t expected_depth,
                  std::uint64_t max_depth, const PendingChild* pending) {
  const unsigned char known = kStateHasTarget | kStateHasLeft | kStateHasRight;
  if ((r.flags & ~known) != 0) {
    invalid_node(index, "has unknown flag bits (flags " + std::to_string(r.flags) + ")");
  }
  const bool leaf = r.has(kStateHasTarget);
  if (leaf && (r.has(kStateHasLeft) || r.has(kStateHasRight))) {
    invalid_node(index, "is a leaf (it has a target) with children");
  }
  if (!leaf && !r.has(kStateHasRight)) {
    invalid_node(index, "is an inner node (no target) without a right child");
  }
  if (!leaf && r.target_bits != 0) {
    invalid_node(index, "has no target but a nonzero target field");
  }
  if (r.depth != expected_depth) {
    invalid_node(index, "is at depth " + std::to_string(r.depth) + ", expected " +
                            std::to_string(expected_depth));
  }
  if (pending != nullptr && pending->chain_end && !leaf) {
    invalid_node(index, "is not a leaf, but it is the right child of node " +
                            std::to_string(pending->parent) + ", which has no left child");
  }
  if (!leaf && max_depth != 0 && r.depth >= max_depth) {
    invalid_node(index, "is an inner node at depth " + std::to_string(r.depth) +
                            ", where the depth limit " + std::to_string(max_depth) +
                            " allows only leaves");
  }
  if (!leaf && r.depth == kMaxU64) {
    invalid_node(index, "is an inner node at the largest depth, with no room for children");
  }
  if (!leaf && r.split_index >= kFeatureIndexLimit) {
    invalid_node(index, "tests feature " + std::to_string(r.split_index) +
                            ", beyond the features any row can have (below 2^63)");
  }
}

void fill_node(Node& node, const Record& r) {
  node.cost = std::bit_cast<float>(r.cost_bits);
  node.depth = r.depth;
  node.split_value = std::bit_cast<float>(r.split_value_bits);
  node.split_index = r.split_index;
  if (r.has(kStateHasTarget)) node.target = static_cast<std::int32_t>(r.target_bits);
}

}  // namespace

std::vector<unsigned char> encode_state(const DecisionTree& model) {
  // Nodes are held in pre-order, the order of the records. One held tree,
  // whatever another thread swaps into the model meanwhile.
  const std::shared_ptr<const HeldTree> held = model.held();
  const std::span<const Node> nodes = held->nodes;
  std::vector<unsigned char> state(kStateHeaderSize + nodes.size() * kStateNodeSize);
  unsigned char* const out = state.data();
  std::memcpy(out, kStateMagic, sizeof kStateMagic);
  put_u32(out + 4, kStateVersion);
  put_u64(out + 8, held->max_depth);
  put_u64(out + 16, nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    put_node(out + kStateHeaderSize + i * kStateNodeSize, nodes[i]);
  }
  return state;
}

DecisionTree decode_state(std::span<const unsigned char> state) {
  if (state.size() < kStateHeaderSize) {
    invalid("truncated: " + std::to_string(state.size()) + " bytes, fewer than the " +
            std::to_string(kStateHeaderSize) + " of the header");
  }
  if (std::memcmp(state.data(), kStateMagic, sizeof kStateMagic) != 0) {
    invalid("unknown magic tag (not a saved model)");
  }
  const std::uint32_t version = get_u32(state.data() + 4);
  // What the message says: every version up to this module's own is read.
  if (version < 1 || version > kStateVersion) {
    invalid("unknown format version " + std::to_string(version) + " (this module reads " +
            "versions 1 to " + std::to_string(kStateVersion) + ")");
  }
  const std::uint64_t max_depth = get_u64(state.data() + 8);
  const std::uint64_t n_nodes = get_u64(state.data() + 16);
  const std::size_t n_record_bytes = state.size() - kStateHeaderSize;
  if (n_nodes == 0) invalid("no nodes (node count 0)");
  if (n_nodes > n_record_bytes / kStateNodeSize) {
    invalid("truncated: the node count " + std::to_string(n_nodes) + " is more than the " +
            std::to_string(n_record_bytes) + " bytes after the header can hold (" +
            std::to_string(kStateNodeSize) + " bytes per node)");
  }
  if (n_record_bytes != n_nodes * kStateNodeSize) {
    invalid(std::to_string(n_record_bytes - n_nodes * kStateNodeSize) +
            " trailing bytes after the last of " + std::to_string(n_nodes) + " nodes");
  }
  const unsigned char* const records = state.data() + kStateHeaderSize;

  const Record root = get_record(records);
  if (root.depth == 0) {
    // Only the untrained model has a root at depth 0, and nothing else.
    if (!is_default_node(root)) {
      invalid_node(0, "is at depth 0, which only the untrained model's root has, with "
                      "every field 0");
    }
    if (n_nodes != 1) {
      invalid("the untrained model's tree ends at node 0, but the node count is " +
              std::to_string(n_nodes));
    }
    return DecisionTree(max_depth);
  }
  check_record(root, 0, 1, max_depth, nullptr);
  // The count is checked against the bytes: each node has its 29 of them.
  NodeArray nodes;
  nodes.reserve(static_cast<std::size_t>(n_nodes));
  nodes.emplace_back();
  fill_node(nodes.back(), root);

  // Pre-order: a node's left child is the next record, its right child the
  // record after the whole left subtree. A stack of the children still to
  // come, the next one on top, matches records to parents without recursion.
  std::vector<PendingChild> pending;
  auto push_children = [&](const Record& r, std::uint64_t index) {
    const bool chain_end = !r.has(kStateHasLeft);
    const std::uint64_t right_depth =
        chain_end && max_depth != 0 ? max_depth : r.depth + 1;  // growth's chain-end leaf
    if (r.has(kStateHasRight)) {
      pending.push_back({index, right_depth, chain_end, false});
    }
    if (r.has(kStateHasLeft)) {
      pending.push_back({index, r.depth + 1, false, true});
    }
  };
  push_children(root, 0);

  for (std::uint64_t index = 1; index < n_nodes; ++index) {
    if (pending.empty()) {
      invalid("the tree ends at node " + std::to_string(index - 1) +
              ", but the node count is " + std::to_string(n_nodes));
    }
    const PendingChild child = pending.back();
    pending.pop_back();
    const Record r = get_record(records + index * kStateNodeSize);
    check_record(r, index, child.depth, max_depth, &child);
    Node& parent = nodes[static_cast<std::size_t>(child.parent)];
    (child.left ? parent.left_child_node : parent.right_child_node) = static_cast<std::size_t>(index);
    nodes.emplace_back();
    fill_node(nodes.back(), r);
    push_children(r, index);
  }
  if (!pending.empty()) {
    const PendingChild& child = pending.back();
    invalid("node " + std::to_string(child.parent) + " has a child beyond the last of " +
            std::to_string(n_nodes) + " nodes");
  }
  return DecisionTree(max_depth, std::move(nodes));
}

}  // namespace kavro
