// Forests: the same forest whatever pool grows or walks it, the compact
// store's walks against the plain walk of each tree's columns, and the saved
// form's round trip and checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "fixtures.h"
#include "forest/forest_growth.h"
#include "learner/grown_tree.h"
#include "model/cost_complexity.h"
#include "model/forest_store.h"
#include "model/tree_state.h"
#include "model/tree_walk.h"

namespace kavro {
namespace {

using testing::Rng;

// One sample per index: row r, `labels[r]` and `weights[r]` belong together, and `random_data`
// grows all three in step. Tests that want no weights pass an empty span and leave `weights`
// unread.
struct Data {
  RowMatrix rows;
  std::vector<std::int32_t> labels;
  std::vector<double> weights;
};

// Few distinct values per feature (ties), some NaN.
Data random_data(Rng& rng, std::size_t n_rows, std::size_t n_features, std::int32_t n_labels) {
  // Six numbers and NaN, so a feature of 300 rows has at most six distinct numbers and many equal
  // neighbours in sorted order.
  static const float kValues[] = {-1.0f, 0.0f, 0.5f, 2.0f, 3.0f, 7.5f,
                                  std::numeric_limits<float>::quiet_NaN()};
  Data data{RowMatrix::of_width(n_features), {}, {}};
  for (std::size_t r = 0; r < n_rows; ++r) {
    float* row = data.rows.append_row();
    // The draws for a row come in a fixed order, features, then label, then weight. The tests
    // share one `rng` between calls, so an added value or a reordered draw changes the data of all
    // that follows from it.
    for (std::size_t f = 0; f < n_features; ++f) row[f] = kValues[rng.below(std::size(kValues))];
    data.labels.push_back(static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n_labels))));
    // Weights are 0, 0.75, 1.5 or 2.25. About a quarter of the rows weigh nothing, which exercises
    // the dropping of such rows, and multiples of 0.75 add up exactly in a double at these sizes.
    data.weights.push_back(static_cast<double>(rng.below(4)) * 0.75);
  }
  return data;
}

ForestParams params_for(std::uint64_t n_trees, std::uint64_t seed) {
  ForestParams params;
  params.n_trees = n_trees;
  params.seed = seed;
  // Below the width of the data in each test that grows a forest from these params (three features
  // or more).
  params.tree.max_features = 2;
  return params;
}

// Turns a forest into bytes so that one comparison covers all that the state records. Other
// `ForestInfo` fields keep their defaults, so two results differ only through the trees and the
// two counts passed in.
std::vector<unsigned char> state_of(const std::vector<TreeArrays>& trees, std::uint64_t n_features,
                                    std::uint64_t n_labels) {
  ForestInfo info;
  info.n_features = n_features;
  info.n_labels = n_labels;
  return encode_forest_state(info, trees);
}

TEST(ForestGrowth, SameForestForEveryPoolSize) {
  Rng rng(20261231);
  for (const bool weighted : {false, true}) {
    for (const bool bootstrap : {true, false}) {
      // Drawn anew for each of the four combinations but shared by the three pool sizes, which
      // must see identical input to be comparable.
      const Data data = random_data(rng, 300, 5, 3);
      ForestParams params = params_for(9, 77);
      params.bootstrap = bootstrap;
      // With bootstrap, 200 is less than the 300 rows, so the limit differs from the size of the
      // set.
      params.max_samples = bootstrap ? 200 : 0;
      // A view into `data.weights`, valid because `data` outlives the loop over pool sizes; the
      // empty span asks for unweighted growth.
      const std::span<const double> weights = weighted ? std::span<const double>(data.weights) : std::span<const double>();
      std::vector<unsigned char> first;
      for (const int n_threads : {1, 2, 3}) {
        WorkerPool pool(n_threads);
        const std::vector<TreeArrays> trees = grow_forest(data.rows, data.labels, 3, weights, params, pool);
        const std::vector<unsigned char> state = state_of(trees, 5, 3);
        // The run on one thread comes first and becomes the reference; the runs on two and three
        // threads are compared with it byte for byte.
        if (first.empty()) {
          first = state;
        } else {
          ASSERT_EQ(state, first) << n_threads << " threads, weighted " << weighted << ", bootstrap " << bootstrap;
        }
      }
    }
  }
}

