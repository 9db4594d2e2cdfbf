#include "model/forest_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/interruption.h"
#include "common/tuning.h"
#include "model/node.h"
#include "model/tree_state.h"

namespace kavro {

namespace {

// Rows of a decision path's unit.
constexpr std::size_t kRowsPerBlock = 1024;
// Rows walked through one tree before the next: as many as leave every
// thread a few blocks, from 1024 to 16384, so that the nodes a tree's walks
// share serve many rows while they are in cache (a block of 1024 rows walks
// at half the speed of one of 8192 through a hundred deep trees).
std::size_t walk_block_rows(std::size_t n_rows, const WorkerPool& pool) noexcept {
  const std::size_t per_thread = n_rows / (4 * static_cast<std::size_t>(pool.num_threads()));
  return std::clamp<std::size_t>(per_thread, 1024, 16384);
}
constexpr std::size_t kLanes = 32;  // rows walked side by side
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 31;

[[noreturn]] void invalid(const std::string& what) { throw InvalidStateError(what); }

// The first row shorter than the store's rows, if any.
template <typename RowOf>
void check_lengths(const ForestStore& store, std::size_t n_rows, const RowOf& row_of) {
  if (store.n_features == 0) return;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t length = row_of(r).size();
    if (length < store.n_features) throw RowTooShortError(r, store.n_features - 1, length);
  }
}

// Calls visit(row, tree, leaf index in the tree, leaf node) for every row and
// tree, rows in blocks on the pool, each block tree after tree (so a row
// meets the trees in tree order).
template <typename RowOf, typename Visit>
void walk_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of, WorkerPool& pool,
               const Visit& visit) {
  check_lengths(store, n_rows, row_of);
  const std::size_t n_trees = store.n_trees();
  const ForestStore::Node* const all = store.nodes.data();
  const std::size_t block_rows = walk_block_rows(n_rows, pool);
  const std::size_t n_blocks = (n_rows + block_rows - 1) / block_rows;
  const auto walk_block = [&](std::size_t block) {
    const std::size_t begin = block * block_rows;
    const std::size_t end = std::min(n_rows, begin + block_rows);
    for (std::size_t t = 0; t < n_trees; ++t) {
      const ForestStore::Node* const nodes = all + store.node_offset[t];
      // Rows side by side, a level at a time, so that their waits for memory
      // overlap; each row still meets the trees in tree order.
      for (std::size_t first = begin; first < end; first += kLanes) {
        const std::size_t n = std::min(kLanes, end - first);
        const float* row[kLanes];
        std::int32_t at[kLanes];
        std::size_t lanes[kLanes];
        for (std::size_t i = 0; i < n; ++i) {
          row[i] = row_of(first + i).data();
          at[i] = 0;
          lanes[i] = i;
        }
        std::size_t n_walking = n;
        while (n_walking > 0) {
          std::size_t kept = 0;
          for (std::size_t k = 0; k < n_walking; ++k) {
            const std::size_t i = lanes[k];
            const ForestStore::Node& node = nodes[at[i]];
            if (node.feature < 0) continue;
            at[i] = goes_left(row[i][node.feature], node.threshold) ? node.left : node.right;
            lanes[kept++] = i;
          }
          n_walking = kept;
        }
        for (std::size_t i = 0; i < n; ++i) visit(first + i, t, at[i], nodes[at[i]]);
      }
    }
  };
  const std::size_t steps_per_block = block_rows * std::max<std::size_t>(n_trees, 1) * tuning::kStepsPerRow;
  if (n_blocks > 1 && n_rows * std::max<std::size_t>(n_trees, 1) * tuning::kStepsPerRow >= WorkerPool::kParallelGrain) {
    pool.for_each_index(n_blocks, walk_block, 0);
    interruption_point(n_blocks * steps_per_block);
  } else {
    for (std::size_t block = 0; block < n_blocks; ++block) {
      walk_block(block);
      interruption_point(steps_per_block);
    }
  }
}

