// libFuzzer target for the learner. Arbitrary bytes decode into a depth limit,
// training rows and labels, and query rows (see decode() for the layout); each
// input is then held to what the learner promises for any input whatsoever:
//
//  1. fit and predict end in a result or a LearnerError, nothing else; a grown
//     tree has the documented shape, and the rows it was grown from all reach a
//     leaf;
//  2. a fit that fails leaves the model exactly as its previous fit made it;
//  3. the fast search and the exhaustive definition agree, bit for bit, on the
//     root set (best_split) and on whole trees (growth with each of them), and
//     so does growth over presorted features; where one fails, the other fails
//     with the same error.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "common/errors.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "model/node.h"
#include "model/packed_walk.h"
#include "learner/training_set.h"
#include "learner/split_search.h"

#include "exhaustive_split.h"
#include "tree_links.h"

namespace {

using kavro::DecisionTree;
using kavro::Node;
using kavro::RowSet;
using kavro::SplitCandidate;

using Rows = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The decoded case of the input being run, printed with any failure so that a
// report can be read without decoding the crash file by hand.
std::string current_case;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "\nlearner_fuzzer: %s\n%s", what.c_str(), current_case.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Decoding

// Reads the input front to back. Past the end every read gives zero, so every
// byte string, the empty one included, decodes to some case.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{byte()} << (8 * i);
    return value;
  }
  std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Few distinct values, so that ties between candidates are common, and every
// kind of float the ordering of the search must get right: both zeros, both
// infinities, NaNs of either sign and other payloads (a signalling one too),
// subnormals, the extremes, and neighbours that differ in the last bit.
const float kValuePool[32] = {
    0.0f,           1.0f,          2.0f,          3.0f,
    -1.0f,          0.5f,          -0.5f,         7.0f,
    -0.0f,          from_bits(0x7fc00000u),  // NaN
    from_bits(0xffc00000u),                  // -NaN
    from_bits(0x7f800001u),                  // signalling NaN
    from_bits(0x7fc12345u),                  // NaN with a payload
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    from_bits(0x00000001u),  // smallest subnormal
    from_bits(0x80000001u),  // its negative
    from_bits(0x007fffffu),  // largest subnormal
    std::numeric_limits<float>::min(),
    -std::numeric_limits<float>::min(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    from_bits(0x3f800001u),  // just above 1
    from_bits(0x3f7fffffu),  // just below 1
    16777216.0f,    -2.0f,         100.0f,        1e-30f,
    0.1f,           -3.25f,        4.0f,          5.0f,
};

// Labels across the int32 range: a few small ones (repeats make ties and modes)
// and both extremes with their neighbours.
const std::int32_t kLabelPool[16] = {
    0, 1, 2, 3, -1, -2, 4, 7,
    std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(),
    std::numeric_limits<std::int32_t>::min() + 1,
    std::numeric_limits<std::int32_t>::max() - 1,
    1000, -1000, 65536, 5,
};

constexpr std::size_t kMaxRows = 64;
constexpr std::size_t kMaxQueries = 16;

struct FuzzCase {
  std::uint64_t max_depth = 0;
  Rows x;
  Labels y;
  Rows queries;
  // Above 1: x and y are this many copies of their first x.size() / copies
  // pairs (the period), enough rows for the search to sort by radix and, with
  // several features, to spread them over the pool.
  std::size_t copies = 1;
};

float decode_value(ByteReader& in) {
  const std::uint8_t b = in.byte();
  if (b >= 0xf0) return from_bits(in.u32());  // any bit pattern
  return kValuePool[b % 32];
}

std::int32_t decode_label(ByteReader& in) {
  const std::uint8_t b = in.byte();
  if (b >= 0xf0) return static_cast<std::int32_t>(in.u32());
  return kLabelPool[b % 16];
}

// A row of `n_features` values, or, where rows are ragged, of the length its
// shape byte gives (0 to 15, or `n_features` when bit 4 is set; its other
// bits are not read).
std::vector<float> decode_row(ByteReader& in, std::size_t n_features, bool ragged) {
  std::size_t length = n_features;
  if (ragged) {
    const std::uint8_t shape = in.byte();
    if ((shape & 0x10) == 0) length = shape & 0x0f;
  }
  std::vector<float> row(length);
  for (float& value : row) value = decode_value(in);
  return row;
}

std::uint64_t decode_depth(ByteReader& in) {
  const std::uint8_t b = in.byte();
  switch (b % 8) {
    case 0: return 0;  // no limit
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4 + (b >> 3) % 29;
    case 5: return std::numeric_limits<std::uint64_t>::max();
    case 6: return (b & 0x08) != 0 ? std::uint64_t{1} << 63
                                   : std::numeric_limits<std::uint64_t>::max() - 1;
    default: return in.u64();
  }
}

// Layout: depth byte (and 8 more for a raw depth); flags byte (bits 0-1: x and y
// of equal length, or 1-4 extra labels, or 1-4 extra rows; bit 2: ragged rows,
// each led by a shape byte; bit 3: tiled to 1024 or more pairs; bits 4-7:
// features per row, mod 9); row count byte (mod 65); per row its values then its
// label; the extra labels or rows; the tiling byte (bit 0: 2048 pairs rather
// than 1024); query count byte (mod 17) and query rows, each led by a shape
// byte. A value byte below 0xf0 picks from kValuePool, and from 0xf0 up is
// followed by 4 bytes of a raw float; labels likewise.
FuzzCase decode(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  FuzzCase c;
  c.max_depth = decode_depth(in);
  const std::uint8_t flags = in.byte();
  const unsigned pairing = flags & 0x03;
  const bool ragged = (flags & 0x04) != 0;
  const bool large = (flags & 0x08) != 0;
  const std::size_t n_features = (flags >> 4) % 9;

  const std::size_t n_rows = in.byte() % (kMaxRows + 1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    c.x.push_back(decode_row(in, n_features, ragged));
    c.y.push_back(decode_label(in));
  }
  if (pairing == 2) {
    const std::size_t extra = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < extra; ++i) c.y.push_back(decode_label(in));
  } else if (pairing == 3) {
    const std::size_t extra = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < extra; ++i) {
      c.x.push_back(decode_row(in, n_features, ragged));
    }
  }

  const std::uint8_t tiling = in.byte();
  const std::size_t n_pairs = std::min(c.x.size(), c.y.size());
  if (large && n_pairs != 0) {
    // Whole pairs are tiled; rows or labels beyond them would break the period.
    c.x.resize(n_pairs);
    c.y.resize(n_pairs);
    const std::size_t target = (tiling & 1) != 0 ? 2048 : 1024;
    c.copies = (target + n_pairs - 1) / n_pairs;
    for (std::size_t k = 1; k < c.copies; ++k) {
      for (std::size_t i = 0; i < n_pairs; ++i) {
        c.x.push_back(c.x[i]);
        c.y.push_back(c.y[i]);
      }
    }
  }

  const std::size_t n_queries = in.byte() % (kMaxQueries + 1);
  for (std::size_t i = 0; i < n_queries; ++i) {
    c.queries.push_back(decode_row(in, n_features, /*ragged=*/true));
  }
  return c;
}