// The trees a sink takes one by one, each kept as the state of its own
// forest, join into the state of the forest of all of them, bit for bit.
TEST(ForestGrowth, TreesKeptOneByOneJoinIntoTheWholeForest) {
  Rng rng(31);
  const Data data = random_data(rng, 250, 4, 3);
  ForestParams params = params_for(7, 5);
  params.max_samples = 180;
  WorkerPool pool(3);
  const std::vector<TreeArrays> trees = grow_forest(data.rows, data.labels, 3, data.weights, params, pool);
  ForestInfo info;
  info.n_features = 4;
  info.n_labels = 3;
  // Sized before growth starts, so that the sink can assign by index without moving the other
  // elements.
  std::vector<std::vector<unsigned char>> parts(trees.size());
  // The sink receives the tree's index and writes slot i alone, so the order in which trees are
  // finished does not matter. The tree is encoded within the call, and nothing refers to it
  // afterwards.
  grow_forest(data.rows, data.labels, 3, data.weights, params, pool, [&](std::size_t i, TreeArrays&& tree) {
    parts[i] = encode_forest_state(info, std::span<const TreeArrays>(&tree, 1));
  });
  // Copied before the next line moves `parts` away; the second half of the test needs the parts
  // again with one of them spoilt.
  std::vector<std::vector<unsigned char>> two_trees_in_one = parts;
  const SavedForest joined = forest_of_tree_states(info, std::move(parts));
  EXPECT_EQ(std::vector<unsigned char>(joined.state.begin(), joined.state.end()), encode_forest_state(info, trees));
  // A part of two trees is no tree's state.
  two_trees_in_one[1] = encode_forest_state(info, std::span<const TreeArrays>(trees.data(), 2));
  // The number of parts is still seven and the other six are good, so the refusal has to come from
  // looking inside part 1.
  EXPECT_THROW(forest_of_tree_states(info, std::move(two_trees_in_one)), InvalidStateError);
}

TEST(ForestGrowth, TreeDependsOnlyOnSeedAndIndex) {
  Rng rng(7);
  const Data data = random_data(rng, 150, 4, 2);
  WorkerPool pool(2);
  ForestParams all = params_for(6, 123);
  const std::vector<TreeArrays> six = grow_forest(data.rows, data.labels, 2, {}, all, pool);
  ForestParams tail = all;
  tail.n_trees = 2;
  // Trees 4 and 5 of the same seed, grown without trees 0 to 3. They must equal the last two of
  // the six, so a tree may not depend on its position in the call or on draws made for earlier
  // trees.
  tail.first_tree = 4;
  const std::vector<TreeArrays> last_two = grow_forest(data.rows, data.labels, 2, {}, tail, pool);
  EXPECT_EQ(encode_tree_state(last_two[0]), encode_tree_state(six[4]));
  EXPECT_EQ(encode_tree_state(last_two[1]), encode_tree_state(six[5]));
  // Guards the two checks above: if the index had no effect, all trees would be equal and those
  // checks would pass for nothing.
  EXPECT_NE(encode_tree_state(six[0]), encode_tree_state(six[1]));
}

