/*
 * Walks rows through the trees of a forest, and turns forests into one checked byte state and
 * back. A state is a forest header, then one section per tree with its nodes in pre-order, packed
 * column by column. Encoding chooses each tree's form flags in a first pass and writes in a
 * second; decoding sizes every section against the bytes, then reads the trees independently into
 * a ForestStore of inner nodes, leaf values and per-tree offsets. Even a forest built from
 * TreeArrays goes through the byte state, so one reader enforces the rules. Prediction, leaf
 * lookup and decision paths use the store; whole trees are read again from the kept state.
 */
#include "model/forest_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/interruption.h"
#include "common/tuning.h"
#include "common/worker_pool.h"
#include "model/node.h"
#include "model/state_reader.h"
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
  // Aims at about four blocks per thread. With 8 threads, 100000 rows give 100000 / 32 = 3125 rows
  // a block, while 1000000 rows give 31250, cut to 16384, and 10000 rows give 312, raised to 1024.
  const std::size_t per_thread = n_rows / (4 * static_cast<std::size_t>(pool.num_threads()));
  return std::clamp<std::size_t>(per_thread, 1024, 16384);
}
// Lane numbers are kept in a std::uint8_t by walk_rows, so this may not go above 256.
constexpr std::size_t kLanes = 64;  // rows walked side by side
// Below this many rows a block walks them one at a time.
constexpr std::size_t kFewRows = 4;
// Node, leaf and feature numbers stay below this, so that each fits a std::int32_t and the
// negative half is left for naming leaves as ~leaf.
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 31;

using state::invalid;

// The first row shorter than the store's rows, if any.
template <typename RowOf>
void check_lengths(const ForestStore& store, std::size_t n_rows, const RowOf& row_of) {
  // The walks read values[node.feature] without a bounds check, so each row's length is settled
  // here first. A forest without features has nothing to read, hence no row can be too short.
  if (store.n_features == 0) return;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t length = row_of(r).size();
    if (length < store.n_features) throw RowTooShortError(r, store.n_features - 1, length);
  }
}

// Calls visit(row, tree, leaf's place among the tree's leaves) for every row
// and tree, rows in blocks on the pool, each block tree after tree (so a row
// meets the trees in tree order).
template <typename RowOf, typename Visit>
void walk_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of, WorkerPool& pool,
               const Visit& visit) {
  // This runs before any visit, so a short row throws while the caller's output is still untouched
  // by the walk.
  check_lengths(store, n_rows, row_of);
  const std::size_t n_trees = store.n_trees();
  const ForestStore::Node* const all = store.nodes.data();
  const std::size_t block_rows = walk_block_rows(n_rows, pool);
  // Rounded up, so the last block may be shorter and zero rows give zero blocks. For example,
  // 100000 rows in blocks of 3125 make 32 blocks, and one row more makes 33, the last holding a
  // single row.
  const std::size_t n_blocks = (n_rows + block_rows - 1) / block_rows;
  const auto walk_block = [&](std::size_t block) {
    const std::size_t begin = block * block_rows;
    const std::size_t end = std::min(n_rows, begin + block_rows);
    for (std::size_t t = 0; t < n_trees; ++t) {
      // Equal offsets mean the tree has no inner node: it is a single leaf, and there is no
      // nodes[0] of its own to start from. Every row then lands on leaf 0.
      if (store.inner_offset[t] == store.inner_offset[t + 1]) {
        for (std::size_t r = begin; r < end; ++r) visit(r, t, 0);
        continue;
      }
      const ForestStore::Node* const nodes = all + store.inner_offset[t];
      // Rows side by side, a level at a time, so that their waits for memory
      // overlap; each row still meets the trees in tree order. The way a row
      // goes is an index, not a branch (which way is as good as random), and
      // a lane that reached a leaf drops out of the next level without one.
      if (end - begin < kFewRows) {
        // A few rows, often the same again: the walk that branches, which
        // runs ahead of its loads where the way is foreseen.
        for (std::size_t r = begin; r < end; ++r) {
          const float* const values = row_of(r).data();
          std::int32_t at = 0;
          do {
            const ForestStore::Node& node = nodes[at];
            at = goes_left(values[node.feature], node.threshold) ? node.child[0] : node.child[1];
          } while (at >= 0);
          // A negative child names a leaf as the complement of its place: leaf 0 is stored as -1
          // and leaf 3 as -4, and ~(-4) gives 3 back. The loop above therefore ends exactly when a
          // leaf is reached. Inner node 0 is the root and is never a child.
          visit(r, t, ~at);
        }
        continue;
      }
      for (std::size_t first = begin; first < end; first += kLanes) {
        const std::size_t n = std::min(kLanes, end - first);
        const float* row[kLanes];
        std::int32_t at[kLanes];
        std::uint8_t lanes[kLanes];
        for (std::size_t i = 0; i < n; ++i) {
          row[i] = row_of(first + i).data();
          at[i] = 0;
          lanes[i] = static_cast<std::uint8_t>(i);
        }
        // lanes[0, n_walking) lists the rows still at an inner node. Each pass moves those rows
        // down one level and packs the survivors to the front, so the work shrinks as short paths
        // finish.
        std::size_t n_walking = n;
        while (n_walking > 0) {
          std::size_t kept = 0;
          for (std::size_t k = 0; k < n_walking; ++k) {
            const std::size_t i = lanes[k];
            const ForestStore::Node& node = nodes[at[i]];
            const std::int32_t next = node.child[goes_left(row[i][node.feature], node.threshold) ? 0 : 1];
            at[i] = next;
            // The lane is written unconditionally and kept only if kept advances. As kept is never
            // above k, the write cannot destroy a lane number that has yet to be read. With lanes
            // 0, 1, 2 and lane 1 reaching a leaf, lane 2 overwrites the 1 and the list becomes 0,
            // 2.
            lanes[kept] = static_cast<std::uint8_t>(i);
            kept += next >= 0 ? 1 : 0;
          }
          n_walking = kept;
        }
        // Visits wait until all lanes have landed and then go in row order. at[i] is negative for
        // every lane by now, since a lane leaves the list only on a negative child.
        for (std::size_t i = 0; i < n; ++i) visit(first + i, t, ~at[i]);
      }
    }
  };
  // An estimate of the work, with a tree count of at least one so that the product is not zero for
  // an empty store. The test below sets the whole run's estimate against the pool's grain; a
  // single block or a small run stays on the calling thread.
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

// The result is row-major, one entry per row and tree: with 3 trees, row 2's leaf in tree 1 is at
// 2 * 3 + 1 = 7. The entries are node numbers in the tree's own pre-order numbering, which
// forest_decision_path takes as its input, not places among the leaves.
template <typename RowOf>
LargeVector<std::int64_t> apply_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of,
                                     WorkerPool& pool) {
  const std::size_t n_trees = store.n_trees();
  LargeVector<std::int64_t> leaves(n_rows * n_trees);
  const std::int32_t* const leaf_node = store.leaf_node.data();
  walk_rows(store, n_rows, row_of, pool, [&](std::size_t r, std::size_t t, std::int32_t leaf) {
    // The walk yields a place among this tree's leaves; leaf_offset moves it to the tree's part of
    // leaf_node, which gives the node number. Each row and tree has its own slot, so blocks on
    // different threads do not write to the same entry.
    leaves[r * n_trees + t] = leaf_node[store.leaf_offset[t] + static_cast<std::uint64_t>(leaf)];
  });
  return leaves;
}

// Averages the leaf rows of all trees. A row belongs to one block and meets the trees in tree
// order, so its sums are added in the same order whatever the number of threads or the block size,
// and the rounding comes out the same. The output is zeroed first because the visits only add to
// it.
template <typename RowOf>
LargeVector<double> predict_rows(const ForestStore& store, std::size_t n_rows, const RowOf& row_of,
                                 WorkerPool& pool) {
  const std::size_t n_values = static_cast<std::size_t>(store.n_values);
  LargeVector<double> out(n_rows * n_values);
  std::fill(out.begin(), out.end(), 0.0);
  walk_rows(store, n_rows, row_of, pool, [&](std::size_t r, std::size_t t, std::int32_t leaf) {
    const double* const from = store.value_row(t, leaf);
    double* const to = out.data() + r * n_values;
    for (std::size_t c = 0; c < n_values; ++c) to[c] += from[c];
  });
  // The division comes once, after all the sums. Leaf values of 0.75 and 0.25 from two trees add
  // up to 1.0 and give 0.5.
  const double n_trees = static_cast<double>(store.n_trees());
  for (double& v : out) v /= n_trees;
  return out;
}

}  // namespace