template <typename RowOf>
LargeVector<std::int64_t> apply_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of,
                                     WorkerPool& pool) {
  const std::size_t n_trees = store.n_trees();
  LargeVector<std::int64_t> leaves(n_rows * n_trees);
  walk_rows(store, n_rows, row_of, pool,
            [&](std::size_t r, std::size_t t, std::int32_t leaf, const ForestStore::Node&) {
              leaves[r * n_trees + t] = leaf;
            });
  return leaves;
}

template <typename RowOf>
LargeVector<double> predict_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of,
                                 WorkerPool& pool) {
  const std::size_t n_values = static_cast<std::size_t>(store.n_values);
  LargeVector<double> out(n_rows * n_values);
  std::fill(out.begin(), out.end(), 0.0);
  const double* const values = store.values.data();
  walk_rows(store, n_rows, row_of, pool,
            [&](std::size_t r, std::size_t t, std::int32_t, const ForestStore::Node& leaf) {
              const double* const from =
                  values + (store.value_offset[t] + static_cast<std::uint64_t>(leaf.left)) * n_values;
              double* const to = out.data() + r * n_values;
              for (std::size_t c = 0; c < n_values; ++c) to[c] += from[c];
            });
  const double n_trees = static_cast<double>(store.n_trees());
  for (double& v : out) v /= n_trees;
  return out;
}

template <typename T>
using Unsigned = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <typename T>
void put(unsigned char* out, T value) {
  const auto bits = std::bit_cast<Unsigned<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}
template <typename T>
T get(const unsigned char* in) {
  Unsigned<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Unsigned<T>>(in[i]) << (8 * i);
  return std::bit_cast<T>(bits);
}

}  // namespace

ForestStore forest_store_of(std::span<const TreeArrays> trees) {
  if (trees.empty()) invalid("a forest needs at least one tree");
  ForestStore store;
  store.n_features = trees[0].n_features;
  store.n_values = trees[0].n_labels();
  if (store.n_values == 0) invalid("the trees have no labels");
  const bool means = is_regression(trees[0].params.criterion);
  store.kind = means ? LeafValues::means : LeafValues::class_probabilities;
  std::uint64_t total_nodes = 0, total_leaves = 0;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const TreeArrays& tree = trees[t];
    const std::string which = "tree " + std::to_string(t);
    if (!tree.has_statistics) invalid(which + " has no statistics");
    if (is_regression(tree.params.criterion) != means) {
      invalid(which + (means ? " is a class tree, tree 0 a regression tree" : " is a regression tree, tree 0 a class tree"));
    }
    if (tree.n_features != store.n_features) {
      invalid(which + " has " + std::to_string(tree.n_features) + " features, tree 0 " +
              std::to_string(store.n_features));
    }
    if (tree.n_labels() != store.n_values) {
      invalid(which + " has " + std::to_string(tree.n_labels()) + " labels, tree 0 " +
              std::to_string(store.n_values));
    }
    for (std::size_t c = 0; c < tree.n_labels(); ++c) {
      if (tree.labels[c] != static_cast<std::int32_t>(c)) invalid(which + "'s labels are not 0 to n_labels - 1");
    }
    if (tree.node_count() >= kIndexLimit) invalid(which + " has 2^31 nodes or more");
    total_nodes += tree.node_count();
    for (std::size_t k = 0; k < tree.node_count(); ++k) total_leaves += tree.is_leaf(k) ? 1 : 0;
  }
  const std::size_t n_values = static_cast<std::size_t>(store.n_values);
  store.nodes.resize(static_cast<std::size_t>(total_nodes));
  store.values.resize(static_cast<std::size_t>(total_leaves) * n_values);
  store.node_offset.reserve(trees.size() + 1);
  store.value_offset.reserve(trees.size());
  std::uint64_t node_at = 0, leaf_at = 0;
  for (const TreeArrays& tree : trees) {
    store.node_offset.push_back(node_at);
    store.value_offset.push_back(leaf_at);
    std::int32_t own_leaf = 0;
    for (std::size_t k = 0; k < tree.node_count(); ++k) {
      ForestStore::Node& node = store.nodes[static_cast<std::size_t>(node_at + k)];
      node.threshold = tree.threshold[k];
      if (tree.is_leaf(k)) {
        node.feature = -1;
        node.left = own_leaf++;
        node.right = -1;
        const double weight = tree.weighted_n_node_samples[k];
        double* const row = store.values.data() + static_cast<std::size_t>(leaf_at) * n_values;
        for (std::size_t c = 0; c < n_values; ++c) {
          if (means) {
            row[c] = tree.value[k * n_values + c];
          } else {
            row[c] = weight > 0.0 ? tree.value[k * n_values + c] / weight : 0.0;
          }
        }
        ++leaf_at;
        continue;
      }
      const std::int64_t feature = tree.feature[k];
      const std::int64_t right = tree.children_right[k];
      const std::int64_t left = tree.children_left[k];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= kIndexLimit ||
          static_cast<std::uint64_t>(feature) >= tree.n_features || right < 0 ||
          static_cast<std::uint64_t>(right) >= tree.node_count() ||
          (left >= 0 && static_cast<std::uint64_t>(left) >= tree.node_count()) ||
          right <= static_cast<std::int64_t>(k) || (left >= 0 && left <= static_cast<std::int64_t>(k))) {
        invalid("node " + std::to_string(k) + " of a tree has links or a feature the store cannot hold");
      }
      node.feature = static_cast<std::int32_t>(feature);
      node.right = static_cast<std::int32_t>(right);
      node.left = left >= 0 ? static_cast<std::int32_t>(left) : node.right;  // follow
    }
    node_at += tree.node_count();
  }
  store.node_offset.push_back(node_at);
  return store;
}