// Each tree is the single tree grown on its sample as documented: the rows
// the bootstrap drew, in row order, weighing their counts. The larger set's
// shared order is mapped memory, which goes back once every tree has read it.
TEST(ForestGrowth, TreeIsTheSingleTreeOfItsSample) {
  struct Case {
    std::size_t n_rows, n_features;
    std::uint64_t max_depth;
  };
  for (const Case c : {Case{120, 3, 0}, Case{20000, 4, 5}}) {
    Rng rng(99);
    const Data data = random_data(rng, c.n_rows, c.n_features, 3);
    ForestParams params = params_for(3, 5);
    params.tree.max_depth = c.max_depth;
    WorkerPool pool(1);
    const std::vector<TreeArrays> trees = grow_forest(data.rows, data.labels, 3, data.weights, params, pool);
    // Rebuilds each tree's input by hand: `draw_tree_sample` gives the row counts and the growth
    // seed for index t, the drawn rows go into a set of their own, and the result of growing that
    // set is compared with the forest's tree.
    for (std::uint64_t t = 0; t < params.n_trees; ++t) {
      const TreeSample sample = draw_tree_sample(params, t, c.n_rows);
      std::uint64_t drawn = 0;
      RowMatrix kept = RowMatrix::of_width(c.n_features);
      std::vector<std::int32_t> labels;
      LargeVector<double> weights;
      for (std::size_t r = 0; r < c.n_rows; ++r) {
        // Counted before the skip below, because a drawn row of weight zero still uses up a draw;
        // counting later would make the total fall short of the number of rows.
        drawn += sample.counts[r];
        // Rows that were not drawn or weigh nothing are left out of the set altogether, not kept
        // with weight zero: they would otherwise count as samples in the nodes.
        if (sample.counts[r] == 0 || data.weights[r] == 0.0) continue;
        float* out = kept.append_row();
        for (std::size_t f = 0; f < c.n_features; ++f) out[f] = data.rows.row(r)[f];
        labels.push_back(data.labels[r]);
        // A row drawn twice with weight 1.5 appears once with weight 3.0, not as two rows, so
        // sample counts in the nodes count distinct rows.
        weights.push_back(sample.counts[r] * data.weights[r]);
      }
      EXPECT_EQ(drawn, c.n_rows);
      TrainingSet set(std::move(kept), labels);
      set.set_weights(std::move(weights));
      GrowthParams growth = params.tree;
      // The seed drawn for this tree replaces the forest's seed; the remaining growth settings are
      // taken over unchanged.
      growth.seed = sample.growth_seed;
      TreeArrays single = tree_arrays_of(grow_with_statistics(std::move(set), growth));
      // The hand-made set is given no label count, whereas the forest is told 3. A label absent
      // from the sample could give the two trees different label columns, so equality of the
      // counts is settled before the bytes are compared.
      ASSERT_EQ(single.n_labels(), trees[t].n_labels()) << "tree " << t;  // all three labels drawn here
      EXPECT_EQ(encode_tree_state(single), encode_tree_state(trees[t])) << c.n_rows << " rows, tree " << t;
    }
  }
}

// The generator as documented, with a 128-bit product.
TEST(ForestGrowth, DrawsAreTheDocumentedGenerator) {
  const std::uint64_t seed = 0xDEADBEEFCAFEull, index = 17, n = 1000003;
  // The seed is mixed before the index is folded in, and the result is mixed once more. Each step
  // then outputs the mix of the current state and advances the state afterwards; swapping these
  // two would shift the stream by one draw.
  std::uint64_t state = splitmix_mix(splitmix_mix(seed) ^ index);
  const auto next = [&] {
    const std::uint64_t out = splitmix_mix(state);
    state += 0x9E3779B97F4A7C15ull;
    return out;
  };
  TreeDraws draws(seed, index);
  // Both streams consume one value here, so they are still in step when the loop starts.
  EXPECT_EQ(draws.next(), next());
  for (int i = 0; i < 1000; ++i) {
    // `__extension__` keeps pedantic builds from complaining about the 128-bit type, which is not
    // standard C++.
    __extension__ using u128 = unsigned __int128;
    // The high half of the product scales a 64-bit draw into [0, n): a draw of 2^63 gives 1000003
    // / 2 = 500001 after truncation, and even the largest draw stays below n.
    const std::uint64_t expected = static_cast<std::uint64_t>((static_cast<u128>(next()) * n) >> 64);
    ASSERT_EQ(draws.below(n), expected) << i;
  }
}