// Takes the feature count, labels and kind of tree 0 as the measure for the other trees and
// refuses the first that differs, naming it. The store filled in here serves only these
// comparisons; the one returned is built by forest_of_trees, which encodes the trees and reads the
// state back.
ForestStore forest_store_of(std::span<const TreeArrays> trees) {
  if (trees.empty()) invalid("a forest needs at least one tree");
  ForestStore store;
  store.n_features = trees[0].n_features;
  store.n_values = trees[0].n_labels();
  if (store.n_values == 0) invalid("the trees have no labels");
  const bool means = is_regression(trees[0].params.criterion);
  store.kind = means ? LeafValues::means : LeafValues::class_probabilities;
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
      // A store keeps no label values, only columns of leaf values, so column c has to stand for
      // label c. Labels such as 0, 2 would lose their meaning and are refused.
      if (tree.labels[c] != static_cast<std::int32_t>(c)) invalid(which + "'s labels are not 0 to n_labels - 1");
    }
    if (tree.node_count() >= kIndexLimit) invalid(which + " has 2^31 nodes or more");
  }
  // Only the sizes are set, since the saved forest made from this info is dropped and its store
  // alone is returned.
  ForestInfo info;
  info.n_features = store.n_features;
  info.n_labels = store.n_values;
  return forest_of_trees(info, trees).store;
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

// Lists, for every row, the nodes it passes in each tree, in compressed row form: row r's nodes
// are indices[indptr[r]] up to indptr[r + 1], numbered across the forest by adding the tree's
// node_offset. The leaves must be laid out as forest_apply returns them, n_trees per row, and be
// node numbers of this store's trees, because they index parent and length unchecked. Rows are not
// walked again: each path is followed from its leaf up through the parents.
DecisionPath forest_decision_path(const ForestStore& store, std::span<const std::int64_t> leaves,
                                  WorkerPool& pool) {
  const std::size_t n_trees = store.n_trees();
  const std::size_t total_nodes = static_cast<std::size_t>(store.node_offset.back());
  // Every node's parent (the tree's own index) and the length of its path,
  // from a walk of each tree in pre-order (its own numbering) on a stack.
  LargeVector<std::int32_t> parent(total_nodes);
  LargeVector<std::uint32_t> length(total_nodes);
  struct Pending {
    std::int32_t target;  // a child as the store names it
    std::int32_t parent;  // the tree's own index, -1 for the root
  };
  std::vector<Pending> pending;
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::size_t base = static_cast<std::size_t>(store.node_offset[t]);
    const ForestStore::Node* const nodes = store.nodes.data() + store.inner_offset[t];
    const bool single_leaf = store.inner_offset[t] == store.inner_offset[t + 1];
    // A tree of one leaf has no inner node 0, so its root goes in as ~0, the name of leaf 0. The
    // loop then numbers that one node and pushes nothing.
    pending.assign(1, Pending{single_leaf ? ~0 : 0, -1});
    std::int32_t k = 0;
    while (!pending.empty()) {
      const Pending next = pending.back();
      pending.pop_back();
      parent[base + static_cast<std::size_t>(k)] = next.parent;
      // A parent is popped before its children, so its length is already known here. Lengths count
      // nodes, the root and the node itself included: a root has 1 and its children have 2.
      length[base + static_cast<std::size_t>(k)] =
          next.parent < 0 ? 1 : length[base + static_cast<std::size_t>(next.parent)] + 1;
      if (next.target >= 0) {
        const ForestStore::Node& node = nodes[next.target];
        // The right child is pushed first so that the left one is popped first, which makes k run
        // in pre-order and match the numbers in leaf_node. Both children are equal only for a
        // split with a lone right child, whose target StoreSink writes on both sides; it is one
        // node and must be counted once.
        pending.push_back({node.child[1], k});
        if (node.child[0] != node.child[1]) pending.push_back({node.child[0], k});
      }
      ++k;
    }
  }
  interruption_point(total_nodes);

  const std::size_t n_rows = n_trees == 0 ? 0 : leaves.size() / n_trees;
  // The lengths are added up first, so that every row's range is fixed before any index is written
  // and the blocks can then be filled independently.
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
  // The comparison is made in double because the byte count could wrap in 64 bits. It has to come
  // before the resize, which would otherwise be given a size that cannot be represented.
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
        // The end of this tree's path is found first and the path is then written backwards from
        // the leaf. Suppose node 0 has child 1 and node 1 has leaf 3: the length is 3, so from
        // position 0 the writes are 3 at 2, 1 at 1 and 0 at 0. A parent has a lower pre-order
        // number than its child, so the indices ascend within a row.
        at += length[base + static_cast<std::size_t>(leaf)];
        std::int64_t write = at;
        for (std::int64_t node = leaf; node >= 0; node = parent[base + static_cast<std::size_t>(node)]) {
          path.indices[static_cast<std::size_t>(--write)] = static_cast<std::int64_t>(base) + node;
        }
      }
    }
  };
  // Each row writes only between its own indptr entries, so the blocks need no lock. The work is
  // measured by the indices to write plus the rows, as the paths and not the row count decide it.
  if (n_blocks > 1 && total + n_rows >= WorkerPool::kParallelGrain) {
    pool.for_each_index(n_blocks, fill_block, 0);
    interruption_point(static_cast<std::size_t>(total));
  } else {
    for (std::size_t block = 0; block < n_blocks; ++block) fill_block(block);
    interruption_point(static_cast<std::size_t>(total));
  }
  return path;
}

// --- The saved form ----------------------------------------------------------