std::string describe(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  std::string result = text;
  if (value != value || (value == 0.0f && std::signbit(value))) {
    std::snprintf(text, sizeof text, "(0x%08x)", bits(value));
    result += text;
  }
  return result;
}

std::string describe(const std::vector<float>& row) {
  std::string text = "[";
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + describe(row[i]);
  return text + "]";
}

std::string describe(const FuzzCase& c) {
  std::string text = "max_depth " + std::to_string(c.max_depth) + "\n";
  std::size_t shown = std::max(c.x.size(), c.y.size());
  if (c.copies > 1) {
    shown = c.x.size() / c.copies;
    text += std::to_string(c.copies) + " copies of these pairs:\n";
  }
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  x" + std::to_string(i) + " " + (i < c.x.size() ? describe(c.x[i]) : "-") + "  y " +
            (i < c.y.size() ? std::to_string(c.y[i]) : "-") +
            "\n";
  }
  for (const auto& q : c.queries) text += "  query " + describe(q) + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// Outcomes and trees

// What a call came to: a result, or a learner error of some type and message.
struct Outcome {
  bool ok = true;
  std::string error;  // "<type>: <message>" when !ok
};

template <typename Call>
Outcome outcome_of(const char* what, Call&& call) {
  try {
    call();
    return {};
  } catch (const kavro::LearnerError& e) {
    return {false, std::string(typeid(e).name()) + ": " + e.what()};
  } catch (const std::exception& e) {
    fail(std::string(what) + " threw " + typeid(e).name() + ", not a LearnerError: " + e.what());
  } catch (...) {
    fail(std::string(what) + " threw something that is not a std::exception");
  }
}

std::string describe(const Outcome& o) { return o.ok ? "a result" : "error " + o.error; }

void expect_same_outcome(const Outcome& a, const Outcome& b, const char* what) {
  if (a.ok != b.ok || a.error != b.error) {
    fail(std::string(what) + ": " + describe(a) + " against " + describe(b));
  }
}