LargeVector<std::int64_t> forest_apply(const ForestStore& store, const RowMatrix& rows, WorkerPool& pool) {
  return apply_rows(store, rows.n_rows(), [&](std::size_t i) { return rows.row(i); }, pool);
}
LargeVector<std::int64_t> forest_apply(const ForestStore& store, std::span<const std::vector<float>> rows,
                                       WorkerPool& pool) {
  return apply_rows(store, rows.size(), [&](std::size_t i) { return std::span<const float>(rows[i]); }, pool);
}
LargeVector<double> forest_predict(const ForestStore& store, const RowMatrix& rows, WorkerPool& pool) {
  return predict_rows(store, rows.n_rows(), [&](std::size_t i) { return rows.row(i); }, pool);
}
LargeVector<double> forest_predict(const ForestStore& store, std::span<const std::vector<float>> rows,
                                   WorkerPool& pool) {
  return predict_rows(store, rows.size(), [&](std::size_t i) { return std::span<const float>(rows[i]); }, pool);
}

DecisionPath forest_decision_path(const ForestStore& store, std::span<const std::int64_t> leaves,
                                  WorkerPool& pool) {
  const std::size_t n_trees = store.n_trees();
  const std::size_t total_nodes = store.nodes.size();
  // Parents come before their children: one pass gives every node its
  // parent (the tree's own index) and the length of its path.
  LargeVector<std::int32_t> parent(total_nodes);
  LargeVector<std::uint32_t> length(total_nodes);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::size_t begin = static_cast<std::size_t>(store.node_offset[t]);
    const std::size_t end = static_cast<std::size_t>(store.node_offset[t + 1]);
    if (end == begin) continue;
    parent[begin] = -1;
    length[begin] = 1;
    for (std::size_t k = begin; k < end; ++k) {
      const ForestStore::Node& node = store.nodes[k];
      if (node.feature < 0) continue;
      for (const std::int32_t child : {node.left, node.right}) {
        parent[begin + static_cast<std::size_t>(child)] = static_cast<std::int32_t>(k - begin);
        length[begin + static_cast<std::size_t>(child)] = length[k] + 1;
      }
    }
  }
  interruption_point(total_nodes);

  const std::size_t n_rows = n_trees == 0 ? 0 : leaves.size() / n_trees;
  DecisionPath path;
  path.indptr.resize(n_rows + 1);
  path.indptr[0] = 0;
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      total += length[static_cast<std::size_t>(store.node_offset[t]) + static_cast<std::size_t>(leaves[r * n_trees + t])];
    }
    path.indptr[r + 1] = static_cast<std::int64_t>(total);
  }
  interruption_point(n_rows * n_trees);
  if (static_cast<double>(total) * sizeof(std::int64_t) >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    throw OutOfMemoryError(static_cast<double>(total) * sizeof(std::int64_t));
  }
  path.indices.resize(static_cast<std::size_t>(total));
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  const auto fill_block = [&](std::size_t block) {
    const std::size_t end = std::min(n_rows, (block + 1) * kRowsPerBlock);
    for (std::size_t r = block * kRowsPerBlock; r < end; ++r) {
      std::int64_t at = path.indptr[r];
      for (std::size_t t = 0; t < n_trees; ++t) {
        const std::size_t base = static_cast<std::size_t>(store.node_offset[t]);
        const std::int64_t leaf = leaves[r * n_trees + t];
        at += length[base + static_cast<std::size_t>(leaf)];
        std::int64_t write = at;
        for (std::int64_t node = leaf; node >= 0; node = parent[base + static_cast<std::size_t>(node)]) {
          path.indices[static_cast<std::size_t>(--write)] = static_cast<std::int64_t>(base) + node;
        }
      }
    }
  };
  if (n_blocks > 1 && total + n_rows >= WorkerPool::kParallelGrain) {
    pool.for_each_index(n_blocks, fill_block, 0);
    interruption_point(static_cast<std::size_t>(total));
  } else {
    for (std::size_t block = 0; block < n_blocks; ++block) fill_block(block);
    interruption_point(static_cast<std::size_t>(total));
  }
  return path;
}