namespace {

using state::chain_end_depth;
using state::get;
using state::kInt64Max;
using state::put;
using state::same_bits;

// The growth parameters come first, then the form byte at 68 and the three counts at 72, 80 and
// 88; the last is eight bytes long, which gives 96. The columns begin right after.
constexpr std::size_t kTreeHeaderSize = 96;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// A tree header's form byte.
namespace form {
constexpr std::uint8_t samples32 = 1;        // leaf sample counts u32
constexpr std::uint8_t whole = 2;            // stored weights and class weights u32
constexpr std::uint8_t derived = 4;          // inner weights are their children's sums
constexpr std::uint8_t weight_is_sum = 8;    // a class leaf's weight is the sum of its class weights
constexpr std::uint8_t leaf_costs_zero = 16; // every leaf's split cost is +0
constexpr std::uint8_t known = 31;
}  // namespace form

// Codes 0 and 1 are leaves, and an inner node's code is 2 + 2 * feature, plus 1 when it has no
// left child. Feature 5 is thus 12 with two children and 13 with a right child only. Reading 13
// back, (13 - 2) >> 1 is 5 and the low bit of 11 is 1, so there is no left child.
constexpr std::uint32_t kLeafCode = 0;
constexpr std::uint32_t kPureLeafCode = 1;  // a leaf of impurity +0, not stored

using state::check_class_weight;
using state::check_impurity;
using state::check_mean;
using state::check_weight;
using state::invalid_node;

// A weight that a u32 holds exactly (and gives back as the same bits).
bool is_whole(double v) noexcept {
  // NaN fails the first comparison. Negative zero passes all the comparisons and is ruled out by
  // its sign bit, since a u32 would give it back as +0, with other bits.
  return v >= 0.0 && v < 4294967296.0 && v == std::floor(v) && !std::signbit(v);
}

// The weight of a class leaf as bit 3 derives it: its class weights summed in
// label order.
double sum_of(const double* values, std::size_t n) noexcept {
  // The sum starts from the first value and not from 0.0, because 0.0 + -0.0 is +0.0 and would
  // change the bits of a lone -0.0. The encoder and the reader both go through this function: a
  // different order of addition could round differently and break the comparison by bits. At least
  // one value is needed.
  double sum = values[0];
  for (std::size_t c = 1; c < n; ++c) sum += values[c];
  return sum;
}

struct Widths {
  std::size_t code;   // 2 or 4
  std::size_t label;  // 1 or 4; 0 under means (every label 0)
};
// The widths follow from the forest's header alone, so they are the same for all its trees. With
// 32767 features the highest is 32766, whose largest code is 2 + 65532 + 1 = 65535, the last that
// two bytes hold. With 256 labels the highest is 255, the last that one byte holds.
Widths widths_of(const ForestInfo& info, bool means) noexcept {
  return {info.n_features <= 32767 ? std::size_t{2} : std::size_t{4},
          means ? std::size_t{0} : info.n_labels <= 256 ? std::size_t{1} : std::size_t{4}};
}

// Where a tree's columns begin, from the start of its header.
struct Layout {
  std::size_t n = 0, n_leaves = 0, n_pure = 0, n_inner = 0;
  std::uint8_t form = 0;
  bool means = false;
  std::size_t n_labels = 0;
  Widths widths{};
  std::size_t codes = 0, thresholds = 0, costs = 0, impurities = 0, labels = 0, samples = 0, weights = 0,
              values = 0, end = 0;
};

// The layout of a tree of these counts, or nothing when its size overflows.
std::optional<Layout> layout_of(std::uint64_t n, std::uint64_t n_leaves, std::uint64_t n_pure, std::uint8_t f,
                                const Widths& widths, std::size_t n_labels, bool means) {
  Layout l;
  l.n = static_cast<std::size_t>(n);
  l.n_leaves = static_cast<std::size_t>(n_leaves);
  l.n_pure = static_cast<std::size_t>(n_pure);
  l.n_inner = l.n - l.n_leaves;
  l.form = f;
  l.means = means;
  l.n_labels = n_labels;
  l.widths = widths;
  const bool derived = (f & form::derived) != 0;
  const std::size_t stat = (f & form::whole) != 0 ? 4 : 8;
  std::size_t at = kTreeHeaderSize;
  bool overflow = false;
  // Records where a column begins and moves on by its bytes. Once a size overflows the flag stays
  // set and at is no longer moved, so the later offsets mean nothing; layout_of then returns no
  // layout at all. The columns are packed without padding, so one may begin at any offset.
  const auto column = [&](std::size_t& begin, std::size_t count, std::size_t width) {
    begin = at;
    std::size_t bytes = 0;
    overflow = overflow || __builtin_mul_overflow(count, width, &bytes) || __builtin_add_overflow(at, bytes, &at);
  };
  // As an example, take 5 nodes, 3 leaves of which 2 have impurity 0, two labels, the narrow
  // widths and every form flag set. The columns begin at 96 (codes), 106 (thresholds), 114
  // (costs), 122 (impurities), 146 (labels), 149 (samples) and 161 (weights, which are empty, and
  // values), and the section ends at 185.
  column(l.codes, l.n, widths.code);
  column(l.thresholds, l.n_inner, 4);
  column(l.costs, l.n_inner + ((f & form::leaf_costs_zero) != 0 ? 0 : l.n_leaves), 4);
  column(l.impurities, l.n - l.n_pure, 8);
  column(l.labels, l.n_leaves, widths.label);
  column(l.samples, l.n_leaves, (f & form::samples32) != 0 ? 4 : 8);
  // With derived weights only the leaves store any, since inner nodes are summed up from them, and
  // a leaf's weight is left out too when it is the sum of its class weights. Otherwise every node
  // stores its weight as a double, whatever stat says.
  if (derived) {
    column(l.weights, (f & form::weight_is_sum) != 0 ? 0 : l.n_leaves, stat);
  } else {
    column(l.weights, l.n, 8);
  }
  std::size_t n_values = 0;
  // Means are stored for every node even when the weights are derived, because a node's mean is
  // not a sum of its children's means.
  if (means) {
    column(l.values, l.n, 8);
  } else if (derived) {
    overflow = overflow || __builtin_mul_overflow(l.n_leaves, n_labels, &n_values);
    column(l.values, n_values, stat);
  } else {
    overflow = overflow || __builtin_mul_overflow(l.n, n_labels, &n_values);
    column(l.values, n_values, 8);
  }
  l.end = at;
  if (overflow) return std::nullopt;
  return l;
}

// Steps through one column without a bounds check of its own. Its user must have checked the
// layout against the bytes and must count the entries it takes.
struct Cursor {
  const unsigned char* at;
  template <typename T>
  T next() noexcept {
    const T v = get<T>(at);
    at += sizeof(T);
    return v;
  }
};

// One tree's section read in one pass over its nodes, every rule of a tree
// state checked (model/tree_state.h) and every form flag held to be set where
// it can be; the sink hears of every node:
//   node(k, parent or -1, right, depth, lone)   where node k goes (lone: the
//                                                right child of a split that
//                                                sent nothing left)
//   inner(k, feature, threshold, cost, impurity)
//   leaf(k, label, cost, impurity, samples, weight, values)
//   inner_stats(k, samples, weight, values)      once its subtree is read
// values: n_labels class weights, or under means the node's mean.
//
// kCommon: the form of a class tree grown on whole weights (every narrower
// form, 16-bit codes, 8-bit labels), its tests made constants.
template <bool kCommon, typename Sink>
void read_tree_as(const unsigned char* section, const Layout& l, const GrowthParams& p, std::uint64_t n_features,
                  Sink& sink) {
  const bool means = !kCommon && l.means;
  const std::size_t nl = means ? 1 : l.n_labels;
  const bool s32 = kCommon || (l.form & form::samples32) != 0;
  const bool whole = kCommon || (l.form & form::whole) != 0;
  const bool derived = kCommon || (l.form & form::derived) != 0;
  const bool weight_is_sum = kCommon || (l.form & form::weight_is_sum) != 0;
  const bool zero_costs = kCommon || (l.form & form::leaf_costs_zero) != 0;
  const std::size_t code_width = kCommon ? 2 : l.widths.code;
  const std::size_t label_width = kCommon ? 1 : l.widths.label;
  Cursor codes{section + l.codes}, thresholds{section + l.thresholds}, costs{section + l.costs},
      impurities{section + l.impurities}, labels{section + l.labels}, samples{section + l.samples},
      weights{section + l.weights}, values{section + l.values};
  // A u32 converts to double exactly, so whole weights come back as the same values that the
  // encoder tested with is_whole.
  const auto stored = [&](Cursor& from) { return whole ? static_cast<double>(from.next<std::uint32_t>()) : from.next<double>(); };

  // One inner node whose subtree is still being read. The stack of frames is the path from the
  // root to the current node; its top is the parent of the next node in pre-order, and got_left
  // says which side that node is on.
  struct Frame {
    std::size_t k;
    std::uint64_t depth;
    bool has_left;
    bool got_left;
    std::uint64_t samples;  // the left subtree's
    double weight;          // the left subtree's, or (not derived) the node's own
    double own_weight;
    double mean;            // under means
  };
  std::vector<Frame> frames;
  // Per frame, nl class weights: the left subtree's, and (not derived) the node's own.
  std::vector<double> left_values, own_values;
  std::vector<double> child(nl), total(nl);
  // These record what the tree would have allowed, whatever its form byte says. Each starts true,
  // or false for any_large, and a node that rules the narrower form out flips it; the tests after
  // the loop compare them with the flags.
  bool all_derive = true, any_large = false, all_whole = true, all_weight_sum = true, all_costs_zero = true;
  std::size_t n_inner = 0, n_leaves = 0, n_pure = 0;
  for (std::size_t k = 0; k < l.n; ++k) {
    std::int64_t parent = -1;
    bool right = false, lone = false;
    std::uint64_t depth = 0;
    // After the root, a node needs an open frame to hang from. An empty stack means that the tree
    // is already complete although the header promises more nodes.
    if (k > 0) {
      if (frames.empty()) {
        invalid("the tree ends at node " + std::to_string(k - 1) + ", but the node count is " + std::to_string(l.n));
      }
      const Frame& top = frames.back();
      parent = static_cast<std::int64_t>(top.k);
      lone = !top.has_left;
      right = lone || top.got_left;
      if (lone) {
        // A lone child's depth is not simply one more than its parent's: chain_end_depth works it
        // out from the parent's depth and the depth limit. When it gives no depth, the tree is
        // refused.
        const std::optional<std::uint64_t> end_depth = chain_end_depth(top.depth, p.max_depth);
        if (!end_depth) state::lone_child_too_deep(top.k);
        depth = *end_depth;
      } else {
        depth = top.depth + 1;
      }
    }
    sink.node(k, parent, right, depth, lone);
    const std::uint32_t code = code_width == 2 ? codes.next<std::uint16_t>() : codes.next<std::uint32_t>();
    if (code != kLeafCode && code != kPureLeafCode) {
      // A lone right child has to be a leaf. The bound of 3 * leaves - 1 nodes in tree_header
      // rests on this, as a chain of inner nodes with one child each could be longer than its
      // leaves allow.
      if (lone) state::lone_child_not_a_leaf(k, static_cast<std::size_t>(parent));
      // The count is tested before anything is read, as the thresholds column has room for
      // l.n_inner entries only.
      if (++n_inner > l.n_inner) invalid("more inner nodes than the header's " + std::to_string(l.n_inner));
      const std::uint32_t feature = (code - 2) >> 1;
      const bool has_left = ((code - 2) & 1) == 0;
      state::check_feature(k, feature, n_features);
      state::check_inner_level(k, depth, p.max_depth);
      const float threshold = thresholds.next<float>();
      const float cost = costs.next<float>();
      const double impurity = impurities.next<double>();
      check_impurity(k, impurity);
      sink.inner(k, feature, threshold, cost, impurity);
      Frame frame{k, depth, has_left, false, 0, 0.0, 0.0, 0.0};
      // The frame about to be pushed gets nl values at its own place in the flat arrays: with 3
      // labels, the frame at depth 2 of the stack uses 6 to 8. The arrays grow with the deepest
      // stack so far and keep their size when frames are popped, so later frames reuse the room.
      const std::size_t slot = frames.size() * nl;
      if (left_values.size() < slot + nl) left_values.resize(slot + nl);
      if (!derived) {
        frame.own_weight = weights.next<double>();
        check_weight(k, frame.own_weight);
        if (!means) {
          if (own_values.size() < slot + nl) own_values.resize(slot + nl);
          for (std::size_t c = 0; c < nl; ++c) {
            const double v = values.next<double>();
            check_class_weight(k, static_cast<std::int64_t>(c), v);
            own_values[slot + c] = v;
          }
        }
      }
      if (means) {
        frame.mean = values.next<double>();
        check_mean(k, frame.mean);
      }
      frames.push_back(frame);
      continue;
    }
    // Tested before the leaf's label and sample count are read, because those columns hold
    // l.n_leaves entries.
    if (++n_leaves > l.n_leaves) invalid("more leaves than the header's " + std::to_string(l.n_leaves));
    const bool pure = code == kPureLeafCode;
    double impurity = 0.0;
    if (pure) {
      if (++n_pure > l.n_pure) invalid("more leaves of impurity 0 than the header's " + std::to_string(l.n_pure));
    } else {
      impurity = impurities.next<double>();
      check_impurity(k, impurity);
      // A leaf with impurity +0 has a code of its own and stores no impurity. Accepting it spelled
      // out as well would give the same tree two encodings.
      if (same_bits(impurity, 0.0)) invalid_node(k, "is a leaf of impurity 0 that is not coded as one");
    }
    float cost = 0.0f;
    if (!zero_costs) {
      cost = costs.next<float>();
      // Compared by bits and not by value, so a cost of -0 counts as not zero and keeps the
      // column, just as in the encoder.
      if (std::bit_cast<std::uint32_t>(cost) != 0) all_costs_zero = false;
    }
    std::int32_t label = 0;
    if (!means) {
      const std::uint32_t id = label_width == 1 ? labels.next<std::uint8_t>() : labels.next<std::uint32_t>();
      if (id >= nl) state::label_not_among_labels(k, id);
      label = static_cast<std::int32_t>(id);
    }
    std::uint64_t n_samples = 0;
    if (s32) {
      n_samples = samples.next<std::uint32_t>();
    } else {
      n_samples = samples.next<std::uint64_t>();
      if (n_samples > kInt64Max) invalid_node(k, "has 2^63 samples or more");
      any_large = any_large || n_samples >= kTwo32;
    }
    double mean = 0.0;
    if (means) {
      mean = values.next<double>();
      check_mean(k, mean);
    } else {
      for (std::size_t c = 0; c < nl; ++c) {
        const double v = derived ? stored(values) : values.next<double>();
        check_class_weight(k, static_cast<std::int64_t>(c), v);
        if (derived && !whole && !is_whole(v)) all_whole = false;
        child[c] = v;
      }
    }
    double weight = 0.0;
    // When the flag is set the weights column is empty and must not be read. Otherwise the stored
    // weight is compared with the sum, to learn whether the flag could have been set.
    if (derived && weight_is_sum) {
      weight = sum_of(child.data(), nl);
    } else {
      weight = derived ? stored(weights) : weights.next<double>();
      if (derived && !whole && !is_whole(weight)) all_whole = false;
      if (!means && derived && !same_bits(weight, sum_of(child.data(), nl))) all_weight_sum = false;
    }
    check_weight(k, weight);
    sink.leaf(k, label, cost, impurity, n_samples, weight, means ? &mean : child.data());

    // Each subtree this leaf ends, its parent's from its children's.
    while (!frames.empty()) {
      // Say node 0 has leaf 1 with 3 samples and class weights (3, 0), and leaf 2 with 2 samples
      // and (0, 2). Leaf 1 is put aside in the frame and the loop breaks. Leaf 2 finds got_left
      // set, so the sums become 5 samples and (3, 2), node 0 is reported to the sink and its frame
      // goes. A closed subtree then counts as a child of the next frame up, and so on until one
      // still waits for its right side.
      Frame& top = frames.back();
      const std::size_t slot = (frames.size() - 1) * nl;
      if (top.has_left && !top.got_left) {
        top.got_left = true;
        top.samples = n_samples;
        top.weight = weight;
        if (!means) std::copy(child.begin(), child.end(), left_values.begin() + static_cast<std::ptrdiff_t>(slot));
        break;
      }
      if (top.has_left) {
        // Both counts are at most 2^63 - 1 here, so their sum fits 64 unsigned bits; the limit is
        // the signed range in which ArraysSink stores them.
        if (top.samples + n_samples > kInt64Max || top.samples > kInt64Max - n_samples) {
          invalid_node(top.k, "has 2^63 samples or more");
        }
        n_samples += top.samples;
        weight = top.weight + weight;
        if (!means) {
          for (std::size_t c = 0; c < nl; ++c) total[c] = left_values[slot + c] + child[c];
          child.swap(total);
        }
      }
      if (derived) {
        // Sums of finite weights may overflow.
        check_weight(top.k, weight);
        for (std::size_t c = 0; c < nl && !means; ++c) check_class_weight(top.k, static_cast<std::int64_t>(c), child[c]);
      } else {
        // The sums are compared with the stored weights by bits, and the stored ones then take
        // their place. The parent is thus measured against its children's stored weights, which is
        // what the encoder compares too.
        all_derive = all_derive && same_bits(weight, top.own_weight);
        weight = top.own_weight;
        for (std::size_t c = 0; c < nl && !means; ++c) {
          all_derive = all_derive && same_bits(child[c], own_values[slot + c]);
          child[c] = own_values[slot + c];
        }
      }
      sink.inner_stats(top.k, n_samples, weight, means ? &top.mean : child.data());
      frames.pop_back();
    }
  }
  // An open frame at this point is a split whose right child, or both children, did not come
  // before the nodes ran out.
  if (!frames.empty()) {
    invalid("node " + std::to_string(frames.back().k) + " has a child beyond the last of " + std::to_string(l.n) +
            " nodes");
  }
  if (n_leaves != l.n_leaves || n_pure != l.n_pure) {
    invalid("the tree has " + std::to_string(n_leaves) + " leaves, " + std::to_string(n_pure) +
            " of impurity 0, not the header's " + std::to_string(l.n_leaves) + " and " + std::to_string(l.n_pure));
  }
  // Each tree has one form only: the reader refuses a wider one where the narrower would do, as
  // the encoder sets every flag that it can. A tree of a single leaf, for instance, has no inner
  // weight that could differ from a sum, so it must be stored as derived.
  if (!s32 && !any_large) invalid("its sample counts are all below 2^32, but not stored as u32");
  if (!derived && all_derive) invalid("its inner weights are their children's sums, but stored");
  if (derived && !whole && all_whole) invalid("its weights are all whole numbers below 2^32, but not stored as u32");
  if (derived && !means && !weight_is_sum && all_weight_sum) {
    invalid("its leaves' weights are the sums of their class weights, but stored");
  }
  if (!zero_costs && all_costs_zero) invalid("its leaves' split costs are all 0, but stored");
}

template <typename Sink>
void read_tree(const unsigned char* section, const Layout& l, const GrowthParams& p, std::uint64_t n_features,
               Sink& sink) {
  // The choice is made once per tree. Both versions apply the same checks; in the common one the
  // flags and widths are constants, so the loop over the nodes does not test them again and again.
  // The condition must imply every constant that kCommon sets in read_tree_as.
  const bool common = !l.means && l.form == form::known && l.widths.code == 2 && l.widths.label == 1;
  if (common) {
    read_tree_as<true>(section, l, p, n_features, sink);
  } else {
    read_tree_as<false>(section, l, p, n_features, sink);
  }
}

// The store's part of a tree.
struct StoreSink {
  ForestStore::Node* nodes;
  std::int32_t* leaf_node;
  double* values;
  std::size_t n_values;
  bool means;
  // Written when an inner node is read and looked up when its children are linked. Pre-order puts
  // the parent first, so the entry is there in time.
  std::vector<std::int32_t>& inner_of;  // a node's place among the inner nodes
  std::int32_t n_inner = 0, n_leaves = 0;
  std::int64_t parent = -1;
  bool right = false, lone = false;