// The plain walk of every tree's columns (tree_walk.h) against the store.
TEST(ForestStore, WalksEqualThePlainWalkOfEachTree) {
  Rng rng(4242);
  const Data data = random_data(rng, 400, 6, 4);
  ForestParams params = params_for(5, 1);
  params.tree.max_depth = 6;
  WorkerPool grow_pool(3);
  const std::vector<TreeArrays> trees = grow_forest(data.rows, data.labels, 4, data.weights, params, grow_pool);
  const ForestStore store = forest_store_of(trees);
  // Enough rows that the walk is spread over the pool.
  const Data queries = random_data(rng, 3000, 6, 4);
  const std::size_t n_rows = queries.rows.n_rows();
  for (const int n_threads : {1, 2, 3}) {
    WorkerPool pool(n_threads);
    // Leaves are stored row by row, one entry per tree: with five trees, row 2 of tree 3 is at 2 *
    // 5 + 3 = 13. The numbers are node indices within their own tree.
    const LargeVector<std::int64_t> leaves = forest_apply(store, queries.rows, pool);
    const LargeVector<double> proba = forest_predict(store, queries.rows, pool);
    // Takes the leaves found above instead of the rows, so a wrong leaf would show up here too.
    const DecisionPath path = forest_decision_path(store, leaves, pool);
    std::vector<double> expected(n_rows * 4, 0.0);
    std::vector<std::vector<std::int64_t>> expected_path(n_rows);
    // The forest's path numbers nodes across all trees: if the first two trees had 31 and 29
    // nodes, node 4 of the third would be 60 + 4 = 64. `offset` is the sum of the node counts of
    // the trees already passed.
    std::int64_t offset = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      // The `true` asks the plain walk to follow a lone child, which is how the store walks.
      const LargeVector<std::int64_t> plain = apply(trees[t], queries.rows, true);
      const DecisionPath one = decision_path(trees[t], plain);
      for (std::size_t r = 0; r < n_rows; ++r) {
        ASSERT_EQ(leaves[r * trees.size() + t], plain[r]) << "tree " << t << " row " << r;
        const std::size_t leaf = static_cast<std::size_t>(plain[r]);
        const double weight = trees[t].weighted_n_node_samples[leaf];
        for (std::size_t c = 0; c < 4; ++c) {
          // `value` holds the weight of each label in the leaf, so dividing by the leaf's weight
          // gives shares. A leaf of weight zero adds nothing, which avoids 0 / 0 turning the row's
          // mean into NaN.
          expected[r * 4 + c] += weight > 0.0 ? trees[t].value[leaf * 4 + c] / weight : 0.0;
        }
        // `indptr[r]` to `indptr[r + 1]` bounds the nodes of row r in `indices`. Going through the
        // trees in order makes the expected path list the nodes of tree 0 first, then those of
        // tree 1, and so on.
        for (std::int64_t k = one.indptr[r]; k < one.indptr[r + 1]; ++k) {
          expected_path[r].push_back(offset + one.indices[static_cast<std::size_t>(k)]);
        }
      }
      offset += static_cast<std::int64_t>(trees[t].node_count());
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t c = 0; c < 4; ++c) {
        // The comparison is of bits, so the arithmetic matters: shares are summed in tree order
        // and divided once at the end. Adding in another order or dividing each share first could
        // round differently.
        const double mean = expected[r * 4 + c] / static_cast<double>(trees.size());
        ASSERT_EQ(testing::bits(proba[r * 4 + c]), testing::bits(mean)) << "row " << r;
      }
      const std::vector<std::int64_t> got(path.indices.begin() + path.indptr[r],
                                          path.indices.begin() + path.indptr[r + 1]);
      ASSERT_EQ(got, expected_path[r]) << "row " << r;
    }
    // A few rows alone take the walk of one row at a time.
    RowMatrix few = RowMatrix::of_width(6);
    for (std::size_t r = 0; r < 3; ++r) std::copy(queries.rows.row(r).begin(), queries.rows.row(r).end(), few.append_row());
    const LargeVector<std::int64_t> few_leaves = forest_apply(store, few, pool);
    const LargeVector<double> few_proba = forest_predict(store, few, pool);
    // Three rows of five trees are the first 15 entries of the large result, since entries are
    // grouped by row.
    EXPECT_EQ(std::vector<std::int64_t>(few_leaves.begin(), few_leaves.end()),
              std::vector<std::int64_t>(leaves.begin(), leaves.begin() + 3 * static_cast<std::ptrdiff_t>(trees.size())));
    for (std::size_t i = 0; i < few_proba.size(); ++i) ASSERT_EQ(testing::bits(few_proba[i]), testing::bits(proba[i]));
  }
}

