// libFuzzer target for the saved state of a forest (model/forest_store.h).
// Every input is used twice:
//
//  1. as a state: decode_forest_state ends in a forest or an
//     InvalidStateError, nothing else; a forest it gives encodes back to
//     exactly the input bytes, each of its trees is one that the tree state
//     accepts (the forest's own one-pass checks are no weaker), its store is
//     built, and query rows walked
//     through the store reach the leaves the plain walk of each tree's columns
//     reaches (with follow), probabilities are the trees' leaf shares summed
//     in tree order, and each decision path runs root to leaf tree after tree;
//  2. as a training set: a small forest grown from it (a bootstrap, drawn
//     features) survives the round trip byte for byte and walks as above.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/errors.h"
#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "forest/forest_growth.h"
#include "model/forest_store.h"
#include "model/tree_state.h"
#include "model/tree_walk.h"
#include "tree_checks.h"

namespace {

using kavro::testing::ByteReader;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "\nforest_state_fuzzer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

float feature(ByteReader& in) {
  static const float kPool[] = {0.0f, -0.0f, 1.0f, 2.0f, 3.0f, -1.0f, 0.5f,
                                std::bit_cast<float>(0x7fc00000u), std::bit_cast<float>(0x7f800000u),
                                std::bit_cast<float>(0xff800000u), std::bit_cast<float>(0x00000001u)};
  const unsigned char b = in.byte();
  if (b < 240) return kPool[b % (sizeof kPool / sizeof kPool[0])];
  return std::bit_cast<float>(in.u32());
}

kavro::WorkerPool& pool() {
  static kavro::WorkerPool one(1);
  return one;
}

// The store's walks against the plain walk of each tree's columns.
void check_walks(const kavro::ForestInfo& info, const std::vector<kavro::TreeArrays>& trees,
                 std::span<const unsigned char> data) {
  const kavro::ForestStore store = kavro::forest_store_of(trees);
  ByteReader in(data);
  const std::size_t n_features = static_cast<std::size_t>(std::min<std::uint64_t>(info.n_features, 64));
  if (n_features != info.n_features) return;
  kavro::RowMatrix rows = kavro::RowMatrix::of_width(n_features);
  for (int r = 0; r < 6; ++r) {
    float* row = rows.append_row();
    for (std::size_t f = 0; f < n_features; ++f) row[f] = feature(in);
  }
  const kavro::LargeVector<std::int64_t> leaves = kavro::forest_apply(store, rows, pool());
  const kavro::LargeVector<double> proba = kavro::forest_predict(store, rows, pool());
  const kavro::DecisionPath path = kavro::forest_decision_path(store, leaves, pool());
  // Two rows alone take the walk of one row at a time.
  kavro::RowMatrix two = kavro::RowMatrix::of_width(n_features);
  for (std::size_t r = 0; r < 2; ++r) std::copy(rows.row(r).begin(), rows.row(r).end(), two.append_row());
  const kavro::LargeVector<std::int64_t> two_leaves = kavro::forest_apply(store, two, pool());
  if (!std::equal(two_leaves.begin(), two_leaves.end(), leaves.begin())) fail("a few rows' leaves differ from many rows'");
  const std::size_t n_trees = trees.size(), n_values = static_cast<std::size_t>(info.n_labels);
  const bool means = store.kind == kavro::LeafValues::means;
  std::vector<double> sums(rows.n_rows() * n_values, 0.0);
  std::vector<std::int64_t> indices;
  std::vector<std::vector<std::int64_t>> per_row(rows.n_rows());
  std::int64_t offset = 0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    const kavro::LargeVector<std::int64_t> plain = kavro::apply(trees[t], rows, true);
    const kavro::DecisionPath one = kavro::decision_path(trees[t], plain);
    for (std::size_t r = 0; r < rows.n_rows(); ++r) {
      if (leaves[r * n_trees + t] != plain[r]) fail("a leaf differs from the plain walk's");
      const std::size_t leaf = static_cast<std::size_t>(plain[r]);
      // A class forest's leaves hold weights per class, which become shares;
      // a regression forest's hold their means.
      const double weight = trees[t].weighted_n_node_samples[leaf];
      for (std::size_t c = 0; c < n_values; ++c) {
        const double value = trees[t].value[leaf * n_values + c];
        sums[r * n_values + c] += means ? value : weight > 0.0 ? value / weight : 0.0;
      }
      for (std::int64_t k = one.indptr[r]; k < one.indptr[r + 1]; ++k) {
        per_row[r].push_back(offset + one.indices[static_cast<std::size_t>(k)]);
      }
    }
    offset += static_cast<std::int64_t>(trees[t].node_count());
  }
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const double mean = sums[i] / static_cast<double>(n_trees);
    if (std::bit_cast<std::uint64_t>(mean) != std::bit_cast<std::uint64_t>(proba[i])) fail("a prediction differs");
  }
  for (std::size_t r = 0; r < rows.n_rows(); ++r) {
    const std::vector<std::int64_t> got(path.indices.begin() + path.indptr[r], path.indices.begin() + path.indptr[r + 1]);
    if (got != per_row[r]) fail("a decision path differs");
  }
}