  // Writes the node just read into its parent, using what the last call of node() left in parent,
  // right and lone. The root has no parent and is skipped. A lone child goes in on both sides, so
  // a walk reaches it whichever way the row goes and needs no test for a missing child.
  void link(std::int32_t target) noexcept {
    if (parent < 0) return;
    ForestStore::Node& node = nodes[inner_of[static_cast<std::size_t>(parent)]];
    if (lone) {
      node.child[0] = node.child[1] = target;  // follow
    } else {
      node.child[right ? 1 : 0] = target;
    }
  }
  void node(std::size_t, std::int64_t parent_k, bool is_right, std::uint64_t, bool is_lone) noexcept {
    parent = parent_k;
    right = is_right;
    lone = is_lone;
  }
  void inner(std::size_t k, std::uint32_t feature, float threshold, float, double) noexcept {
    const std::int32_t at = n_inner++;
    inner_of[k] = at;
    // The children are overwritten by link() when they are read. Both -1s are gone by the end of
    // an accepted tree, since read_tree_as refuses one that ends with a child outstanding.
    nodes[at] = {threshold, feature, {-1, -1}};
    link(at);
  }
  void leaf(std::size_t k, std::int32_t, float, double, std::uint64_t, double weight, const double* v) noexcept {
    const std::int32_t at = n_leaves++;
    leaf_node[at] = static_cast<std::int32_t>(k);
    double* const row = values + static_cast<std::size_t>(at) * n_values;
    // Class weights become shares of the leaf's weight: (3, 1) with weight 4 is stored as 0.75 and
    // 0.25. A leaf of weight 0 gets a row of zeros, which avoids dividing by zero. Means are taken
    // over as they are.
    for (std::size_t c = 0; c < n_values; ++c) row[c] = means ? v[c] : weight > 0.0 ? v[c] / weight : 0.0;
    link(~at);
  }
  void inner_stats(std::size_t, std::uint64_t, double, const double*) noexcept {}
};

// A tree's columns.
struct ArraysSink {
  TreeArrays& tree;
  std::size_t n_values;

