// libFuzzer target for the saved model state (tree/model_state.h). Every input
// is used twice:
//
//  1. as a state: decode_state ends in a model or an InvalidStateError, nothing
//     else; a model it gives has the shape prediction relies on (a leaf has a
//     target and no children, an inner node a right child), predicts every
//     query row to a label or a LearnerError, and encodes back to exactly the
//     input bytes: encode(decode(b)) == b;
//  2. as a training set: the tree that fit grows from it survives the round
//     trip field for field, bits of floats included: decode(encode(t)) == t,
//     and encoding the copy gives the same bytes again.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "common/errors.h"
#include "tree/model_state.h"
#include "model/node.h"
#include "tree_checks.h"

namespace {

using kavro::DecisionTree;
using kavro::Node;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "\nstate_fuzzer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

using kavro::testing::ByteReader;

// Field by field, floats by their bits, the depth limit included.
bool same_tree(const DecisionTree& a, const DecisionTree& b) {
  return a.max_depth() == b.max_depth() && !kavro::testing::tree_difference(a.nodes(), b.nodes());
}

void check_shape(const DecisionTree& model) {
  if (const std::optional<std::string> defect = kavro::testing::shape_defect(model.nodes())) {
    fail(("a decoded tree breaks the shape rules: " + *defect).c_str());
  }
}

// Feature values: a few plain ones (for ties and repeats), the awkward ones,
// or 4 raw bytes (any NaN payload).
float feature(ByteReader& in) {
  static const float kPool[] = {0.0f, -0.0f, 1.0f, 2.0f, 3.0f, -1.0f, 0.5f,
                                std::bit_cast<float>(0x7fc00000u), std::bit_cast<float>(0xffc00001u),
                                std::bit_cast<float>(0x7f800000u), std::bit_cast<float>(0xff800000u),
                                std::bit_cast<float>(0x00000001u)};
  const unsigned char b = in.byte();
  if (b < 240) return kPool[b % (sizeof kPool / sizeof kPool[0])];
  return std::bit_cast<float>(in.u32());
}

// A depth byte (no limit, 1 to 8, or a huge limit), a width byte (1 to 3
// features), then rows of `width` values each followed by a label byte, up to
// 32 rows. Query rows for the decoded model are read the same way.
DecisionTree grown_tree(std::span<const unsigned char> data) {
  ByteReader in(data);
  const unsigned char depth_byte = in.byte();
  const std::uint64_t max_depth = depth_byte < 128 ? 0 : depth_byte < 250 ? depth_byte % 8 + 1
                                                                           : ~std::uint64_t{0} - (depth_byte - 250);
  const std::size_t width = in.byte() % 3 + 1;
  std::vector<std::vector<float>> x;
  std::vector<std::int32_t> y;
  while (!in.done() && x.size() < 32) {
    std::vector<float> row;
    for (std::size_t i = 0; i < width; ++i) row.push_back(feature(in));
    x.push_back(std::move(row));
    const unsigned char label = in.byte();
    y.push_back(label < 250 ? label % 4 : static_cast<std::int32_t>(in.u32()));
  }
  DecisionTree model(max_depth);
  if (!x.empty()) model.fit(std::move(x), std::move(y));
  return model;
}

void predict_all(const DecisionTree& model, std::span<const unsigned char> data) {
  ByteReader in(data);
  for (int row = 0; row < 8 && !in.done(); ++row) {
    std::vector<float> values;
    const std::size_t n_values = in.byte() % 4;
    for (std::size_t i = 0; i < n_values; ++i) values.push_back(feature(in));
    try {
      model.predict({std::move(values)});
    } catch (const kavro::LearnerError&) {
    }
  }
}

}  // namespace

extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);

  // 1. The input as a state.
  try {
    const DecisionTree decoded = kavro::decode_state(input);
    check_shape(decoded);
    const std::vector<unsigned char> again = kavro::encode_state(decoded);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
      fail("encode(decode(b)) differs from b");
    }
    predict_all(decoded, input.subspan(size / 2));
  } catch (const kavro::InvalidStateError&) {
  } catch (const std::exception& error) {
    std::fprintf(stderr, "\nstate_fuzzer: decoding threw %s\n", error.what());
    fail("decode_state threw something other than InvalidStateError");
  }

  // 2. The input as a training set.
  std::optional<DecisionTree> grown;
  try {
    grown.emplace(grown_tree(input));
  } catch (const kavro::LearnerError&) {
    fail("fit refused rows of equal length");
  }
  const std::vector<unsigned char> state = kavro::encode_state(*grown);
  std::optional<DecisionTree> copy;
  try {
    copy.emplace(kavro::decode_state(state));
  } catch (const kavro::InvalidStateError& error) {
    std::fprintf(stderr, "\nstate_fuzzer: %s\n", error.what());
    fail("the state of a grown tree does not decode");
  }
  if (!same_tree(*grown, *copy)) fail("decode(encode(t)) differs from t");
  if (kavro::encode_state(*copy) != state) fail("encoding a decoded tree gives other bytes");
  return 0;
}