// A split that sent nothing left, at the root of a tree of two nodes: its lone
// right child is a leaf at growth's level for it under `max_depth`.
TreeArrays lone_right_tree(std::uint64_t max_depth) {
  TreeArrays tree;
  tree.n_features = 1;
  tree.labels = {0, 1};
  tree.has_statistics = true;
  // The empty left side holds 0 samples, so any higher minimum would contradict the tree's own
  // shape.
  tree.params.min_samples_leaf = 0;
  tree.params.max_depth = max_depth;
  tree.resize_columns(2, true);
  tree.children_left[0] = -1;
  tree.children_right[0] = 1;
  tree.feature[0] = 0;
  tree.threshold[0] = 1.0f;
  tree.children_left[1] = tree.children_right[1] = -1;
  // A leaf is marked by -1 for both children and -2 for feature and threshold; `small_tree` uses
  // the same marks.
  tree.feature[1] = -2;
  tree.threshold[1] = -2.0f;
  for (std::size_t k = 0; k < 2; ++k) {
    tree.split_cost[k] = 0.0f;
    // Depth counts from 0 at the root. A `max_depth` of 0 puts the leaf at max(0, 2) - 1 = 1, and
    // a `max_depth` of 4 puts it at 3, although it hangs directly below the root.
    tree.depth[k] = k == 0 ? 0 : static_cast<std::int64_t>(std::max<std::uint64_t>(max_depth, 2) - 1);
    tree.label[k] = 0;
    // All samples went right, so the root and its child share the same counts, weights and
    // impurity. The numbers agree: weights 1 and 3 of 4 give a Gini impurity of 1 - 1/16 - 9/16 =
    // 0.375.
    tree.n_node_samples[k] = 3;
    tree.weighted_n_node_samples[k] = 4.0;
    tree.impurity[k] = 0.375;
    tree.value[k * 2] = 1.0;
    tree.value[k * 2 + 1] = 3.0;
  }
  return tree;
}

// A split that sent nothing left: a row that would go left follows the right
// child, as the single tree's walk with follow does.
TEST(ForestStore, LoneRightChildIsFollowed) {
  const TreeArrays tree = lone_right_tree(0);
  const std::vector<TreeArrays> trees{tree};
  const ForestStore store = forest_store_of(trees);
  RowMatrix rows = RowMatrix::of_width(1);
  // Against the threshold of 1.0, 0.0 belongs to the missing left side and 5.0 to the right; NaN
  // compares false either way. All three must end in node 1.
  for (const float v : {0.0f, 5.0f, std::numeric_limits<float>::quiet_NaN()}) rows.append_row()[0] = v;
  WorkerPool pool(1);
  const LargeVector<std::int64_t> leaves = forest_apply(store, rows, pool);
  EXPECT_EQ(std::vector<std::int64_t>(leaves.begin(), leaves.end()), (std::vector<std::int64_t>{1, 1, 1}));
  const LargeVector<double> proba = forest_predict(store, rows, pool);
  // The leaf's weights 1 and 3 over its total of 4.
  EXPECT_EQ(proba[0], 0.25);
  EXPECT_EQ(proba[1], 0.75);
  const DecisionPath path = forest_decision_path(store, leaves, pool);
  EXPECT_EQ(std::vector<std::int64_t>(path.indices.begin(), path.indices.end()),
            (std::vector<std::int64_t>{0, 1, 0, 1, 0, 1}));
}

TEST(ForestStore, ShortRowsAreRefused) {
  Rng rng(3);
  const Data data = random_data(rng, 50, 3, 2);
  WorkerPool pool(1);
  const ForestStore store = forest_store_of(grow_forest(data.rows, data.labels, 2, {}, params_for(2, 0), pool));
  // The first row is wide enough and the second is not, so a check of the first row alone would
  // let this through.
  const std::vector<std::vector<float>> rows{{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}};
  EXPECT_THROW(forest_apply(store, rows, pool), RowTooShortError);
}

// A tree of three nodes with every field chosen: a root that splits `feature`
// and two leaves, so that each of a state's narrower forms can be held or
// declined.
struct SmallTree {
  std::uint64_t n_features = 2;
  std::int32_t n_labels = 2;
  std::int64_t feature = 1;
  std::int32_t right_label = 1;
  std::int64_t left_samples = 3;
  double left_weights[2] = {1.0, 2.0};
  // 1 + 2 on the left and 2 on the right.
  double root_weight = 5.0;  // the children's sum unless changed
  float leaf_cost = 0.0f;
  double left_impurity = 0.0;
};