void as_state(std::span<const unsigned char> data) {
  kavro::DecodedForest forest;
  try {
    forest = kavro::decode_forest_state(data);
  } catch (const kavro::InvalidStateError&) {
    return;
  }
  if (kavro::encode_forest_state(forest.info, forest.trees) !=
      std::vector<unsigned char>(data.begin(), data.end())) {
    fail("a decoded forest does not encode back to its state");
  }
  // The forest's one pass holds each tree to every rule a tree state is held to.
  for (const kavro::TreeArrays& tree : forest.trees) {
    const std::vector<unsigned char> tree_state = kavro::encode_tree_state(tree);
    try {
      if (kavro::encode_tree_state(kavro::decode_tree_state(tree_state)) != tree_state) {
        fail("a decoded forest's tree does not survive the tree state");
      }
    } catch (const kavro::InvalidStateError& error) {
      std::fprintf(stderr, "\n%s\n", error.what());
      fail("a decoded forest's tree is refused as a tree state");
    }
  }
  check_walks(forest.info, forest.trees, data);
}

void as_training_set(std::span<const unsigned char> data) {
  ByteReader in(data);
  const std::size_t n_features = 1 + in.byte() % 4;
  const std::size_t n_rows = 1 + in.byte() % 48;
  const std::size_t n_labels = 1 + in.byte() % 3;
  kavro::ForestParams params;
  params.n_trees = 1 + in.byte() % 4;
  params.bootstrap = in.byte() % 4 != 0;
  params.max_samples = in.byte() % 3 == 0 ? 1 + in.byte() % 64 : 0;
  params.seed = in.u64();
  params.tree.max_features = in.byte() % 4;
  params.tree.max_depth = in.byte() % 5;
  params.tree.min_samples_leaf = in.byte() % 3;
  params.balanced_subsample = in.byte() % 2 != 0;
  const bool weighted = in.byte() % 2 != 0;
  kavro::RowMatrix rows = kavro::RowMatrix::of_width(n_features);
  std::vector<std::int32_t> labels;
  std::vector<double> weights;
  for (std::size_t r = 0; r < n_rows; ++r) {
    float* row = rows.append_row();
    for (std::size_t f = 0; f < n_features; ++f) row[f] = feature(in);
    labels.push_back(static_cast<std::int32_t>(in.byte() % n_labels));
    weights.push_back(static_cast<double>(in.byte() % 4) * 0.5);
  }
  std::vector<kavro::TreeArrays> trees;
  try {
    trees = kavro::grow_forest(rows, labels, n_labels, weighted ? std::span<const double>(weights) : std::span<const double>(),
                               params, pool());
  } catch (const kavro::InvalidTrainingDataError&) {
    return;  // a sample of no weight
  }
  kavro::ForestInfo info;
  info.n_features = n_features;
  info.n_labels = n_labels;
  info.seed = params.seed;
  info.max_samples = params.max_samples;
  info.bootstrap = params.bootstrap;
  const std::vector<unsigned char> state = kavro::encode_forest_state(info, trees);
  kavro::DecodedForest decoded;
  try {
    decoded = kavro::decode_forest_state(state);
  } catch (const kavro::InvalidStateError& error) {
    std::fprintf(stderr, "\n%s\n", error.what());
    fail("the state of a grown forest is refused");
  }
  if (kavro::encode_forest_state(decoded.info, decoded.trees) != state) fail("a grown forest's round trip differs");
  check_walks(info, trees, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  try {
    as_state(bytes);
    as_training_set(bytes);
  } catch (const kavro::InvalidStateError&) {
    fail("a decoded forest's store or walk raised InvalidStateError");
  } catch (const kavro::LearnerError& error) {
    std::fprintf(stderr, "\n%s\n", error.what());
    fail("an unexpected LearnerError");
  }
  return 0;
}