namespace {

constexpr std::size_t kTreeHeaderSize = 96;
constexpr std::size_t kNodeRecordSize = 24;
constexpr std::uint32_t kLeafMark = 0xFFFFFFFFu;
constexpr std::uint32_t kNoLeftBit = 0x80000000u;

bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Whether every inner node's counts are its children's sums, bit for bit.
bool counts_derive(const TreeArrays& tree) {
  const std::size_t n_labels = tree.n_labels();
  for (std::size_t k = 0; k < tree.node_count(); ++k) {
    if (tree.is_leaf(k)) continue;
    const std::int64_t l = tree.children_left[k];
    const std::size_t r = static_cast<std::size_t>(tree.children_right[k]);
    if (l < 0) {
      if (tree.n_node_samples[k] != tree.n_node_samples[r] ||
          !same_bits(tree.weighted_n_node_samples[k], tree.weighted_n_node_samples[r])) {
        return false;
      }
      for (std::size_t c = 0; c < n_labels; ++c) {
        if (!same_bits(tree.value[k * n_labels + c], tree.value[r * n_labels + c])) return false;
      }
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(l);
    if (tree.n_node_samples[k] != tree.n_node_samples[left] + tree.n_node_samples[r] ||
        !same_bits(tree.weighted_n_node_samples[k],
                   tree.weighted_n_node_samples[left] + tree.weighted_n_node_samples[r])) {
      return false;
    }
    for (std::size_t c = 0; c < n_labels; ++c) {
      if (!same_bits(tree.value[k * n_labels + c],
                     tree.value[left * n_labels + c] + tree.value[r * n_labels + c])) {
        return false;
      }
    }
  }
  return true;
}

// The tree of one record, its derived columns filled in, or InvalidStateError.
// Under `means` `leaves` holds a record for every node, none derived.
TreeArrays rebuild_tree(const unsigned char* header, const unsigned char* nodes, const unsigned char* leaves,
                        std::size_t n, std::size_t n_leaves, const ForestInfo& info, bool means) {
  TreeArrays tree;
  GrowthParams& p = tree.params;
  p.max_depth = get<std::uint64_t>(header + 0);
  p.min_samples_split = get<std::uint64_t>(header + 8);
  p.min_samples_leaf = get<std::uint64_t>(header + 16);
  p.min_weight_leaf = get<double>(header + 24);
  p.min_impurity_decrease = get<double>(header + 32);
  p.max_features = get<std::uint64_t>(header + 40);
  p.seed = get<std::uint64_t>(header + 48);
  p.max_leaf_nodes = get<std::uint64_t>(header + 56);
  if (header[64] > static_cast<unsigned char>(Criterion::poisson)) {
    invalid("byte 64 of a tree's header holds " + std::to_string(header[64]) + ", no criterion");
  }
  for (std::size_t at = 65; at < 69; ++at) {
    if (header[at] > 1) invalid("byte " + std::to_string(at) + " of a tree's header holds " + std::to_string(header[at]));
  }
  p.criterion = static_cast<Criterion>(header[64]);
  p.leaf_rule = static_cast<LeafRule>(header[65]);
  p.stop_when_pure = header[66] != 0;
  p.search_leaves = header[67] != 0;
  p.splitter = static_cast<Splitter>(header[68]);
  tree.n_features = info.n_features;
  tree.has_statistics = true;
  tree.labels.resize(static_cast<std::size_t>(info.n_labels));
  for (std::size_t c = 0; c < tree.labels.size(); ++c) tree.labels[c] = static_cast<std::int32_t>(c);
  const std::size_t n_labels = tree.labels.size();
  tree.resize_columns(n, true);

  // Links and depths in one pass, as growth lays nodes out: a left child
  // right after its parent, a right child after the whole left subtree.
  struct Slot {
    std::size_t parent;
    std::int64_t depth;
    bool right;
  };
  std::vector<Slot> pending;
  std::size_t leaf = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* const record = nodes + k * kNodeRecordSize;
    std::int64_t depth = 0;
    if (k > 0) {
      if (pending.empty()) invalid("a tree ends at node " + std::to_string(k - 1) + " of " + std::to_string(n));
      const Slot slot = pending.back();
      pending.pop_back();
      if (slot.right) {
        tree.children_right[slot.parent] = static_cast<std::int64_t>(k);
      } else {
        tree.children_left[slot.parent] = static_cast<std::int64_t>(k);
      }
      depth = slot.depth;
    }
    tree.depth[k] = depth;
    const std::uint32_t code = get<std::uint32_t>(record);
    tree.threshold[k] = get<float>(record + 4);
    const std::int32_t third = get<std::int32_t>(record + 8);
    tree.split_cost[k] = get<float>(record + 12);
    tree.impurity[k] = get<double>(record + 16);
    tree.children_left[k] = -1;
    tree.children_right[k] = -1;
    if (means) {
      const unsigned char* const extra = leaves + k * (16 + 8 * n_labels);
      tree.n_node_samples[k] = static_cast<std::int64_t>(get<std::uint64_t>(extra));
      if (tree.n_node_samples[k] < 0) invalid("a node has 2^63 samples or more");
      tree.weighted_n_node_samples[k] = get<double>(extra + 8);
      for (std::size_t c = 0; c < n_labels; ++c) tree.value[k * n_labels + c] = get<double>(extra + 16 + 8 * c);
    }
    if (code == kLeafMark) {
      if (leaf == n_leaves) invalid("a tree has more leaves than its header's " + std::to_string(n_leaves));
      tree.feature[k] = -2;
      tree.label[k] = third;
      if (!means) {
        const unsigned char* const extra = leaves + leaf * (16 + 8 * n_labels);
        tree.n_node_samples[k] = static_cast<std::int64_t>(get<std::uint64_t>(extra));
        if (tree.n_node_samples[k] < 0) invalid("a leaf has 2^63 samples or more");
        tree.weighted_n_node_samples[k] = get<double>(extra + 8);
        for (std::size_t c = 0; c < n_labels; ++c) tree.value[k * n_labels + c] = get<double>(extra + 16 + 8 * c);
      }
      ++leaf;
      continue;
    }
    tree.feature[k] = static_cast<std::int64_t>(code & ~kNoLeftBit);
    tree.label[k] = 0;
    const bool has_left = (code & kNoLeftBit) == 0;
    if (depth == std::numeric_limits<std::int64_t>::max()) invalid("a node is too deep for children");
    // Growth places a lone right child at its own level: max(max_depth, level + 1).
    std::int64_t right_depth = depth + 1;
    if (!has_left) {
      const std::uint64_t level = static_cast<std::uint64_t>(depth) + 1;
      const std::uint64_t leaf_level = std::max(p.max_depth, level + 1);
      if (leaf_level - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        invalid("a lone right child is deeper than a depth column holds");
      }
      right_depth = static_cast<std::int64_t>(leaf_level - 1);
    }
    pending.push_back({k, right_depth, true});
    if (has_left) pending.push_back({k, depth + 1, false});
    // The right child's index, checked when it comes.
    tree.children_right[k] = third;
  }
  if (!pending.empty()) invalid("a tree has a child beyond its last of " + std::to_string(n) + " nodes");
  if (leaf != n_leaves) invalid("a tree has fewer leaves than its header's " + std::to_string(n_leaves));
  // The stored right child indices against the links' own.
  // (children_right was overwritten when the child came: compare with the records.)
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* const record = nodes + k * kNodeRecordSize;
    if (get<std::uint32_t>(record) == kLeafMark) continue;
    if (get<std::int32_t>(record + 8) != tree.children_right[k]) {
      invalid("node " + std::to_string(k) + " names its right child " + std::to_string(get<std::int32_t>(record + 8)) +
              ", but in pre-order it is node " + std::to_string(tree.children_right[k]));
    }
  }
  // Inner counts from the last node back: children come after parents.
  for (std::size_t k = n; k-- > 0 && !means;) {
    if (tree.feature[k] < 0) continue;
    const std::size_t r = static_cast<std::size_t>(tree.children_right[k]);
    const std::int64_t l = tree.children_left[k];
    if (l < 0) {
      tree.n_node_samples[k] = tree.n_node_samples[r];
      tree.weighted_n_node_samples[k] = tree.weighted_n_node_samples[r];
      for (std::size_t c = 0; c < n_labels; ++c) tree.value[k * n_labels + c] = tree.value[r * n_labels + c];
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(l);
    const std::uint64_t samples = static_cast<std::uint64_t>(tree.n_node_samples[left]) +
                                  static_cast<std::uint64_t>(tree.n_node_samples[r]);
    if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      invalid("node " + std::to_string(k) + " has 2^63 samples or more");
    }
    tree.n_node_samples[k] = static_cast<std::int64_t>(samples);
    tree.weighted_n_node_samples[k] = tree.weighted_n_node_samples[left] + tree.weighted_n_node_samples[r];
    for (std::size_t c = 0; c < n_labels; ++c) {
      tree.value[k * n_labels + c] = tree.value[left * n_labels + c] + tree.value[r * n_labels + c];
    }
  }
  // Every rule a tree state is held to (links, depths, limits, labels, counts).
  return decode_tree_state(encode_tree_state(tree));
}

}  // namespace