// Every field, floats by their bits, and the shape: both trees are held in
// pre-order, so node i of one is node i of the other, child indices included.
void expect_same_tree(std::span<const Node> a, std::span<const Node> b, const char* what) {
  if (a.size() != b.size()) {
    fail(std::string(what) + ": trees of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + " nodes");
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto mismatch = [&](const std::string& field) {
      fail(std::string(what) + ": trees differ at node " + std::to_string(i) + " in " + field);
    };
    if (bits(a[i].gini) != bits(b[i].gini)) mismatch("gini");
    if (a[i].depth != b[i].depth) mismatch("depth");
    if (bits(a[i].split_value) != bits(b[i].split_value)) mismatch("split_value");
    if (a[i].split_index != b[i].split_index) mismatch("split_index");
    if (a[i].target != b[i].target) mismatch("target");
    if (a[i].left_child_node != b[i].left_child_node) mismatch("left child");
    if (a[i].right_child_node != b[i].right_child_node) mismatch("right child");
  }
}

// The documented shapes: the nodes in pre-order; a leaf has a target and no
// children; an inner node has no target and always a right child; children lie
// deeper than their parent, a pair of them exactly one level deeper; nothing
// lies below a depth limit; every target is a label of the training pairs.
void check_shape(std::span<const Node> nodes, std::uint64_t max_depth,
                 const std::set<std::int32_t>& labels) {
  if (const std::optional<std::string> defect = kavro::preorder_link_defect(nodes)) {
    fail("a grown tree is not in pre-order: " + *defect);
  }
  if (nodes[0].depth != 1) fail("the root of a grown tree is at depth " + std::to_string(nodes[0].depth));
  for (const Node& node : nodes) {
    if (max_depth != 0 && node.depth > max_depth) fail("a node lies below the depth limit");
    if (node.target) {
      if (node.has_left_child() || node.has_right_child()) fail("a leaf has children");
      if (labels.count(*node.target) == 0) fail("a leaf's target is no training label");
      continue;
    }
    if (!node.has_right_child()) fail("an inner node has no right child");
    if (max_depth != 0 && node.depth >= max_depth) fail("an inner node at the depth limit");
    const Node& right = nodes[node.right_child_node];
    if (node.has_left_child()) {
      if (nodes[node.left_child_node].depth != node.depth + 1 || right.depth != node.depth + 1) {
        fail("the children of an inner node are not one level below it");
      }
    } else if (right.depth <= node.depth) {
      fail("a right child is not below its parent");
    }
  }
}

bool is_default_tree(std::span<const Node> nodes) {
  const Node& root = nodes[0];
  return nodes.size() == 1 && root.depth == 0 && !root.target && !root.has_left_child() &&
         !root.has_right_child();
}

// Predictions of `queries` with their outcome.
struct Predictions {
  Outcome outcome;
  Labels labels;
};

Predictions predict(const DecisionTree& model, const Rows& queries) {
  Predictions p;
  p.outcome = outcome_of("predict", [&] { p.labels = model.predict(queries); });
  return p;
}

void expect_same_predictions(const Predictions& a, const Predictions& b, const char* what) {
  expect_same_outcome(a.outcome, b.outcome, what);
  if (a.labels != b.labels) fail(std::string(what) + ": different labels");
}

// The packed walk of large batches against walk(), row by row: the same label
// for every row it labels, and a stop only at a row that walk() fails on.
void expect_packed_walk_agrees(std::span<const Node> nodes, const Rows& rows) {
  const std::optional<kavro::PackedTree> packed = kavro::PackedTree::of(nodes);
  if (!packed) fail("no packed copy of a tree that growth made");
  Labels labels(rows.size());
  const auto row_of = [&](std::size_t row) { return std::span<const float>(rows[row]); };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::size_t stopped = packed->label(row, rows.size(), row_of, labels.data());
    for (; row < stopped; ++row) {
      if (labels[row] != kavro::walk(nodes, rows[row], row)) {
        fail("the packed walk labels a row otherwise than walk()");
      }
    }
    if (row == rows.size()) break;
    bool labelled = false;
    try {
      kavro::walk(nodes, rows[row], row);
      labelled = true;
    } catch (const kavro::LearnerError&) {
    }
    if (labelled) fail("the packed walk stops at a row that walk() labels");
  }
}

// A small set that grows a tree of a few levels, for the model that a failed fit
// must leave as it was.
const Rows kFixedX = {{0.0f, 5.0f}, {1.0f, 4.0f}, {2.0f, 3.0f},
                      {3.0f, 2.0f}, {4.0f, 1.0f}, {5.0f, 0.0f}};