TreeArrays small_tree(const SmallTree& shape) {
  TreeArrays tree;
  tree.n_features = shape.n_features;
  for (std::int32_t c = 0; c < shape.n_labels; ++c) tree.labels.push_back(c);
  tree.has_statistics = true;
  tree.resize_columns(3, true);
  const std::size_t nl = tree.n_labels();
  // Only three entries are set below before the root's sums; the rest must read as zero weight,
  // above all when there are 300 labels.
  std::fill(tree.value.begin(), tree.value.end(), 0.0);
  const std::int64_t left[3] = {1, -1, -1}, right[3] = {2, -1, -1}, depth[3] = {0, 1, 1};
  for (std::size_t k = 0; k < 3; ++k) {
    tree.children_left[k] = left[k];
    tree.children_right[k] = right[k];
    tree.depth[k] = depth[k];
    tree.feature[k] = k == 0 ? shape.feature : -2;
    tree.threshold[k] = k == 0 ? 1.5f : -2.0f;
    tree.split_cost[k] = k == 0 ? 0.25f : shape.leaf_cost;
    tree.label[k] = k == 2 ? shape.right_label : 0;
    tree.impurity[k] = k == 1 ? shape.left_impurity : 0.5;
  }
  tree.n_node_samples[1] = shape.left_samples;
  tree.n_node_samples[2] = 2;
  tree.n_node_samples[0] = shape.left_samples + 2;
  tree.value[nl + 0] = shape.left_weights[0];
  tree.value[nl + 1] = shape.left_weights[1];
  tree.value[2 * nl + static_cast<std::size_t>(shape.right_label)] = 2.0;
  tree.weighted_n_node_samples[1] = shape.left_weights[0] + shape.left_weights[1];
  tree.weighted_n_node_samples[2] = 2.0;
  // Set from the shape and not computed, so that a case can make the root's weight disagree with
  // its children.
  tree.weighted_n_node_samples[0] = shape.root_weight;
  // The root's label weights are the children's sums whatever `root_weight` says. By default the
  // left {1, 2} and right {0, 2} give {1, 4}. The layout is one run of `nl` values per node, in
  // node order.
  for (std::size_t c = 0; c < nl; ++c) tree.value[c] = tree.value[nl + c] + tree.value[2 * nl + c];
  return tree;
}