  // Both children start as -1 and are filled in when the child itself is read, so a leaf keeps -1
  // twice and a split with a lone right child keeps -1 on the left. For inner nodes the statistics
  // follow later, through inner_stats, once the subtree has been read.
  void node(std::size_t k, std::int64_t parent, bool right, std::uint64_t depth, bool) noexcept {
    tree.depth[k] = static_cast<std::int64_t>(depth);
    tree.children_left[k] = -1;
    tree.children_right[k] = -1;
    if (parent >= 0) (right ? tree.children_right : tree.children_left)[static_cast<std::size_t>(parent)] = static_cast<std::int64_t>(k);
  }
  void inner(std::size_t k, std::uint32_t feature, float threshold, float cost, double impurity) noexcept {
    tree.feature[k] = feature;
    tree.threshold[k] = threshold;
    tree.split_cost[k] = cost;
    tree.impurity[k] = impurity;
    tree.label[k] = 0;
  }
  void stats(std::size_t k, std::uint64_t samples, double weight, const double* v) noexcept {
    tree.n_node_samples[k] = static_cast<std::int64_t>(samples);
    tree.weighted_n_node_samples[k] = weight;
    std::copy(v, v + n_values, tree.value.begin() + static_cast<std::ptrdiff_t>(k * n_values));
  }
  void leaf(std::size_t k, std::int32_t label, float cost, double impurity, std::uint64_t samples, double weight,
            const double* v) noexcept {
    tree.feature[k] = -2;
    tree.threshold[k] = -2.0f;
    tree.split_cost[k] = cost;
    tree.impurity[k] = impurity;
    tree.label[k] = label;
    stats(k, samples, weight, v);
  }
  void inner_stats(std::size_t k, std::uint64_t samples, double weight, const double* v) noexcept {
    stats(k, samples, weight, v);
  }
};

struct TreeHeader {
  GrowthParams params;
  Layout layout;
};

// Tree t's header at `at` (`remaining` bytes from there): its sizes against
// the bytes; the parameters' bytes are checked by check_params.
TreeHeader tree_header(const unsigned char* at, std::size_t remaining, const ForestInfo& info, bool means) {
  if (remaining < kTreeHeaderSize) invalid("truncated: no room for its header");
  for (const std::size_t zero : {70, 71}) {
    if (at[zero] != 0) invalid("reserved byte " + std::to_string(zero) + " of its header is not zero");
  }
  // The form byte is checked before the layout is computed from it. Two combinations have no
  // meaning in layout_of: whole weights are stored narrow only when inner weights are derived, and
  // a leaf weight can be left out only if there are class weights to sum up.
  const std::uint8_t f = at[68];
  if ((f & ~form::known) != 0) invalid("unknown bits in its form byte " + std::to_string(f));
  if ((f & form::whole) != 0 && (f & form::derived) == 0) invalid("its form stores whole weights at every node");
  if ((f & form::weight_is_sum) != 0 && ((f & form::derived) == 0 || means)) {
    invalid("its form derives leaf weights that it cannot");
  }
  const std::uint64_t n = get<std::uint64_t>(at + 72);
  const std::uint64_t n_leaves = get<std::uint64_t>(at + 80);
  const std::uint64_t n_pure = get<std::uint64_t>(at + 88);
  if (n == 0) invalid("no nodes");
  if (n >= (std::uint64_t{1} << 31)) invalid("2^31 nodes or more");
  // Every inner node has a right child, and a lone right child is a leaf: a
  // tree has at most 3 * leaves - 1 nodes (which bounds what is derived).
  if (n_leaves == 0 || n_leaves > n || n > 3 * n_leaves - 1 || n_pure > n_leaves) {
    // The bound comes from counting: L leaves need L - 1 splits with two children, and at most L
    // splits have a lone child, as each of those owns a leaf. That makes 3L - 1 nodes: at most 2
    // for one leaf and 5 for two. The test of n_leaves > n comes before the product, which
    // therefore cannot overflow.
    invalid(std::to_string(n_leaves) + " leaves (" + std::to_string(n_pure) + " of impurity 0), which no tree of " +
            std::to_string(n) + " nodes has");
  }
  const std::optional<Layout> layout = layout_of(n, n_leaves, n_pure, f, widths_of(info, means),
                                                 static_cast<std::size_t>(info.n_labels), means);
  if (!layout || layout->end > remaining) {
    invalid("truncated: its " + std::to_string(n) + " nodes need more than the " + std::to_string(remaining) +
            " bytes that remain");
  }
  // The parameters are left at their defaults. They are checked and read by check_params in the
  // pass over the trees, and forest_tree reads them through forest_tree_params.
  return {GrowthParams{}, *layout};
}

// The raw flags and codes are checked before read_growth_params turns the bytes into parameters,
// and only then are the parameters judged together. A tree's criterion must also agree with the
// kind in the forest header, as the layout has already been computed for that kind.
GrowthParams check_params(const unsigned char* at, bool means) {
  state::check_growth_flags(at, 0);
  state::check_growth_codes(at);
  const GrowthParams p = state::read_growth_params(at);
  if (const std::optional<std::string> defect = growth_params_defect(p)) invalid(*defect);
  if (is_class_rules(p)) invalid("grown under the class's rules");
  if (is_regression(p.criterion) != means) {
    invalid(means ? "a class tree among means" : "a regression tree among class probabilities");
  }
  return p;
}

ForestInfo forest_header(std::span<const unsigned char> state, std::uint64_t& n_trees, bool& means) {
  if (state.size() < kForestStateHeaderSize) {
    invalid("truncated: " + std::to_string(state.size()) + " bytes, fewer than the " +
            std::to_string(kForestStateHeaderSize) + " of the header");
  }
  const unsigned char* const in = state.data();
  if (std::memcmp(in, kForestStateMagic, sizeof kForestStateMagic) != 0) {
    invalid("unknown magic tag (not a saved forest)");
  }
  const std::uint32_t version = get<std::uint32_t>(in + 4);
  if (version != kForestStateVersion) {
    invalid("unknown format version " + std::to_string(version) + " (this module reads version " +
            std::to_string(kForestStateVersion) + ")");
  }
  if (in[48] > 1) invalid("byte 48 is a flag, but holds " + std::to_string(in[48]));
  if (in[49] != static_cast<unsigned char>(LeafValues::class_probabilities) &&
      in[49] != static_cast<unsigned char>(LeafValues::means)) {
    invalid("unknown kind of leaf values " + std::to_string(in[49]));
  }
  means = in[49] == static_cast<unsigned char>(LeafValues::means);
  for (std::size_t at = 50; at < kForestStateHeaderSize; ++at) {
    if (in[at] != 0) invalid("reserved byte " + std::to_string(at) + " is not zero");
  }
  ForestInfo info;
  n_trees = get<std::uint64_t>(in + 8);
  info.n_features = get<std::uint64_t>(in + 16);
  info.n_labels = get<std::uint64_t>(in + 24);
  info.seed = get<std::uint64_t>(in + 32);
  info.max_samples = get<std::uint64_t>(in + 40);
  info.bootstrap = in[48] != 0;
  if (n_trees == 0) invalid("no trees (tree count 0)");
  if (info.n_labels == 0) invalid("no labels (label count 0)");
  if (means && info.n_labels != 1) invalid("means need one label, not " + std::to_string(info.n_labels));
  // The highest label is then 2^31 - 1, which still fits the std::int32_t of a label.
  if (info.n_labels > (std::uint64_t{1} << 31)) invalid("more than 2^31 labels");
  // Keeps the node codes within 32 bits: the highest feature is 2^31 - 2, whose largest code is 2
  // + 2^32 - 4 + 1 = 2^32 - 1.
  if (info.n_features >= kIndexLimit) invalid("2^31 features or more");
  const std::size_t remaining = state.size() - kForestStateHeaderSize;
  // Every tree takes at least its header, so the bytes bound the tree count. This must hold before
  // checked_forest reserves room for n_trees entries. Dividing the bytes avoids a product that
  // could overflow.
  if (n_trees > remaining / kTreeHeaderSize) {
    invalid("truncated: " + std::to_string(n_trees) + " trees need more than the " + std::to_string(remaining) +
            " bytes after the header");
  }
  return info;
}

// Writes the fields where forest_header reads them and leaves the reserved bytes from 50 on alone,
// so the caller has to pass a header already filled with zeros.
void put_forest_header(unsigned char* out, const ForestInfo& info, std::size_t n_trees, bool means) {
  std::memcpy(out, kForestStateMagic, sizeof kForestStateMagic);
  put<std::uint32_t>(out + 4, kForestStateVersion);
  put<std::uint64_t>(out + 8, n_trees);
  put<std::uint64_t>(out + 16, info.n_features);
  put<std::uint64_t>(out + 24, info.n_labels);
  put<std::uint64_t>(out + 32, info.seed);
  put<std::uint64_t>(out + 40, info.max_samples);
  out[48] = info.bootstrap ? 1 : 0;
  out[49] = static_cast<unsigned char>(means ? LeafValues::means : LeafValues::class_probabilities);
}

}  // namespace

