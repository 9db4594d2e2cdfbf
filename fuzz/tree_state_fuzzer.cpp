// libFuzzer target for the saved state of a tree in column form
// (model/tree_state.h). Every input is used twice:
//
//  1. as a state: decode_tree_state ends in a tree or an InvalidStateError,
//     nothing else; a tree it gives encodes back to exactly the input bytes,
//     and walking query rows through it (apply, both ways at a missing left
//     child, and decision_path) ends in leaves or a LearnerError, each path
//     running from the root to its row's leaf;
//  2. as a training set: the column form of the tree growth makes from it
//     (with its counts, under the class's rules and the package's, and of the
//     class model's tree, and regression trees of targets made from the
//     rows, with and without weights) is accepted by the decoder and
//     survives the round trip byte for byte: encode(decode(encode(t))) ==
//     encode(t).
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "common/errors.h"
#include "learner/grown_tree.h"
#include "learner/training_set.h"
#include "model/tree_arrays.h"
#include "model/tree_state.h"
#include "model/tree_walk.h"
#include "tree/decision_tree.h"
#include "tree_checks.h"

namespace {

using kavro::testing::ByteReader;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "\ntree_state_fuzzer: %s\n", what);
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

void walk_queries(const kavro::TreeArrays& tree, std::span<const unsigned char> data) {
  ByteReader in(data);
  std::vector<std::vector<float>> rows;
  for (int row = 0; row < 8 && !in.done(); ++row) {
    std::vector<float> values;
    const std::size_t n_values = in.byte() % 4;
    for (std::size_t i = 0; i < n_values; ++i) values.push_back(feature(in));
    rows.push_back(std::move(values));
  }
  const std::optional<kavro::PackedTree> index = kavro::PackedTree::of(tree);
  for (const bool follow : {true, false}) {
    for (const kavro::PackedTree* links : {static_cast<const kavro::PackedTree*>(nullptr),
                                          index ? &*index : nullptr}) {
      try {
        const kavro::LargeVector<std::int64_t> leaves =
            kavro::apply(tree, std::span<const std::vector<float>>(rows), follow, links);
        const kavro::DecisionPath path = kavro::decision_path(tree, leaves);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          const std::int64_t begin = path.indptr[r];
          const std::int64_t end = path.indptr[r + 1];
          if (!tree.is_leaf(static_cast<std::size_t>(leaves[r]))) fail("apply ended a row at an inner node");
          if (end <= begin || path.indices[static_cast<std::size_t>(begin)] != 0 ||
              path.indices[static_cast<std::size_t>(end - 1)] != leaves[r]) {
            fail("a decision path does not run from the root to the row's leaf");
          }
        }
      } catch (const kavro::LearnerError&) {
      }
    }
  }
}

void round_trip(const kavro::TreeArrays& tree) {
  const std::vector<unsigned char> state = kavro::encode_tree_state(tree);
  try {
    if (kavro::encode_tree_state(kavro::decode_tree_state(state)) != state) {
      fail("encode(decode(encode(t))) differs from encode(t)");
    }
  } catch (const kavro::InvalidStateError& error) {
    std::fprintf(stderr, "\ntree_state_fuzzer: %s\n", error.what());
    fail("the state of a grown tree does not decode");
  }
}

void grown_trees(std::span<const unsigned char> data) {
  ByteReader in(data);
  const unsigned char depth_byte = in.byte();
  const std::uint64_t max_depth = depth_byte < 128 ? 0 : depth_byte % 8 + 1;
  const std::size_t width = in.byte() % 3 + 1;
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  while (!in.done() && x.size() < 32) {
    std::vector<float> row;
    for (std::size_t i = 0; i < width; ++i) row.push_back(feature(in));
    x.push_back(std::move(row));
    y.push_back(in.byte() % 4);
  }
  if (x.empty()) return;
  kavro::GrowthParams package;
  package.max_depth = max_depth;
  for (const kavro::GrowthParams& params : {kavro::GrowthParams::of_class(max_depth), package}) {
    round_trip(kavro::tree_arrays_of(kavro::grow_with_statistics(kavro::TrainingSet(x, y), params)));
  }
  kavro::DecisionTree model(max_depth);
  model.fit(x, y);
  round_trip(kavro::tree_arrays_of(model.nodes(), max_depth));

  // Regression trees of targets made from each row's label and first value
  // (finite, up to the largest float), without and with weights (half the
  // label: some 0).
  for (const kavro::Criterion criterion : {kavro::Criterion::squared_error, kavro::Criterion::friedman_mse}) {
    for (const bool weighted : {false, true}) {
      kavro::GrowthParams regression = package;
      regression.criterion = criterion;
      regression.min_samples_leaf = depth_byte % 3;
      kavro::TrainingSet data(x, std::vector<std::int32_t>(x.size(), 0));
      kavro::LargeVector<double> targets(x.size());
      kavro::LargeVector<double> weights(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double first = static_cast<double>(x[i][0]);
        targets[i] = 0.75 * static_cast<double>(y[i]) + (std::isfinite(first) ? first : 0.0);
        weights[i] = 0.5 * static_cast<double>(y[i]);
      }
      data.set_targets(std::move(targets));
      if (weighted) data.set_weights(std::move(weights));
      round_trip(kavro::tree_arrays_of(kavro::grow_with_statistics(std::move(data), regression)));
    }
  }
}

}  // namespace

extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
  try {
    const kavro::TreeArrays tree = kavro::decode_tree_state(input);
    const std::vector<unsigned char> again = kavro::encode_tree_state(tree);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
      fail("encode(decode(b)) differs from b");
    }
    walk_queries(tree, input.subspan(size / 2));
  } catch (const kavro::InvalidStateError&) {
  } catch (const std::exception& error) {
    std::fprintf(stderr, "\ntree_state_fuzzer: decoding threw %s\n", error.what());
    fail("decode_tree_state threw something other than InvalidStateError");
  }
  try {
    grown_trees(input);
  } catch (const kavro::LearnerError&) {
    fail("growth refused rows of equal length");
  }
  return 0;
}
