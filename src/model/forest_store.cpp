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

// Rows walked through one tree before the next: enough that a tree's upper
// levels serve many rows while they are in cache, few enough for many blocks.
constexpr std::size_t kRowsPerBlock = 1024;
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
  const std::size_t n_blocks = (n_rows + kRowsPerBlock - 1) / kRowsPerBlock;
  const auto walk_block = [&](std::size_t block) {
    const std::size_t begin = block * kRowsPerBlock;
    const std::size_t end = std::min(n_rows, begin + kRowsPerBlock);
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
  const std::size_t steps_per_block = kRowsPerBlock * std::max<std::size_t>(n_trees, 1) * tuning::kStepsPerRow;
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
  std::uint64_t total_nodes = 0, total_leaves = 0;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const TreeArrays& tree = trees[t];
    const std::string which = "tree " + std::to_string(t);
    if (!tree.has_statistics) invalid(which + " has no statistics");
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
        for (std::size_t c = 0; c < n_values; ++c) row[c] = weight > 0.0 ? tree.value[k * n_values + c] / weight : 0.0;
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

std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees) {
  std::vector<unsigned char> state(kForestStateHeaderSize, 0);
  std::memcpy(state.data(), kForestStateMagic, sizeof kForestStateMagic);
  put<std::uint32_t>(state.data() + 4, kForestStateVersion);
  put<std::uint64_t>(state.data() + 8, trees.size());
  put<std::uint64_t>(state.data() + 16, info.n_features);
  put<std::uint64_t>(state.data() + 24, info.n_labels);
  put<std::uint64_t>(state.data() + 32, info.seed);
  put<std::uint64_t>(state.data() + 40, info.max_samples);
  state[48] = info.bootstrap ? 1 : 0;
  state[49] = static_cast<unsigned char>(LeafValues::class_probabilities);
  for (const TreeArrays& tree : trees) {
    const std::vector<unsigned char> one = encode_tree_state(tree);
    const std::size_t at = state.size();
    state.resize(at + 8 + one.size());
    put<std::uint64_t>(state.data() + at, one.size());
    std::memcpy(state.data() + at + 8, one.data(), one.size());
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
  if (in[49] != static_cast<unsigned char>(LeafValues::class_probabilities)) {
    invalid("unknown kind of leaf values " + std::to_string(in[49]));
  }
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
  std::size_t remaining = state.size() - kForestStateHeaderSize;
  // Every tree takes its length and at least a tree state's header.
  if (n_trees > remaining / (8 + kTreeStateHeaderSize)) {
    invalid("truncated: " + std::to_string(n_trees) + " trees need more than the " + std::to_string(remaining) +
            " bytes after the header");
  }
  forest.trees.reserve(static_cast<std::size_t>(n_trees));
  const unsigned char* at = in + kForestStateHeaderSize;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    const std::string which = "tree " + std::to_string(t);
    if (remaining < 8) invalid("truncated: " + which + " has no length");
    const std::uint64_t length = get<std::uint64_t>(at);
    at += 8;
    remaining -= 8;
    if (length > remaining) {
      invalid("truncated: " + which + " needs " + std::to_string(length) + " bytes, " +
              std::to_string(remaining) + " remain");
    }
    TreeArrays tree;
    try {
      tree = decode_tree_state(std::span<const unsigned char>(at, static_cast<std::size_t>(length)));
    } catch (const InvalidStateError& error) {
      invalid(which + ": " + error.what());
    }
    at += length;
    remaining -= static_cast<std::size_t>(length);
    if (!tree.has_statistics) invalid(which + " has no statistics");
    if (tree.n_features != forest.info.n_features) {
      invalid(which + " has " + std::to_string(tree.n_features) + " features, the forest " +
              std::to_string(forest.info.n_features));
    }
    if (tree.n_labels() != forest.info.n_labels) {
      invalid(which + " has " + std::to_string(tree.n_labels()) + " labels, the forest " +
              std::to_string(forest.info.n_labels));
    }
    for (std::size_t c = 0; c < tree.n_labels(); ++c) {
      if (tree.labels[c] != static_cast<std::int32_t>(c)) invalid(which + "'s labels are not 0 to n_labels - 1");
    }
    if (is_class_rules(tree.params)) invalid(which + " was grown under the class's rules");
    forest.trees.push_back(std::move(tree));
  }
  if (remaining != 0) invalid(std::to_string(remaining) + " trailing bytes after the last tree");
  return forest;
}

}  // namespace kavro