namespace {

// The forest of `bytes`, which `owned` holds when it is not null: moved in
// as the forest's state, where other bytes are copied.
SavedForest checked_forest(std::span<const unsigned char> bytes, LargeVector<unsigned char>* owned) {
  // The steps depend on each other: the forest header gives the tree count, the tree headers give
  // sizes that must use up the bytes exactly, the sizes give the offsets, and only with these can
  // the trees be read side by side. The bytes are kept last, after every check has passed.
  SavedForest forest;
  std::uint64_t n_trees = 0;
  bool means = false;
  forest.info = forest_header(bytes, n_trees, means);
  const unsigned char* const in = bytes.data();
  // Every tree's size against the bytes, before anything is allocated.
  std::vector<TreeHeader> headers;
  headers.reserve(static_cast<std::size_t>(n_trees));
  forest.tree_at.reserve(static_cast<std::size_t>(n_trees));
  std::size_t at = kForestStateHeaderSize;
  std::uint64_t total_inner = 0, total_leaves = 0;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    try {
      headers.push_back(tree_header(in + at, bytes.size() - at, forest.info, means));
    } catch (const InvalidStateError& error) {
      invalid("tree " + std::to_string(t) + ": " + error.what());
    }
    forest.tree_at.push_back(at);
    // A layout is measured from the start of its tree's header, so its end is also the distance to
    // the next tree.
    at += headers.back().layout.end;
    total_inner += headers.back().layout.n_inner;
    total_leaves += headers.back().layout.n_leaves;
  }
  if (at != bytes.size()) invalid(std::to_string(bytes.size() - at) + " trailing bytes after the last tree");

  ForestStore& store = forest.store;
  store.n_features = forest.info.n_features;
  store.n_values = forest.info.n_labels;
  store.kind = means ? LeafValues::means : LeafValues::class_probabilities;
  const std::size_t n_values = static_cast<std::size_t>(store.n_values);
  // Every page faulted in at once: the arrays are written from end to end.
  store.nodes.resize(static_cast<std::size_t>(total_inner));
  populate(store.nodes);
  store.leaf_node.resize(static_cast<std::size_t>(total_leaves));
  populate(store.leaf_node);
  // The product is bounded by the bytes already checked: each value of a leaf takes at least four
  // bytes in the state and eight here, so the array is at most twice the state's size.
  store.values.resize(static_cast<std::size_t>(total_leaves) * n_values);
  populate(store.values);
  store.inner_offset.reserve(static_cast<std::size_t>(n_trees) + 1);
  store.leaf_offset.reserve(static_cast<std::size_t>(n_trees) + 1);
  store.node_offset.reserve(static_cast<std::size_t>(n_trees) + 1);
  for (const TreeHeader& header : headers) {
    // Each offset is the running total before the next tree, so the columns must already hold
    // their first entry here. They end with one entry more than there are trees, and tree t owns
    // the range from entry t to entry t + 1.
    store.inner_offset.push_back(store.inner_offset.back() + header.layout.n_inner);
    store.leaf_offset.push_back(store.leaf_offset.back() + header.layout.n_leaves);
    store.node_offset.push_back(store.node_offset.back() + header.layout.n);
  }
  // The trees side by side: each writes only its own part of the store, and
  // the error reported is the first tree's in tree order, whatever ran first.
  std::vector<std::optional<std::string>> errors(headers.size());
  for_each_unit(headers.size(), static_cast<std::size_t>(store.node_offset.back()), [&](std::size_t t) {
    const Layout& layout = headers[t].layout;
    const unsigned char* const section = in + forest.tree_at[t];
    try {
      const GrowthParams params = check_params(section, means);
      std::vector<std::int32_t> inner_of(layout.n);
      StoreSink sink{store.nodes.data() + store.inner_offset[t], store.leaf_node.data() + store.leaf_offset[t],
                     store.values.data() + store.leaf_offset[t] * n_values, n_values, means, inner_of};
      read_tree(section, layout, params, forest.info.n_features, sink);
    } catch (const InvalidStateError& error) {
      // The message is kept in the tree's own slot and not thrown from the unit. Only invalid
      // states are caught; other exceptions leave the unit as they are.
      errors[t] = error.what();
    }
  });
  for (std::size_t t = 0; t < errors.size(); ++t) {
    if (errors[t]) invalid("tree " + std::to_string(t) + ": " + *errors[t]);
  }
  if (owned != nullptr) {
    // Moved only now, because bytes is a view into the same vector and was read until the loop
    // above ended.
    forest.state = std::move(*owned);
  } else {
    forest.state.resize(bytes.size());
    populate(forest.state);
    std::copy(bytes.begin(), bytes.end(), forest.state.begin());
  }
  return forest;
}

}  // namespace