// Every column of every tree, bit for bit, through the saved form (the
// column state's bytes compare them all), for grown, weighted, pruned and
// regression forests and for trees that decline each narrower form; the
// store walks them as the plain walk does.
TEST(ForestState, EveryColumnOfEveryTreeSurvivesBitForBit) {
  Rng rng(77);
  const Data data = random_data(rng, 300, 4, 3);
  std::vector<double> targets, fractional;
  for (std::size_t r = 0; r < data.rows.n_rows(); ++r) {
    // Sevenths mostly have no exact double, so lost bits would show. The targets are zero or more,
    // as the Poisson criterion needs.
    targets.push_back(static_cast<double>(rng.below(1000)) / 7.0);
    fractional.push_back(0.1 + static_cast<double>(rng.below(5)) * 0.3);
  }
  WorkerPool pool(2);
  struct Case {
    const char* name;
    std::vector<TreeArrays> trees;
    // -1 skips the check of the form byte, for grown trees whose form follows from the data.
    int form = -1;  // the first tree's form byte, where the case is made for one
  };
  std::vector<Case> cases;
  cases.push_back({"bootstrap, unit weights", grow_forest(data.rows, data.labels, 3, {}, params_for(3, 1), pool)});
  ForestParams plain = params_for(2, 2);
  plain.bootstrap = false;
  cases.push_back({"fractional weights", grow_forest(data.rows, data.labels, 3, fractional, plain, pool)});
  ForestParams lone = params_for(2, 3);
  lone.tree.min_samples_leaf = 0;
  lone.tree.max_depth = 5;
  cases.push_back({"min_samples_leaf 0", grow_forest(data.rows, data.labels, 3, data.weights, lone, pool)});
  cases.push_back({"lone right children", {lone_right_tree(0), lone_right_tree(4)}});
  std::vector<TreeArrays> pruned_trees;
  for (const TreeArrays& tree : grow_forest(data.rows, data.labels, 3, {}, params_for(2, 4), pool)) {
    pruned_trees.push_back(pruned(tree, 0.01));
  }
  cases.push_back({"pruned", std::move(pruned_trees)});
  ForestParams squared = params_for(2, 5);
  squared.tree.criterion = Criterion::squared_error;
  cases.push_back({"regression, weighted", grow_regression_forest(data.rows, targets, fractional, squared, pool)});
  ForestParams poisson = params_for(2, 6);
  poisson.tree.criterion = Criterion::poisson;
  cases.push_back({"poisson", grow_regression_forest(data.rows, targets, {}, poisson, pool)});
  SmallTree shape;
  // 31 is all five flags, 1 + 2 + 4 + 8 + 16.
  cases.push_back({"every narrower form", {small_tree(shape)}, 31});
  SmallTree wide = shape;
  wide.n_features = 40000;
  // Beyond the 32767 of a signed 16-bit number; likewise label 299 does not fit a byte and 5 *
  // 2^32 samples do not fit 32 bits.
  wide.feature = 39999;
  wide.n_labels = 300;
  wide.right_label = 299;
  wide.left_samples = std::int64_t{5} << 32;
  wide.left_weights[0] = 0.5;
  // 0.5 + 2 on the left and 2 on the right: the weights are no longer whole, but the root is still
  // the children's sum.
  wide.root_weight = 4.5;
  cases.push_back({"wide features, labels and counts", {small_tree(wide)}, 4 | 8 | 16});
  SmallTree stored = shape;
  stored.root_weight = 5.25;  // not the children's sum: every node's weights stored
  // Negative zero compares equal to 0.0 but has another sign bit, so only a form that keeps the
  // bits gets it back; the impurity below tests the same.
  stored.leaf_cost = -0.0f;
  stored.left_impurity = -0.0;
  stored.left_weights[1] = 2.5;
  cases.push_back({"weights stored at every node", {small_tree(stored)}, 1});

  for (const Case& c : cases) {
    ForestInfo info;
    info.n_features = c.trees[0].n_features;
    info.n_labels = c.trees[0].n_labels();
    const SavedForest forest = forest_of_trees(info, c.trees);
    ASSERT_EQ(forest.store.n_trees(), c.trees.size()) << c.name;
    if (c.form >= 0) {
      EXPECT_EQ(forest.state[kForestStateHeaderSize + 68], c.form) << c.name;
    }
    for (std::size_t t = 0; t < c.trees.size(); ++t) {
      // Takes each tree back out of the saved forest and compares its column state with that of
      // the tree that went in.
      EXPECT_EQ(encode_tree_state(forest_tree(forest, t)), encode_tree_state(c.trees[t])) << c.name << " tree " << t;
    }
    // Loading the state and holding it again must give the same bytes, so saving a loaded forest
    // changes nothing.
    EXPECT_EQ(forest_of_state(forest.state).state, forest.state) << c.name;
    RowMatrix rows = RowMatrix::of_width(static_cast<std::size_t>(info.n_features));
    const Data queries = random_data(rng, 50, 4, 3);
    for (std::size_t r = 0; r < 50; ++r) {
      float* row = rows.append_row();
      std::fill(row, row + info.n_features, 0.0f);
      const std::span<const float> query = queries.rows.row(r);
      // The forests are 1 to 40000 features wide while the queries have 4, so at most 4 values are
      // copied and the other columns stay 0.
      std::copy(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(4, info.n_features)), row);
      // The widest tree splits on its last feature, 39999. Left at 0, it would send all rows below
      // the threshold of 1.5 and the right leaf would not be reached.
      row[info.n_features - 1] = queries.rows.row(r)[0];
    }
    const LargeVector<std::int64_t> leaves = forest_apply(forest.store, rows, pool);
    for (std::size_t t = 0; t < c.trees.size(); ++t) {
      const LargeVector<std::int64_t> plain = apply(c.trees[t], rows, true);
      for (std::size_t r = 0; r < 50; ++r) ASSERT_EQ(leaves[r * c.trees.size() + t], plain[r]) << c.name;
    }
  }
}