std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees) {
  std::size_t size = kForestStateHeaderSize;
  const std::size_t n_labels = static_cast<std::size_t>(info.n_labels);
  const bool means = !trees.empty() && is_regression(trees[0].params.criterion);
  for (const TreeArrays& tree : trees) {
    if (is_regression(tree.params.criterion) != means) {
      throw LearnerError("a forest holds class trees or regression trees, not both");
    }
    if (!tree.has_statistics || tree.n_labels() != n_labels || (!means && !counts_derive(tree))) {
      throw LearnerError("a tree whose counts are not its children's sums cannot be saved in a forest");
    }
    std::size_t n_records = 0;
    for (std::size_t k = 0; k < tree.node_count(); ++k) n_records += means || tree.is_leaf(k) ? 1 : 0;
    size += kTreeHeaderSize + kNodeRecordSize * tree.node_count() + (16 + 8 * n_labels) * n_records;
  }
  std::vector<unsigned char> state(size, 0);
  unsigned char* out = state.data();
  std::memcpy(out, kForestStateMagic, sizeof kForestStateMagic);
  put<std::uint32_t>(out + 4, kForestStateVersion);
  put<std::uint64_t>(out + 8, trees.size());
  put<std::uint64_t>(out + 16, info.n_features);
  put<std::uint64_t>(out + 24, info.n_labels);
  put<std::uint64_t>(out + 32, info.seed);
  put<std::uint64_t>(out + 40, info.max_samples);
  out[48] = info.bootstrap ? 1 : 0;
  out[49] = static_cast<unsigned char>(means ? LeafValues::means : LeafValues::class_probabilities);
  out += kForestStateHeaderSize;
  for (const TreeArrays& tree : trees) {
    const GrowthParams& p = tree.params;
    const std::size_t n = tree.node_count();
    std::size_t n_leaves = 0;
    for (std::size_t k = 0; k < n; ++k) n_leaves += tree.is_leaf(k) ? 1 : 0;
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
    out[68] = static_cast<unsigned char>(p.splitter);
    put<std::uint64_t>(out + 72, n);
    put<std::uint64_t>(out + 80, n_leaves);
    out += kTreeHeaderSize;
    unsigned char* extra = out + kNodeRecordSize * n;
    for (std::size_t k = 0; k < n; ++k) {
      unsigned char* const record = out + k * kNodeRecordSize;
      const bool leaf = tree.is_leaf(k);
      std::uint32_t code = kLeafMark;
      if (!leaf) {
        code = static_cast<std::uint32_t>(tree.feature[k]);
        if (tree.children_left[k] < 0) code |= kNoLeftBit;
      }
      put<std::uint32_t>(record, code);
      put<float>(record + 4, tree.threshold[k]);
      put<std::int32_t>(record + 8, leaf ? tree.label[k] : static_cast<std::int32_t>(tree.children_right[k]));
      put<float>(record + 12, tree.split_cost[k]);
      put<double>(record + 16, tree.impurity[k]);
      if (!leaf && !means) continue;
      put<std::uint64_t>(extra, static_cast<std::uint64_t>(tree.n_node_samples[k]));
      put<double>(extra + 8, tree.weighted_n_node_samples[k]);
      for (std::size_t c = 0; c < n_labels; ++c) put<double>(extra + 16 + 8 * c, tree.value[k * n_labels + c]);
      extra += 16 + 8 * n_labels;
    }
    out = extra;
  }
  return state;
}