SavedForest forest_of_state(std::span<const unsigned char> bytes) { return checked_forest(bytes, nullptr); }

// The vector is moved to a local one first, so the view and the pointer handed to checked_forest
// refer to the same owner. When the state is refused, the caller's vector has already been given
// up.
SavedForest forest_of_state(LargeVector<unsigned char>&& state) {
  LargeVector<unsigned char> owned = std::move(state);
  return checked_forest(std::span<const unsigned char>(owned.data(), owned.size()), &owned);
}

// Reads the parameters from the kept state without checking them again, as checked_forest did so
// before the forest existed. t must be below the number of trees.
GrowthParams forest_tree_params(const SavedForest& forest, std::size_t t) {
  return state::read_growth_params(forest.state.data() + forest.tree_at[t]);
}

// Reads one tree's section again, this time for all its columns. The store could not supply them:
// it has no inner statistics, impurities or costs, and its class weights have been divided by the
// leaf weights. The labels are 0 to n_labels - 1, since the state stores only their number.
TreeArrays forest_tree(const SavedForest& forest, std::size_t t) {
  const bool means = forest.store.kind == LeafValues::means;
  const unsigned char* const section = forest.state.data() + forest.tree_at[t];
  const TreeHeader header = tree_header(section, forest.state.size() - forest.tree_at[t], forest.info, means);
  TreeArrays tree;
  tree.params = forest_tree_params(forest, t);
  tree.n_features = forest.info.n_features;
  tree.has_statistics = true;
  tree.labels.resize(static_cast<std::size_t>(forest.info.n_labels));
  for (std::size_t c = 0; c < tree.labels.size(); ++c) tree.labels[c] = static_cast<std::int32_t>(c);
  tree.resize_columns(header.layout.n, true);
  ArraysSink sink{tree, tree.n_labels()};
  read_tree(section, header.layout, tree.params, forest.info.n_features, sink);
  return tree;
}

// The first pass over each tree finds the narrowest form that gives its numbers back bit for bit,
// and with it the size of the section; the second writes into one buffer of the total size. Trees
// that the format cannot express throw LearnerError. Other rules of a tree, such as pre-order, are
// not examined here but by the reader, which forest_of_trees runs on the result.
std::vector<unsigned char> encode_forest_state(const ForestInfo& info, std::span<const TreeArrays> trees) {
  const std::size_t n_labels = static_cast<std::size_t>(info.n_labels);
  const bool means = !trees.empty() && is_regression(trees[0].params.criterion);
  const Widths widths = widths_of(info, means);
  const auto refuse = [](const std::string& what) { throw LearnerError("a forest cannot hold " + what); };
  if (info.n_features >= kIndexLimit) refuse("2^31 features or more");
  if (n_labels == 0 || n_labels > (std::size_t{1} << 31)) refuse("trees of no labels or more than 2^31");
  // Per tree its layout, found in a first pass over its nodes.
  std::vector<Layout> layouts;
  layouts.reserve(trees.size());
  std::size_t size = kForestStateHeaderSize;
  for (const TreeArrays& tree : trees) {
    const std::size_t n = tree.node_count();
    if (is_regression(tree.params.criterion) != means) refuse("class trees and regression trees together");
    if (!tree.has_statistics || tree.n_labels() != n_labels) refuse("a tree without statistics or of other labels");
    if (n == 0 || n >= kIndexLimit) refuse("a tree of no nodes or of 2^31 nodes or more");
    const std::size_t nl = tree.n_labels();
    std::size_t n_leaves = 0, n_pure = 0;
    bool s32 = true, derived = true, whole = true, weight_is_sum = !means, zero_costs = true;
    for (std::size_t k = 0; k < n; ++k) {
      if (!tree.is_leaf(k)) {
        const std::size_t r = static_cast<std::size_t>(tree.children_right[k]);
        const std::int64_t left = tree.children_left[k];
        // Without a left child, l repeats r to keep the indices valid, and sum() then ignores its
        // first argument. The single child's weight is compared as it is and not added to zero,
        // which could change the sign bit of a zero.
        const std::size_t l = left >= 0 ? static_cast<std::size_t>(left) : r;
        const std::uint64_t samples = static_cast<std::uint64_t>(tree.n_node_samples[r]) +
                                      (left >= 0 ? static_cast<std::uint64_t>(tree.n_node_samples[l]) : 0);
        // Inner sample counts are not stored in any form, so a tree whose counts do not add up
        // could not be given back and has to be refused. Weights that do not add up only cost the
        // derived form.
        if (samples != static_cast<std::uint64_t>(tree.n_node_samples[k])) {
          refuse("a tree whose inner sample counts are not their children's sums");
        }
        const auto sum = [&](double a, double b) { return left >= 0 ? a + b : b; };
        derived = derived && same_bits(tree.weighted_n_node_samples[k],
                                       sum(tree.weighted_n_node_samples[l], tree.weighted_n_node_samples[r]));
        for (std::size_t c = 0; c < nl && !means && derived; ++c) {
          derived = same_bits(tree.value[k * nl + c], sum(tree.value[l * nl + c], tree.value[r * nl + c]));
        }
        continue;
      }
      ++n_leaves;
      n_pure += same_bits(tree.impurity[k], 0.0) ? 1 : 0;
      s32 = s32 && static_cast<std::uint64_t>(tree.n_node_samples[k]) < kTwo32;
      zero_costs = zero_costs && std::bit_cast<std::uint32_t>(tree.split_cost[k]) == 0;
      if (!means) {
        weight_is_sum = weight_is_sum && same_bits(tree.weighted_n_node_samples[k], sum_of(&tree.value[k * nl], nl));
        for (std::size_t c = 0; c < nl; ++c) whole = whole && is_whole(tree.value[k * nl + c]);
      }
    }
    // The order of these steps matters. Leaf weights can be left out only in the derived form, and
    // only when they are stored must they be whole as well; whole in turn needs derived. The
    // reader applies the same dependencies when it tests for a form that is too wide.
    weight_is_sum = weight_is_sum && derived;
    if (!weight_is_sum) {
      for (std::size_t k = 0; k < n && whole; ++k) {
        if (tree.is_leaf(k)) whole = is_whole(tree.weighted_n_node_samples[k]);
      }
    }
    whole = whole && derived;
    const std::uint8_t f = static_cast<std::uint8_t>((s32 ? form::samples32 : 0) | (whole ? form::whole : 0) |
                                                     (derived ? form::derived : 0) |
                                                     (weight_is_sum ? form::weight_is_sum : 0) |
                                                     (zero_costs ? form::leaf_costs_zero : 0));
    const std::optional<Layout> layout = layout_of(n, n_leaves, n_pure, f, widths, n_labels, means);
    if (!layout) refuse("a tree this large");
    layouts.push_back(*layout);
    size += layout->end;
  }
  // Filled with zeros because the reserved bytes of the headers are not written below and the
  // reader insists that they are zero.
  std::vector<unsigned char> state(size, 0);
  put_forest_header(state.data(), info, trees.size(), means);
  std::size_t at = kForestStateHeaderSize;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const TreeArrays& tree = trees[t];
    const Layout& l = layouts[t];
    const std::size_t nl = tree.n_labels();
    unsigned char* const section = state.data() + at;
    state::put_growth_params(section, tree.params);
    section[68] = l.form;
    put<std::uint64_t>(section + 72, l.n);
    put<std::uint64_t>(section + 80, l.n_leaves);
    put<std::uint64_t>(section + 88, l.n_pure);
    const bool whole = (l.form & form::whole) != 0, derived = (l.form & form::derived) != 0;
    unsigned char* codes = section + l.codes;
    unsigned char* thresholds = section + l.thresholds;
    unsigned char* costs = section + l.costs;
    unsigned char* impurities = section + l.impurities;
    unsigned char* labels = section + l.labels;
    unsigned char* samples = section + l.samples;
    unsigned char* weights = section + l.weights;
    unsigned char* values = section + l.values;
    // Takes the pointer by reference and moves it by the width written. It serves the derived form
    // only, where the width depends on the whole flag; the other weights are always written as
    // doubles.
    const auto put_stat = [&](unsigned char*& out, double v) {
      if (whole) {
        put<std::uint32_t>(out, static_cast<std::uint32_t>(v));
        out += 4;
      } else {
        put<double>(out, v);
        out += 8;
      }
    };
    // One pass in node order fills all the columns, each through its own pointer. The conditions
    // below must match the counts in layout_of and the reads in read_tree_as entry for entry, as a
    // single value too many or too few shifts the rest of its column.
    for (std::size_t k = 0; k < l.n; ++k) {
      const bool leaf = tree.is_leaf(k);
      const bool pure = leaf && same_bits(tree.impurity[k], 0.0);
      std::uint32_t code = pure ? kPureLeafCode : kLeafCode;
      if (!leaf) code = 2 + 2 * static_cast<std::uint32_t>(tree.feature[k]) + (tree.children_left[k] < 0 ? 1 : 0);
      if (l.widths.code == 2) {
        put<std::uint16_t>(codes, static_cast<std::uint16_t>(code));
      } else {
        put<std::uint32_t>(codes, code);
      }
      codes += l.widths.code;
      if (!leaf) {
        put<float>(thresholds, tree.threshold[k]);
        thresholds += 4;
      }
      if (!leaf || (l.form & form::leaf_costs_zero) == 0) {
        put<float>(costs, tree.split_cost[k]);
        costs += 4;
      }
      if (!pure) {
        put<double>(impurities, tree.impurity[k]);
        impurities += 8;
      }
      if (leaf) {
        if (l.widths.label == 1) {
          put<std::uint8_t>(labels, static_cast<std::uint8_t>(tree.label[k]));
        } else if (l.widths.label == 4) {
          put<std::uint32_t>(labels, static_cast<std::uint32_t>(tree.label[k]));
        }
        labels += l.widths.label;
        if ((l.form & form::samples32) != 0) {
          put<std::uint32_t>(samples, static_cast<std::uint32_t>(tree.n_node_samples[k]));
          samples += 4;
        } else {
          put<std::uint64_t>(samples, static_cast<std::uint64_t>(tree.n_node_samples[k]));
          samples += 8;
        }
      }
      if (!derived) {
        put<double>(weights, tree.weighted_n_node_samples[k]);
        weights += 8;
      } else if (leaf && (l.form & form::weight_is_sum) == 0) {
        put_stat(weights, tree.weighted_n_node_samples[k]);
      }
      if (means) {
        put<double>(values, tree.value[k]);
        values += 8;
      } else if (!derived || leaf) {
        for (std::size_t c = 0; c < nl; ++c) {
          if (derived) {
            put_stat(values, tree.value[k * nl + c]);
          } else {
            put<double>(values, tree.value[k * nl + c]);
            values += 8;
          }
        }
      }
    }
    at += l.end;
  }
  return state;
}