// The state of an earlier layout is refused by its version, and a state's
// form flags hold only where they may.
TEST(ForestState, OtherVersionsAndImpossibleFormsAreRefused) {
  const std::vector<TreeArrays> trees{small_tree(SmallTree{})};
  const std::vector<unsigned char> state = state_of(trees, 2, 2);
  EXPECT_EQ(state[64 + 68], 31) << "every narrower form of the small tree";
  std::vector<unsigned char> old = state;
  old[4] = 1;
  try {
    decode_forest_state(old);
    ADD_FAILURE() << "version 1 accepted";
  } catch (const InvalidStateError& error) {
    // The message is checked as well as the type, because a refusal for some other reason would
    // raise the same exception.
    EXPECT_NE(std::string(error.what()).find("version 1"), std::string::npos) << error.what();
  }
  // Of two bad trees, the first in tree order is named.
  const std::vector<TreeArrays> eight(8, small_tree(SmallTree{}));
  std::vector<unsigned char> two_bad = state_of(eight, 2, 2);
  // Eight equal trees take equally long sections, so one section is an eighth of what follows the
  // header.
  const std::size_t section = (two_bad.size() - kForestStateHeaderSize) / 8;
  // Comes to 96 + 6 + 4 + 4 + 16 = 126 bytes into a tree's section. It holds for the form of this
  // small tree; another form or node count would move the label.
  const std::size_t label_at = 96 + 3 * 2 + 4 + 4 + 2 * 8;  // the first leaf's, after codes, threshold, cost, impurities
  // Label 7 is out of range for two labels. Trees 3 and 6 are both spoilt, and the error must name
  // 3 even if the trees are checked in parallel or 6 is reached first.
  for (const std::size_t t : {6, 3}) two_bad[kForestStateHeaderSize + t * section + label_at] = 7;
  try {
    decode_forest_state(two_bad);
    ADD_FAILURE() << "labels beyond the labels accepted";
  } catch (const InvalidStateError& error) {
    EXPECT_NE(std::string(error.what()).find("tree 3: Invalid model state: node 1 is a leaf with label 7"),
              std::string::npos) << error.what();
  }
  // 32 is the first bit above the five in use; the second value is 27, all five without 4.
  for (const unsigned char form : {32, 2 | 16 | 1 | 8}) {  // an unknown bit; whole weights at every node
    std::vector<unsigned char> garbled = state;
    garbled[64 + 68] = form;
    EXPECT_THROW(decode_forest_state(garbled), InvalidStateError) << int{form};
  }
}

TEST(ForestState, RoundTripAndEveryTruncationRefused) {
  Rng rng(11);
  const Data data = random_data(rng, 60, 3, 3);
  WorkerPool pool(2);
  const std::vector<TreeArrays> trees = grow_forest(data.rows, data.labels, 3, data.weights, params_for(3, 9), pool);
  ForestInfo info;
  info.n_features = 3;
  info.n_labels = 3;
  info.seed = 9;
  info.max_samples = 0;
  const std::vector<unsigned char> state = encode_forest_state(info, trees);
  const DecodedForest decoded = decode_forest_state(state);
  EXPECT_EQ(encode_forest_state(decoded.info, decoded.trees), state);
  // Runs from the empty state up to one byte short of the whole.
  for (std::size_t n = 0; n < state.size(); ++n) {
    EXPECT_THROW(decode_forest_state(std::span<const unsigned char>(state.data(), n)), InvalidStateError) << n;
  }
  std::vector<unsigned char> longer = state;
  longer.push_back(0);
  // Trailing bytes are refused too: the length has to match exactly.
  EXPECT_THROW(decode_forest_state(longer), InvalidStateError);
  // A garbled byte is refused or read back as exactly what it says.
  for (std::size_t at = 0; at < state.size(); at += 7) {
    std::vector<unsigned char> garbled = state;
    // XOR with a nonzero value changes the byte whatever it held, so each round really tests a
    // garbled state.
    garbled[at] ^= 0x5A;
    try {
      const DecodedForest other = decode_forest_state(garbled);
      // If the decoder accepts the bytes, encoding must reproduce them, garbled byte included; a
      // field ignored or corrected on reading would differ here. Building the store from such
      // trees must also succeed or raise `InvalidStateError`, as any other exception fails the
      // test.
      EXPECT_EQ(encode_forest_state(other.info, other.trees), garbled) << at;
      (void)forest_store_of(other.trees);
    } catch (const InvalidStateError&) {
    }
  }
}

}  // namespace
}  // namespace kavro