const Labels kFixedY = {1, 1, 2, 2, 3, 3};

// ---------------------------------------------------------------------------
// The checks

// A tree grown from `copies` copies of a set against the tree of one copy.
// Every candidate's class counts scale by the number of copies, and the
// quotients of the cost (count / size, size / total) are then the same
// fractions, rounded the same way: every cost is bit for bit that of the
// copy's candidate, and ties go to the first copy. So each node of the copy's
// tree has its counterpart, with the same split fields and depth, and a pair of
// children or the one right child where it has them. Targets may differ (a
// label that occurs once in a small set occurs several times in the copies),
// and where the copy's node is a leaf only for having fewer than 3 samples, the
// tiled node may go on.
void expect_tiled_tree(std::span<const Node> tiled, std::span<const Node> copy,
                       std::uint64_t max_depth, const char* what) {
  struct Pair {
    std::size_t tiled;
    std::size_t copy;
    std::string path;
  };
  std::vector<Pair> pending{{0, 0, "root"}};
  while (!pending.empty()) {
    const Pair p = std::move(pending.back());
    pending.pop_back();
    const Node& t = tiled[p.tiled];
    const Node& c = copy[p.copy];
    const auto mismatch = [&](const std::string& field) {
      fail(std::string(what) + ": trees differ at " + p.path + " in " + field);
    };
    if (bits(t.gini) != bits(c.gini)) mismatch("gini");
    if (t.depth != c.depth) mismatch("depth");
    if (bits(t.split_value) != bits(c.split_value)) mismatch("split_value");
    if (t.split_index != c.split_index) mismatch("split_index");
    if (c.target) {
      if (c.depth == max_depth && !t.target) mismatch("being a leaf at the depth limit");
      continue;
    }
    if (t.target) mismatch("being an inner node");
    if (t.has_left_child() != c.has_left_child()) mismatch("presence of a left child");
    if (t.has_right_child() != c.has_right_child()) mismatch("presence of a right child");
    if (c.has_left_child()) pending.push_back({t.left_child_node, c.left_child_node, p.path + "/L"});
    if (c.has_right_child()) pending.push_back({t.right_child_node, c.right_child_node, p.path + "/R"});
  }
}

// best_split of `searched` against the definition on `oracle`: the same set, or
// one copy of the tiled `searched` (see expect_tiled_tree).
void compare_searches(RowSet searched, RowSet oracle, const char* what) {
  SplitCandidate fast;
  SplitCandidate exhaustive;
  const Outcome fast_outcome = outcome_of("best_split", [&] { fast = kavro::best_split(searched); });
  const Outcome exhaustive_outcome =
      outcome_of("exhaustive_best_split", [&] { exhaustive = kavro::exhaustive_best_split(oracle); });
  expect_same_outcome(fast_outcome, exhaustive_outcome, what);
  if (!fast_outcome.ok) return;
  if (fast.split_index != exhaustive.split_index || bits(fast.split_value) != bits(exhaustive.split_value) ||
      bits(fast.gini) != bits(exhaustive.gini)) {
    fail(std::string(what) + ": best_split found (feature " + std::to_string(fast.split_index) +
         ", value " + describe(fast.split_value) + ", gini bits " + std::to_string(bits(fast.gini)) +
         "), the definition (feature " + std::to_string(exhaustive.split_index) + ", value " +
         describe(exhaustive.split_value) + ", gini bits " + std::to_string(bits(exhaustive.gini)) + ")");
  }
}

// Rows 0 to n - 1, in order (`reversed`: in reverse).
std::vector<std::size_t> first_rows(std::size_t n, bool reversed = false) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = reversed ? n - 1 - i : i;
  return rows;
}