DecodedForest decode_forest_state(std::span<const unsigned char> state) {
  if (state.size() < kForestStateHeaderSize) {
    invalid("truncated: " + std::to_string(state.size()) + " bytes, fewer than the " +
            std::to_string(kForestStateHeaderSize) + " of the header");
  }
  const unsigned char* const in = state.data();
  if (std::memcmp(in, kForestStateMagic, sizeof kForestStateMagic) != 0) {
    invalid("unknown magic tag (not a saved forest)");
  }
  const std::uint32_t version = get<std::uint32_t>(in + 4);
  if (version < 1 || version > kForestStateVersion) {
    invalid("unknown format version " + std::to_string(version) + " (this module reads versions 1 to " +
            std::to_string(kForestStateVersion) + ")");
  }
  if (in[48] > 1) invalid("byte 48 is a flag, but holds " + std::to_string(in[48]));
  if (in[49] != static_cast<unsigned char>(LeafValues::class_probabilities) &&
      in[49] != static_cast<unsigned char>(LeafValues::means)) {
    invalid("unknown kind of leaf values " + std::to_string(in[49]));
  }
  const bool means = in[49] == static_cast<unsigned char>(LeafValues::means);
  for (std::size_t at = 50; at < kForestStateHeaderSize; ++at) {
    if (in[at] != 0) invalid("reserved byte " + std::to_string(at) + " is not zero");
  }
  DecodedForest forest;
  const std::uint64_t n_trees = get<std::uint64_t>(in + 8);
  forest.info.n_features = get<std::uint64_t>(in + 16);
  forest.info.n_labels = get<std::uint64_t>(in + 24);
  forest.info.seed = get<std::uint64_t>(in + 32);
  forest.info.max_samples = get<std::uint64_t>(in + 40);
  forest.info.bootstrap = in[48] != 0;
  if (n_trees == 0) invalid("no trees (tree count 0)");
  if (forest.info.n_labels == 0) invalid("no labels (label count 0)");
  if (means && forest.info.n_labels != 1) invalid("means need one label, not " + std::to_string(forest.info.n_labels));
  if (forest.info.n_labels > (std::uint64_t{1} << 31)) invalid("more than 2^31 labels");
  if (forest.info.n_features >= kIndexLimit) invalid("2^31 features or more");
  std::size_t remaining = state.size() - kForestStateHeaderSize;
  if (n_trees > remaining / (kTreeHeaderSize + kNodeRecordSize)) {
    invalid("truncated: " + std::to_string(n_trees) + " trees need more than the " + std::to_string(remaining) +
            " bytes after the header");
  }
  const std::size_t leaf_bytes = 16 + 8 * static_cast<std::size_t>(forest.info.n_labels);
  forest.trees.reserve(static_cast<std::size_t>(n_trees));
  const unsigned char* at = in + kForestStateHeaderSize;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    const std::string which = "tree " + std::to_string(t);
    if (remaining < kTreeHeaderSize) invalid("truncated: " + which + " has no header");
    const unsigned char* const header = at;
    for (const std::size_t zero : {69, 70, 71, 88, 89, 90, 91, 92, 93, 94, 95}) {
      if (header[zero] != 0) invalid("reserved byte " + std::to_string(zero) + " of " + which + "'s header is not zero");
    }
    const std::uint64_t n = get<std::uint64_t>(header + 72);
    const std::uint64_t n_leaves = get<std::uint64_t>(header + 80);
    remaining -= kTreeHeaderSize;
    at += kTreeHeaderSize;
    if (n == 0) invalid(which + " has no nodes");
    if (n >= kIndexLimit) invalid(which + " has 2^31 nodes or more");
    // Every inner node has a right child, and a lone right child is a leaf: a
    // tree has at most 3 * leaves - 1 nodes. (Inner nodes' values are
    // derived, not stored: without this bound a few bytes could ask for
    // value rows of every node.)
    if (n_leaves == 0 || n_leaves > n || n > 3 * n_leaves - 1) {
      invalid(which + " has " + std::to_string(n_leaves) + " leaves, which no tree of " + std::to_string(n) +
              " nodes has");
    }
    const std::uint64_t n_records = means ? n : n_leaves;
    if (n > remaining / kNodeRecordSize || n_records > (remaining - n * kNodeRecordSize) / leaf_bytes) {
      invalid("truncated: " + which + "'s " + std::to_string(n) + " nodes need more than the " +
              std::to_string(remaining) + " bytes that remain");
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * kNodeRecordSize + static_cast<std::size_t>(n_records) * leaf_bytes;
    try {
      forest.trees.push_back(rebuild_tree(header, at, at + n * kNodeRecordSize, static_cast<std::size_t>(n),
                                          static_cast<std::size_t>(n_leaves), forest.info, means));
    } catch (const InvalidStateError& error) {
      invalid(which + ": " + error.what());
    }
    if (is_class_rules(forest.trees.back().params)) invalid(which + " was grown under the class's rules");
    if (is_regression(forest.trees.back().params.criterion) != means) {
      invalid(which + (means ? " is a class tree among means" : " is a regression tree among class probabilities"));
    }
    at += bytes;
    remaining -= bytes;
  }
  if (remaining != 0) invalid(std::to_string(remaining) + " trailing bytes after the last tree");
  return forest;
}

}  // namespace kavro