// Encodes the trees and reads the result back, so they pass the same checks as a state from
// outside, and the forest keeps the state for saving. A refusal by the reader is turned into a
// LearnerError, since the caller handed over trees and not bytes.
SavedForest forest_of_trees(const ForestInfo& info, std::span<const TreeArrays> trees) {
  const std::vector<unsigned char> state = encode_forest_state(info, trees);
  try {
    return forest_of_state(state);
  } catch (const InvalidStateError& error) {
    throw LearnerError(std::string("a forest cannot hold these trees: ") + error.what());
  }
}

namespace {

// The state of the trees of `n_trees` parts, each a whole state of its own
// (state_of(k), a forest header then its trees), under one header of `info`.
template <typename StateOf, typename DoneWith>
LargeVector<unsigned char> joined_states(const ForestInfo& info, bool means, std::size_t n_parts,
                                         std::size_t n_trees, StateOf&& state_of, DoneWith&& done_with) {
  std::size_t size = kForestStateHeaderSize;
  for (std::size_t k = 0; k < n_parts; ++k) {
    const std::span<const unsigned char> part = state_of(k);
    // Tested before the subtraction, which would wrap round for a part shorter than a header.
    if (part.size() < kForestStateHeaderSize) invalid("a part of no header");
    size += part.size() - kForestStateHeaderSize;
  }
  LargeVector<unsigned char> state;
  // The full size is reserved at once, so that appending does not move the bytes and hold a second
  // copy of them meanwhile.
  state.reserve(size);
  state.resize(kForestStateHeaderSize);
  std::fill(state.begin(), state.end(), 0);
  put_forest_header(state.data(), info, n_trees, means);
  for (std::size_t k = 0; k < n_parts; ++k) {
    const std::span<const unsigned char> part = state_of(k);
    // Tree sections hold no positions within the forest, so they can be copied as they are and
    // only the header is new. Sections whose widths do not suit the new header are left for the
    // reader to refuse.
    state.insert(state.end(), part.begin() + kForestStateHeaderSize, part.end());
    done_with(k);
  }
  return state;
}

}  // namespace

// Needs at least one part, as the first is read at once. Trees keep the order of the parts, and
// the first part also supplies the seed, the sample limit and the bootstrap flag. Features, labels
// and kind must be equal because they decide how a section is laid out.
SavedForest joined_forests(std::span<const SavedForest* const> parts) {
  const SavedForest& first = *parts[0];
  std::size_t n_trees = 0;
  for (const SavedForest* part : parts) {
    if (part->info.n_features != first.info.n_features || part->info.n_labels != first.info.n_labels ||
        part->store.kind != first.store.kind) {
      throw LearnerError("joined forests need the same features, labels and kind of trees");
    }
    n_trees += part->store.n_trees();
  }
  return forest_of_state(joined_states(first.info, first.store.kind == LeafValues::means, parts.size(), n_trees,
                                       [&](std::size_t k) { return std::span<const unsigned char>(parts[k]->state); },
                                       [](std::size_t) {}));
}

SavedForest forest_of_tree_states(const ForestInfo& info, std::vector<std::vector<unsigned char>>&& tree_states) {
  // Each part's header says whether its tree holds means (byte 49); the
  // joined state is checked whole, so parts that disagree are refused there.
  const bool means = !tree_states.empty() && tree_states[0].size() > 49 && tree_states[0][49] != 0;
  // Each part goes once copied, so the parts and the joined state take the
  // room of one state, not two.
  LargeVector<unsigned char> state =
      joined_states(info, means, tree_states.size(), tree_states.size(),
                    [&](std::size_t k) { return std::span<const unsigned char>(tree_states[k]); },
                    [&](std::size_t k) { std::vector<unsigned char>().swap(tree_states[k]); });
  // The tree count in the header is the number of parts, so each part is expected to hold one
  // tree. If the parts hold more or fewer in total, the reader finds trailing or lacking bytes.
  return forest_of_state(std::move(state));
}

// The whole state is checked and its store built first, then each tree is read a second time for
// its columns. The result holds trees of its own, as the saved forest is dropped on return.
DecodedForest decode_forest_state(std::span<const unsigned char> state) {
  const SavedForest forest = forest_of_state(state);
  DecodedForest decoded;
  decoded.info = forest.info;
  decoded.trees.reserve(forest.store.n_trees());
  for (std::size_t t = 0; t < forest.store.n_trees(); ++t) decoded.trees.push_back(forest_tree(forest, t));
  return decoded;
}

}  // namespace kavro