void run(const FuzzCase& c) {
  const std::size_t n_pairs = std::min(c.x.size(), c.y.size());
  const std::set<std::int32_t> labels(c.y.begin(), c.y.begin() + static_cast<std::ptrdiff_t>(n_pairs));

  // 1. Fit and predict: a result or a learner error.
  DecisionTree model(c.max_depth);
  const Outcome fit = outcome_of("fit", [&] { model.fit(c.x, c.y); });
  if (fit.ok) {
    check_shape(model.nodes(), c.max_depth, labels);
    // Every training row reaches a leaf: it lay in the set of each node on its
    // way, so it has the tested feature and its side was not empty.
    const Rows training(c.x.begin(), c.x.begin() + static_cast<std::ptrdiff_t>(n_pairs));
    const Predictions own = predict(model, training);
    if (!own.outcome.ok) fail("a training row cannot be labelled: " + own.outcome.error);
  } else if (!is_default_tree(model.nodes())) {
    fail("a failed first fit left a tree in the model");
  }
  const Predictions predicted = predict(model, c.queries);
  expect_packed_walk_agrees(model.nodes(), c.queries);
  if (predicted.outcome.ok) {
    if (predicted.labels.size() != c.queries.size()) fail("predict returned a wrong number of labels");
    if (!fit.ok && !c.queries.empty()) fail("an untrained model labelled rows");
    for (const std::int32_t label : predicted.labels) {
      if (labels.count(label) == 0) fail("predict returned a label that is no training label");
    }
  }

  // 2. The same fit over a trained model: the same outcome, and on failure the
  //    model keeps the tree of its previous fit, predictions included.
  DecisionTree reference(c.max_depth);
  DecisionTree refitted(c.max_depth);
  const Outcome reference_fit = outcome_of("fit of the fixed set", [&] { reference.fit(kFixedX, kFixedY); });
  const Outcome first_fit = outcome_of("fit of the fixed set", [&] { refitted.fit(kFixedX, kFixedY); });
  if (!reference_fit.ok || !first_fit.ok) fail("the fixed set failed to fit: " + reference_fit.error);
  const Outcome second_fit = outcome_of("refit", [&] { refitted.fit(c.x, c.y); });
  expect_same_outcome(fit, second_fit, "a fit on a fresh model against the same fit on a trained one");
  if (second_fit.ok) {
    expect_same_tree(model.nodes(), refitted.nodes(), "fresh fit against refit");
  } else {
    expect_same_tree(reference.nodes(), refitted.nodes(), "the model after a failed refit");
    expect_same_predictions(predict(reference, c.queries), predict(refitted, c.queries),
                            "predictions after a failed refit");
  }
  if (n_pairs == 0) {
    if (fit.ok) fail("a tree was grown from no training pairs");
    return;
  }

  // 3. Growth by sets with the fast search against the model's growth (which
  //    presorts rows of one length), and against growth with the exhaustive
  //    definition over the same set or, when tiled, over one copy of it.
  const kavro::TrainingSet data(c.x, c.y);
  const std::size_t period = n_pairs / c.copies;
  const std::vector<std::size_t> all_rows = first_rows(n_pairs);
  const std::vector<std::size_t> copy_rows = first_rows(period);
  const RowSet set{&data, all_rows};
  const RowSet copy{&data, copy_rows};

  std::vector<Node> fast;
  const Outcome fast_outcome = outcome_of("set growth (best_split)", [&] {
    kavro::SetGrowth strategy(set);
    kavro::grow_tree(fast, 1, c.max_depth, strategy);
  });
  expect_same_outcome(fit, fast_outcome, "fit against set growth with best_split");
  if (fit.ok) expect_same_tree(model.nodes(), fast, "fit against set growth with best_split");

  std::vector<Node> exhaustive;
  const Outcome exhaustive_outcome = outcome_of("set growth (exhaustive)", [&] {
    kavro::ExhaustiveSetGrowth strategy(copy);
    kavro::grow_tree(exhaustive, 1, c.max_depth, strategy);
  });
  expect_same_outcome(fast_outcome, exhaustive_outcome,
                      "set growth with best_split against exhaustive_best_split");
  if (exhaustive_outcome.ok) {
    if (c.copies == 1) {
      expect_same_tree(fast, exhaustive, "set growth with best_split against exhaustive_best_split");
    } else {
      expect_tiled_tree(fast, exhaustive, c.max_depth,
                        "tiled set growth with best_split against exhaustive_best_split");
    }
  }

  // 4. The root search directly, also on sets the model never makes: in reverse
  //    (other ties win).
  compare_searches(set, copy, "best_split against exhaustive_best_split");
  const std::vector<std::size_t> all_reversed = first_rows(n_pairs, true);
  const std::vector<std::size_t> copy_reversed = first_rows(period, true);
  compare_searches(RowSet{&data, all_reversed}, RowSet{&data, copy_reversed},
                   "best_split against exhaustive_best_split, reversed set");
}

}  // namespace

// Every execution allocates and frees many small vectors. With AddressSanitizer's
// defaults (a 256 MB quarantine of freed blocks, 30-frame allocation stacks) each
// allocation touches fresh pages and unwinds deeply, and most of the time goes
// there; these keep a use after free of recent blocks detectable at several
// times the speed. ASAN_OPTIONS in the environment still overrides them.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzCase c = decode(data, size);
  current_case = describe(c);
  run(c);
  return 0;
}
