// libFuzzer target for growth under a parameter record: a training set from
// learner_case.h's decoding, led by a record of growth parameters and per-row
// weights, grown by grow_with_statistics and held to:
//
//  1. growth ends in a tree, or in the documented errors (an
//     InvalidTrainingDataError for no pairs, or for rows not of one length or
//     of no feature outside the class's rules or with weights), nothing else;
//  2. the tree's shape: pre-order links, the depth limit, every leaf reached by
//     some training row, both children wherever min_samples_leaf >= 1 (a lone
//     right child a leaf that keeps its parent's split), each
//     side of a split with at least min_samples_leaf rows and min_weight_leaf
//     weight, at most max_leaf_nodes leaves, no split of a node too small to
//     split or pure (when stop_when_pure), leaf split fields zero unless leaves
//     search;
//  3. the statistics: per node the rows and weight that walk through it, the
//     weight per label (a leaf's summed in row order, an inner node's its
//     children's sum), the impurity by its formula;
//  4. the tree of a plain reference grower that follows docs/dev/learner_rules.md
//     step for step (class lists, sweep orders, running sums, feature draws,
//     best first), bit for bit;
//  5. the same tree and statistics on one pool thread, and the same tree from
//     grow_nodes_keeping_rows;
//  6. weights all 1 grow the unweighted tree; integer weights of at least 1
//     grow the tree of that many consecutive copies of each row (where the
//     rules count weights only: see below);
//  7. the class's rules without weights grow the tree DecisionTree::fit grows.
//
// A broken promise aborts, so that libFuzzer keeps the input as a crash.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/worker_pool.h"
#include "learner/grown_tree.h"
#include "learner/growth.h"
#include "learner/growth_params.h"
#include "learner/training_set.h"
#include "learner_case.h"
#include "model/node.h"
#include "tree/decision_tree.h"
#include "tree_checks.h"

namespace {

using kavro::Criterion;
using kavro::GrownTree;
using kavro::GrowthParams;
using kavro::LeafRule;
using kavro::Node;
using kavro::fuzz::fail;
using kavro::fuzz::FuzzCase;
using kavro::fuzz::Labels;
using kavro::fuzz::Rows;
using kavro::testing::bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Findings of this target, each fixed in the learner, replay from
// fuzz/regressions/growth_options/ in every bounded run: a lone right child
// below a node of one sample (more nodes than 2n - 1), a pure node of one
// label split under entropy, best-first priorities without the root's weight,
// best-first leaves without their split under search_leaves.

// ---------------------------------------------------------------------------
// Decoding: a parameter record and weights, then a learner case.

enum class WeightKind : std::uint8_t { none = 0, counts = 1, counts_or_zero = 2, fractions = 3 };

struct GrowthCase {
  GrowthParams params;
  WeightKind weight_kind = WeightKind::none;
  std::vector<std::uint8_t> weight_bytes;
  FuzzCase data;
  std::vector<double> weights;  // one per pair when weight_kind != none
};

constexpr std::uint64_t kSplitPool[8] = {2, 0, 1, 3, 4, 6, 10, kU64Max};
constexpr std::uint64_t kLeafPool[8] = {1, 0, 1, 2, 3, 4, 7, kU64Max};
constexpr double kWeightLeafPool[16] = {0.0, 0.0, -0.0, 0.5, 1.0,  2.0,  3.5, 0.3,
                                        1.5, 4.0, 0.1,  6.0, -1.0, kInf, 0.0, 0.75};
constexpr double kDecreasePool[16] = {0.0, -kInf,   0.0,  1e-3,    0.01, 0.05, 0.1, 0.3,
                                      1.0, 0x1p-52, -1.0, 0x1p-53, kNaN, kInf, 0.2, -0.0};
constexpr std::uint64_t kLeafNodesPool[8] = {2, 3, 4, 5, 7, 10, 16, kU64Max};
constexpr double kCountPool[4] = {1.0, 2.0, 3.0, 4.0};
constexpr double kCountOrZeroPool[4] = {0.0, 1.0, 2.0, 3.0};
constexpr double kFractionPool[16] = {0.0,       0.5, 0.25, 0.1, 1.0, 3.0, 0.001, 2.5,
                                      1.0 / 3.0, 7.0, 0.2,  1.5, 0.0, 1.0, 2.0,   0.7};

// Reads the record front to back; past the end every read gives zero.
class HeaderReader {
 public:
  HeaderReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  std::size_t position() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Layout: flags byte (bit 0: entropy; bit 1: leaf rule first most frequent;
// bit 2: stop_when_pure; bit 3: search_leaves; bits 4-5: weights none, counts
// 1-4, counts 0-3, fractions and zeros; bit 6: mirrored, see below);
// min_samples_split, min_samples_leaf, min_weight_leaf and
// min_impurity_decrease bytes (each picks from a pool);
// max_features byte (b % 4 == 0: all; 0xff: 2^64 - 1; else 1 to F + 1); seed
// byte (from 0xf0 up followed by 8 raw bytes); max_leaf_nodes byte (even: depth
// first; else a pool of 2 to 2^64 - 1); weight count byte (mod 65) and that
// many weight bytes, pair i taking byte i mod count (weight 1 without any);
// then the learner case (learner_case.h), whose depth is max_depth.
GrowthCase decode(const std::uint8_t* data, std::size_t size) {
  HeaderReader in(data, size);
  GrowthCase c;
  GrowthParams& p = c.params;
  const std::uint8_t flags = in.byte();
  p.criterion = (flags & 1) != 0 ? Criterion::entropy : Criterion::gini;
  p.leaf_rule = (flags & 2) != 0 ? LeafRule::first_most_frequent : LeafRule::heaviest;
  p.stop_when_pure = (flags & 4) != 0;
  p.search_leaves = (flags & 8) != 0;
  c.weight_kind = static_cast<WeightKind>((flags >> 4) & 3);
  p.min_samples_split = kSplitPool[in.byte() % 8];
  p.min_samples_leaf = kLeafPool[in.byte() % 8];
  p.min_weight_leaf = kWeightLeafPool[in.byte() % 16];
  p.min_impurity_decrease = kDecreasePool[in.byte() % 16];
  const std::uint8_t features_byte = in.byte();
  const std::uint8_t seed_byte = in.byte();
  p.seed = seed_byte >= 0xf0 ? in.u64() : seed_byte;
  const std::uint8_t leaf_nodes_byte = in.byte();
  p.max_leaf_nodes = (leaf_nodes_byte & 1) == 0 ? 0 : kLeafNodesPool[(leaf_nodes_byte >> 1) % 8];
  // Best-first growth needs every split to send samples both ways.
  if (p.max_leaf_nodes != 0 && p.min_samples_leaf == 0) p.min_samples_leaf = 1;
  const std::size_t n_weight_bytes = in.byte() % 65;
  for (std::size_t i = 0; i < n_weight_bytes; ++i) c.weight_bytes.push_back(in.byte());

  // The rest is the learner case.
  const std::size_t used = in.position();
  c.data = kavro::fuzz::decode(data + used, size - used);
  p.max_depth = c.data.max_depth;

  // Mirrored: the pairs, then the same rows with other labels, told apart
  // by one more feature (0, then 1). When the root splits on it, its
  // children grow alike, and their gains tie at every level: what best-first
  // growth must settle by the order nodes were made.
  const std::size_t n_pairs = std::min(c.data.x.size(), c.data.y.size());
  const bool mirrored =
      (flags & 0x40) != 0 && c.data.copies == 1 && n_pairs != 0 && n_pairs <= 32 &&
      std::all_of(c.data.x.begin(), c.data.x.begin() + static_cast<std::ptrdiff_t>(n_pairs),
                  [&](const std::vector<float>& row) { return row.size() == c.data.x[0].size(); });
  if (mirrored) {
    c.data.x.resize(n_pairs);
    c.data.y.resize(n_pairs);
    for (std::size_t i = 0; i < n_pairs; ++i) {
      c.data.x.push_back(c.data.x[i]);
      c.data.y.push_back(~c.data.y[i]);
      c.data.x[i].push_back(0.0f);
      c.data.x.back().push_back(1.0f);
    }
  }

  const std::size_t n_features = c.data.x.empty() ? 0 : c.data.x.front().size();
  if (features_byte == 0xff) {
    p.max_features = kU64Max;
  } else if (features_byte % 4 == 0) {
    p.max_features = 0;
  } else {
    p.max_features = 1 + (features_byte >> 2) % (n_features + 1);
  }

  if (c.weight_kind != WeightKind::none) {
    // A mirrored pair weighs as its original.
    for (std::size_t k = 0; k < c.data.x.size() && k < c.data.y.size(); ++k) {
      const std::size_t i = k % n_pairs;
      if (c.weight_bytes.empty()) {
        c.weights.push_back(1.0);
        continue;
      }
      const std::uint8_t b = c.weight_bytes[i % c.weight_bytes.size()];
      switch (c.weight_kind) {
        case WeightKind::counts:
          c.weights.push_back(kCountPool[b % 4]);
          break;
        case WeightKind::counts_or_zero:
          c.weights.push_back(kCountOrZeroPool[b % 4]);
          break;
        default:
          c.weights.push_back(kFractionPool[b % 16]);
          break;
      }
    }
  }
  return c;
}

std::string describe_params(const GrowthParams& p) {
  char text[512];
  std::snprintf(
      text, sizeof text,
      "criterion %s, leaf rule %s, stop_when_pure %d, search_leaves %d, "
      "min_samples_split %llu, min_samples_leaf %llu, min_weight_leaf %.17g, "
      "min_impurity_decrease %.17g, max_features %llu, seed %llu, max_leaf_nodes %llu\n",
      p.criterion == Criterion::gini ? "gini" : "entropy",
      p.leaf_rule == LeafRule::heaviest ? "heaviest" : "first most frequent", p.stop_when_pure,
      p.search_leaves, static_cast<unsigned long long>(p.min_samples_split),
      static_cast<unsigned long long>(p.min_samples_leaf), p.min_weight_leaf,
      p.min_impurity_decrease, static_cast<unsigned long long>(p.max_features),
      static_cast<unsigned long long>(p.seed), static_cast<unsigned long long>(p.max_leaf_nodes));
  return text;
}

std::string describe(const GrowthCase& c) {
  std::string text = describe_params(c.params);
  if (!c.weights.empty()) {
    text += "weights";
    for (const double w : c.weights) {
      char number[32];
      std::snprintf(number, sizeof number, " %.17g", w);
      text += number;
    }
    text += "\n";
  }
  return text + kavro::fuzz::describe(c.data);
}

// ---------------------------------------------------------------------------
// The rules of docs/dev/learner_rules.md, written out plainly.

struct Data {
  Rows x;
  Labels y;
  std::vector<double> w;  // empty: every row weighs 1
  std::size_t n_features = 0;
  double weight(std::size_t i) const { return w.empty() ? 1.0 : w[i]; }
};

// log2 as the rules define it (a table of 128 starts from the series, then
// eight terms), written again so that the reference shares no code with the
// learner's.
double series_log2(double x) {
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < 0.70710678118654752440) {
    m = 2.0 * m;
    e = e - 1;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double q = 1.0 / 25.0;
  for (int j = 11; j >= 0; --j) {
    const double qz = q * z;
    q = qz + 1.0 / static_cast<double>(2 * j + 1);
  }
  const double two_s = 2.0 * s;
  const double ln = two_s * q;
  const double scaled = ln * 0x1.71547652b82fep+0;
  return static_cast<double>(e) + scaled;
}

double reference_log2(double x) {
  if (x < 0x1p-1022) return reference_log2(x * 0x1p64) - 64.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const std::size_t i = static_cast<std::size_t>((bits >> 45) & 0x7F);
  const std::uint64_t m_bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
  double m = 0.0;
  std::memcpy(&m, &m_bits, sizeof m);
  const double start = 1.0 + static_cast<double>(i) / 128.0;
  const double inverse = 1.0 / start;
  const double r = m * inverse - 1.0;
  double q = -1.0 / 8.0;
  for (int j = 7; j >= 1; --j) {
    const double qr = q * r;
    q = qr + (j % 2 == 1 ? 1.0 : -1.0) / static_cast<double>(j);
  }
  const double ln = r * q;
  return (static_cast<double>(e) + series_log2(start)) + ln * 0x1.71547652b82fep+0;
}

double c_log2_c(double c) { return c > 0.0 ? c * reference_log2(c) : 0.0; }

// A node's own impurity from its weight per class (in the order given) and weight.
double impurity_of(Criterion criterion, std::span<const double> counts, double total) {
  if (!(total > 0.0)) return 0.0;
  std::size_t weighed = 0;  // classes of positive weight: one or none is pure
  for (const double c : counts) weighed += c > 0.0 ? 1 : 0;
  if (weighed <= 1) return 0.0;
  if (criterion == Criterion::gini) {
    double score = 0.0;
    for (const double c : counts) {
      const double p = c / total;
      const double square = p * p;
      score = score + square;
    }
    return 1.0 - score;
  }
  double sum = 0.0;
  for (const double c : counts) sum = sum + c_log2_c(c);
  const double h = reference_log2(total) - sum / total;
  return h > 0.0 ? h : 0.0;
}

// Sweep order: ascending value (-0.0 equals 0.0), NaN after every number,
// equal values (NaNs alike) by ascending key.
bool sweeps_before(float a, std::size_t key_a, float b, std::size_t key_b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a != b) return a < b;
  return key_a < key_b;
}

std::vector<std::size_t> sweep_order(const Data& d, const std::vector<std::size_t>& keys,
                                     std::size_t feature) {
  std::vector<std::size_t> order = keys;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sweeps_before(d.x[a][feature], a, d.x[b][feature], b);
  });
  return order;
}

bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What a node's rules read of its samples (keys ascending).
struct NodeFacts {
  std::vector<std::int32_t> class_list;  // labels by first appearance
  std::vector<double> c;                 // weight per class of the list, sweep order of feature 0
  std::vector<std::uint64_t> counts;     // samples per class of the list
  double weight = 0.0;
  double impurity = 0.0;
};

NodeFacts facts_of(const Data& d, const std::vector<std::size_t>& keys, Criterion criterion) {
  NodeFacts f;
  std::map<std::int32_t, std::size_t> index;
  for (const std::size_t k : keys) {
    if (index.emplace(d.y[k], f.class_list.size()).second) f.class_list.push_back(d.y[k]);
  }
  f.c.assign(f.class_list.size(), 0.0);
  f.counts.assign(f.class_list.size(), 0);
  const std::vector<std::size_t> order = d.n_features == 0 ? keys : sweep_order(d, keys, 0);
  for (const std::size_t k : order) {
    const std::size_t cls = index[d.y[k]];
    f.c[cls] = f.c[cls] + d.weight(k);
    f.weight = f.weight + d.weight(k);
    ++f.counts[cls];
  }
  f.impurity = impurity_of(criterion, f.c, f.weight);
  return f;
}

struct Candidate {
  bool valid = false;
  double cost = kInf;  // the criterion's own precision (a Gini cost is a float)
  std::size_t proposer = 0;
  std::size_t feature = 0;
  float threshold = 0.0f;
  std::size_t n_left = 0;
};

// The cost of a split whose left group is order[0, n_left) (running sums in
// that order), under the documented formulas.
double split_cost(const Data& d, const NodeFacts& f, const std::vector<std::size_t>& order,
                  std::size_t n_left, Criterion criterion, double* w_left_out) {
  std::vector<double> left(f.class_list.size(), 0.0);
  // Classes each side holds a sample of positive weight of.
  std::vector<std::size_t> weighed_left(f.class_list.size(), 0);
  std::vector<std::size_t> weighed_right(f.class_list.size(), 0);
  double w_left = 0.0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t k = order[i];
    const std::size_t cls = static_cast<std::size_t>(
        std::find(f.class_list.begin(), f.class_list.end(), d.y[k]) - f.class_list.begin());
    if (i >= n_left) {
      weighed_right[cls] += d.weight(k) > 0.0 ? 1 : 0;
      continue;
    }
    weighed_left[cls] += d.weight(k) > 0.0 ? 1 : 0;
    left[cls] = left[cls] + d.weight(k);
    w_left = w_left + d.weight(k);
  }
  const auto classes_held = [](const std::vector<std::size_t>& weighed) {
    std::size_t n = 0;
    for (const std::size_t count : weighed) n += count > 0 ? 1 : 0;
    return n;
  };
  std::vector<double> right(f.class_list.size());
  for (std::size_t k = 0; k < right.size(); ++k) right[k] = f.c[k] - left[k];
  const double w_right = f.weight - w_left;
  *w_left_out = w_left;
  if (criterion == Criterion::gini) {
    const float n_total = static_cast<float>(f.weight);
    float cost = 0.0f;
    const auto term = [&](const std::vector<double>& counts, double size) {
      const float s = static_cast<float>(size);
      float score = 0.0f;
      for (const double count : counts) {
        const float p = static_cast<float>(count) / s;
        const float square = p * p;
        score = score + square;
      }
      const float impurity = 1.0f - score;
      const float share = s / n_total;
      return impurity * share;
    };
    // A group of no weight adds nothing.
    if (w_left != 0.0) cost = cost + term(left, w_left);
    if (w_right != 0.0) cost = cost + term(right, w_right);
    return cost;
  }
  double cost = 0.0;
  const auto term = [&](const std::vector<double>& counts, double size) {
    double sum = 0.0;
    for (const double count : counts) sum = sum + c_log2_c(count);
    const double h = reference_log2(size) - sum / size;
    const double share = size / f.weight;
    return share * h;
  };
  // A group whose weight lies in one class adds 0.
  if (w_left != 0.0 && classes_held(weighed_left) > 1) cost = cost + term(left, w_left);
  if (w_right != 0.0 && classes_held(weighed_right) > 1) cost = cost + term(right, w_right);
  return cost;
}

// SplitMix64, as the rules give it.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The best valid candidate of the node (`keys` ascending), at level `level`
// with its first sample at position `first` of growth's order.
Candidate best_candidate(const Data& d, const GrowthParams& p, const std::vector<std::size_t>& keys,
                         const NodeFacts& f, std::uint64_t level, std::uint64_t first) {
  const std::size_t n_features = d.n_features;
  std::vector<std::size_t> examined;
  if (p.max_features == 0 || p.max_features >= n_features) {
    for (std::size_t i = 0; i < n_features; ++i) examined.push_back(i);
  } else {
    std::uint64_t s = mix(mix(mix(p.seed) ^ level) ^ first);
    std::vector<std::size_t> perm(n_features);
    for (std::size_t i = 0; i < n_features; ++i) perm[i] = i;
    std::uint64_t visited = 0;
    for (std::size_t i = 0; i < n_features && visited < p.max_features; ++i) {
      s = s + 0x9E3779B97F4A7C15ull;
      std::uint64_t t = s;
      t = (t ^ (t >> 30)) * 0xBF58476D1CE4E5B9ull;
      t = (t ^ (t >> 27)) * 0x94D049BB133111EBull;
      t = t ^ (t >> 31);
      const std::uint64_t u =
          static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * (n_features - i)) >> 64);
      std::swap(perm[i], perm[i + u]);
      const std::size_t feature = perm[i];
      examined.push_back(feature);
      bool constant = true;
      for (const std::size_t k : keys) {
        if (!same_value(d.x[k][feature], d.x[keys[0]][feature])) constant = false;
      }
      if (!constant) ++visited;
    }
  }

  Candidate best;
  const std::size_t n = keys.size();
  for (const std::size_t feature : examined) {
    const std::vector<std::size_t> order = sweep_order(d, keys, feature);
    for (std::size_t r = 0; r < n; ++r) {
      const float v = d.x[order[r]][feature];
      // Each run proposes once, by its first sample; nothing is below NaN.
      if (r > 0 && same_value(v, d.x[order[r - 1]][feature])) continue;
      const std::size_t n_left = std::isnan(v) ? 0 : r;
      double w_left = 0.0;
      const double cost = split_cost(d, f, order, n_left, p.criterion, &w_left);
      const double w_right = f.weight - w_left;
      const std::size_t n_right = n - n_left;
      const bool valid = n_left >= p.min_samples_leaf && n_right >= p.min_samples_leaf &&
                         w_left >= p.min_weight_leaf && w_right >= p.min_weight_leaf &&
                         cost < kInf;  // a cost of no number splits nothing
      if (!valid) continue;
      const std::size_t proposer = order[r];
      const bool better =
          !best.valid || cost < best.cost ||
          (cost == best.cost &&
           (proposer < best.proposer || (proposer == best.proposer && feature < best.feature)));
      if (better) best = {true, cost, proposer, feature, v, n_left};
    }
  }
  return best;
}

std::int32_t leaf_label_of(const NodeFacts& f, LeafRule rule) {
  if (rule == LeafRule::heaviest) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < f.class_list.size(); ++k) {
      if (f.c[k] > f.c[best] || (f.c[k] == f.c[best] && f.class_list[k] < f.class_list[best]))
        best = k;
    }
    return f.class_list[best];
  }
  std::uint64_t highest = 0;
  std::int32_t smallest = 0;
  for (std::size_t k = 0; k < f.class_list.size(); ++k) {
    if (f.counts[k] > highest || (f.counts[k] == highest && f.class_list[k] < smallest)) {
      highest = f.counts[k];
      smallest = f.class_list[k];
    }
  }
  return highest >= 2 ? smallest : f.class_list[0];
}

Node node_of_split(std::uint64_t depth, const Candidate& split) {
  Node node;
  node.depth = depth;
  if (split.valid) {
    node.cost = static_cast<float>(split.cost);
    node.split_value = split.threshold;
    node.split_index = split.feature;
  } else {
    // A leaf that searched and found nothing.
    node.cost = std::numeric_limits<float>::infinity();
  }
  return node;
}

// The samples of `keys` that `split` sends left and right, each ascending.
void divide(const Data& d, const std::vector<std::size_t>& keys, const Candidate& split,
            std::vector<std::size_t>& left, std::vector<std::size_t>& right) {
  const std::vector<std::size_t> order = sweep_order(d, keys, split.feature);
  std::vector<bool> goes_left(d.x.size(), false);
  for (std::size_t i = 0; i < split.n_left; ++i) goes_left[order[i]] = true;
  for (const std::size_t k : keys) (goes_left[k] ? left : right).push_back(k);
}

// One node as made, before its place in pre-order is known.
struct Made {
  Node node;
  std::vector<std::size_t> keys;
  std::uint64_t first = 0;  // position of its first sample in growth's order
  std::size_t left = Node::kNoChild;
  std::size_t right = Node::kNoChild;
  // An open node (best first): its split and priority.
  bool open = false;
  Candidate split;
  double priority = 0.0;
};

struct ReferenceGrowth {
  const Data& d;
  const GrowthParams& p;
  double root_weight = 0.0;
  std::vector<Made> made;

  // Makes a node and decides whether it is a leaf. Returns its id.
  std::size_t make(std::vector<std::size_t> keys, std::uint64_t level, std::uint64_t first) {
    const std::size_t id = made.size();
    made.emplace_back();
    made[id].first = first;
    const NodeFacts f = facts_of(d, keys, p.criterion);
    if (id == 0) root_weight = f.weight;
    const std::uint64_t n = keys.size();
    const unsigned __int128 twice_leaf = static_cast<unsigned __int128>(p.min_samples_leaf) * 2;
    const bool by_rules = (p.max_depth > 0 && level == p.max_depth) || n < p.min_samples_split ||
                          n < twice_leaf || f.weight < 2.0 * p.min_weight_leaf ||
                          (p.stop_when_pure && f.impurity <= 0x1p-52);
    const bool best_first = p.max_leaf_nodes != 0;
    Candidate split;
    Node node;
    node.depth = level;
    if (!by_rules || p.search_leaves) split = best_candidate(d, p, keys, f, level, first);
    bool leaf = by_rules || !split.valid;
    if (!leaf) {
      const double gain = (f.weight / root_weight) * (f.impurity - split.cost);
      leaf = gain + 0x1p-52 < p.min_impurity_decrease;
      made[id].priority = gain;
    }
    if (leaf) {
      if (p.search_leaves) node = node_of_split(level, split);
      node.target = leaf_label_of(f, p.leaf_rule);
      made[id].node = node;
      made[id].keys = std::move(keys);
      return id;
    }
    made[id].node = node_of_split(level, split);
    made[id].split = split;
    made[id].keys = std::move(keys);
    made[id].open = best_first;
    return id;
  }

  // Splits the open node `id`, making its children (or, where the split sends
  // nothing left, its lone right child, a leaf).
  void split_node(std::size_t id, std::uint64_t level) {
    std::vector<std::size_t> left, right;
    divide(d, made[id].keys, made[id].split, left, right);
    const std::uint64_t first = made[id].first;
    const std::size_t n_left = left.size();
    if (n_left == 0) {
      const Candidate split = made[id].split;
      const std::size_t child = made.size();
      made.emplace_back();
      const std::uint64_t leaf_level = std::max<std::uint64_t>(p.max_depth, level + 1);
      Node leaf = p.search_leaves ? node_of_split(leaf_level, split) : Node{};
      leaf.depth = leaf_level;
      leaf.target = leaf_label_of(facts_of(d, made[id].keys, p.criterion), p.leaf_rule);
      made[child].node = leaf;
      made[child].keys = right;
      made[id].right = child;
      return;
    }
    made[id].left = make(std::move(left), level + 1, first);
    made[id].right = make(std::move(right), level + 1, first + n_left);
  }

  std::vector<Node> grow(std::size_t n_rows) {
    std::vector<std::size_t> all(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) all[i] = i;
    if (p.max_leaf_nodes == 0) return depth_first(std::move(all));
    make(std::move(all), 1, 0);
    return best_first();
  }

  // Depth first: each node made when its turn in pre-order comes.
  std::vector<Node> depth_first(std::vector<std::size_t> root_keys) {
    std::vector<Node> out;
    struct Pending {
      std::size_t parent;  // whose right child this is, or kNoChild
      std::vector<std::size_t> keys;
      std::uint64_t level;
      std::uint64_t first;
    };
    std::vector<Pending> pending;
    pending.push_back({Node::kNoChild, std::move(root_keys), 1, 0});
    while (!pending.empty()) {
      Pending task = std::move(pending.back());
      pending.pop_back();
      const std::size_t index = out.size();
      if (task.parent != Node::kNoChild) out[task.parent].right_child_node = index;
      const std::size_t id = make(task.keys, task.level, task.first);
      out.push_back(made[id].node);
      if (made[id].node.target) continue;
      std::vector<std::size_t> left, right;
      divide(d, made[id].keys, made[id].split, left, right);
      if (left.empty()) {
        const std::uint64_t leaf_level = std::max<std::uint64_t>(p.max_depth, task.level + 1);
        Node leaf = p.search_leaves ? node_of_split(leaf_level, made[id].split) : Node{};
        leaf.depth = leaf_level;
        leaf.target = leaf_label_of(facts_of(d, made[id].keys, p.criterion), p.leaf_rule);
        out[index].right_child_node = index + 1;
        out.push_back(leaf);
        continue;
      }
      out[index].left_child_node = index + 1;
      const std::uint64_t n_left = left.size();
      pending.push_back({index, std::move(right), task.level + 1, task.first + n_left});
      pending.push_back({Node::kNoChild, std::move(left), task.level + 1, task.first});
    }
    return out;
  }

  std::vector<Node> best_first() {
    std::uint64_t n_leaves = 1;
    while (true) {
      std::size_t pick = Node::kNoChild;
      for (std::size_t id = 0; id < made.size(); ++id) {
        if (!made[id].open) continue;
        if (pick == Node::kNoChild || made[id].priority > made[pick].priority) pick = id;
      }
      if (pick == Node::kNoChild || n_leaves >= p.max_leaf_nodes) break;
      made[pick].open = false;
      ++n_leaves;
      split_node(pick, made[pick].node.depth);
    }
    // Open nodes left over become leaves.
    for (Made& m : made) {
      if (!m.open) continue;
      m.open = false;
      Node leaf;
      if (p.search_leaves) leaf = m.node;  // it searched: its split is the best
      leaf.depth = m.node.depth;
      leaf.target = leaf_label_of(facts_of(d, m.keys, p.criterion), p.leaf_rule);
      m.node = leaf;
    }
    std::vector<Node> out;
    struct Pending {
      std::size_t id;
      std::size_t parent;
    };
    std::vector<Pending> pending{{0, Node::kNoChild}};
    while (!pending.empty()) {
      const Pending at = pending.back();
      pending.pop_back();
      const std::size_t index = out.size();
      if (at.parent != Node::kNoChild) out[at.parent].right_child_node = index;
      out.push_back(made[at.id].node);
      if (made[at.id].left != Node::kNoChild) {
        out[index].left_child_node = index + 1;
        pending.push_back({made[at.id].right, index});
        pending.push_back({made[at.id].left, Node::kNoChild});
      }
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// The checks.

struct Outcome {
  enum Kind { tree, learner_error, invalid_argument } kind = tree;
  std::string message;
};

Outcome grow(const Data& d, const Rows& x, const Labels& y, const GrowthParams& p,
             std::optional<GrownTree>& out, const char* what) {
  try {
    kavro::TrainingSet set(x, y);
    if (!d.w.empty()) {
      kavro::LargeVector<double> weights(d.w.begin(), d.w.end());
      set.set_weights(std::move(weights));
    }
    out.emplace(kavro::grow_with_statistics(std::move(set), p));
    return {};
  } catch (const kavro::LearnerError& e) {
    return {Outcome::learner_error, e.what()};
  } catch (const std::invalid_argument& e) {
    return {Outcome::invalid_argument, e.what()};
  } catch (const std::exception& e) {
    fail(std::string(what) + " threw " + typeid(e).name() + ": " + e.what());
  } catch (...) {
    fail(std::string(what) + " threw something that is not a std::exception");
  }
}

void expect_same_tree(std::span<const Node> a, std::span<const Node> b, const std::string& what) {
  if (const std::optional<std::string> difference = kavro::testing::tree_difference(a, b)) {
    fail(what + ": " + *difference);
  }
}

template <typename T>
bool same_bits(const kavro::LargeVector<T>& a, const kavro::LargeVector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expect_same_grown(const GrownTree& a, const GrownTree& b, const std::string& what) {
  expect_same_tree(a.nodes, b.nodes, what);
  if (a.labels != b.labels || !same_bits(a.n_node_samples, b.n_node_samples) ||
      !same_bits(a.weighted_n_node_samples, b.weighted_n_node_samples) ||
      !same_bits(a.value, b.value) || !same_bits(a.impurity, b.impurity)) {
    fail(what + ": the statistics differ");
  }
}

bool integer_weights(const Data& d) {
  for (const double w : d.w) {
    if (w != std::floor(w)) return false;
  }
  return true;
}

// 2 and 3: the tree's shape and statistics, read against the training rows.
void check_tree(const Data& d, const GrowthParams& p, const GrownTree& g) {
  const std::span<const Node> nodes = g.nodes;
  const std::size_t n_rows = d.x.size();
  const std::set<std::int32_t> label_set(d.y.begin(), d.y.end());
  if (const std::optional<std::string> defect =
          kavro::testing::grown_shape_defect(nodes, p.max_depth, label_set)) {
    fail("the tree breaks the shape rules: " + *defect);
  }
  const std::vector<std::int32_t> labels(label_set.begin(), label_set.end());
  if (g.labels != labels) fail("the statistics' labels are not the training labels ascending");
  const std::size_t n_nodes = nodes.size();
  const std::size_t n_labels = labels.size();
  if (g.n_node_samples.size() != n_nodes || g.weighted_n_node_samples.size() != n_nodes ||
      g.value.size() != n_nodes * n_labels || g.impurity.size() != n_nodes) {
    fail("statistics of the wrong size");
  }

  // Each row's path; per node the rows through it and, for leaves, the
  // weights summed in row order.
  std::vector<std::uint64_t> through(n_nodes, 0);
  std::vector<double> leaf_weight(n_nodes, 0.0);
  std::vector<double> leaf_value(n_nodes * n_labels, 0.0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::size_t at = 0;
    while (true) {
      ++through[at];
      const Node& node = nodes[at];
      if (node.target) break;
      if (node.split_index >= d.n_features)
        fail("node " + std::to_string(at) + " tests no feature of the rows");
      const std::size_t next = d.x[i][node.split_index] < node.split_value ? node.left_child_node
                                                                           : node.right_child_node;
      if (next == Node::kNoChild) fail("training row " + std::to_string(i) + " reaches no leaf");
      at = next;
    }
    leaf_weight[at] = leaf_weight[at] + d.weight(i);
    const std::size_t column = static_cast<std::size_t>(
        std::lower_bound(labels.begin(), labels.end(), d.y[i]) - labels.begin());
    leaf_value[at * n_labels + column] = leaf_value[at * n_labels + column] + d.weight(i);
  }

  const bool exact_sums = integer_weights(d);
  // Weight from the statistics against a bound: exact for integer weights;
  // fractions summed in other orders may differ in the last bits (the
  // reference tree checks the learner's own sums).
  const auto at_least = [&](double weight, double bound) {
    if (exact_sums || !(bound > -kInf && bound < kInf)) return weight >= bound;
    return weight >= bound - 1e-12 * std::max(1.0, std::fabs(bound));
  };
  std::size_t n_leaves = 0;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    const Node& node = nodes[k];
    const std::string name = "node " + std::to_string(k);
    if (g.n_node_samples[k] != through[k]) {
      fail(name + " counts " + std::to_string(g.n_node_samples[k]) + " samples, " +
           std::to_string(through[k]) + " rows walk through it");
    }
    const double* const value = g.value.data() + k * n_labels;
    if (node.target) {
      ++n_leaves;
      if (through[k] == 0) fail("leaf " + std::to_string(k) + " is reached by no training row");
      if (g.weighted_n_node_samples[k] != leaf_weight[k])
        fail(name + ": its weight is not its rows' sum in row order");
      for (std::size_t c = 0; c < n_labels; ++c) {
        if (value[c] != leaf_value[k * n_labels + c])
          fail(name + ": its value is not its rows' sums in row order");
      }
      // (A lone right child keeps its parent's split: checked with the parent.)
      const bool lone_right = k > 0 && !nodes[k - 1].target && !nodes[k - 1].has_left_child();
      if (!p.search_leaves && !lone_right &&
          (bits(node.cost) != 0 || bits(node.split_value) != 0 || node.split_index != 0)) {
        fail("leaf " + std::to_string(k) + " has split fields without search_leaves");
      }
    } else {
      // Inner node: its counts are its children's sums.
      std::uint64_t n = 0;
      double w = 0.0;
      std::vector<double> sum(n_labels, 0.0);
      for (const std::size_t child : {node.left_child_node, node.right_child_node}) {
        if (child == Node::kNoChild) continue;
        n += g.n_node_samples[child];
        w = w + g.weighted_n_node_samples[child];
        for (std::size_t c = 0; c < n_labels; ++c) sum[c] = sum[c] + g.value[child * n_labels + c];
      }
      if (g.n_node_samples[k] != n) fail(name + ": its samples are not its children's sum");
      if (g.weighted_n_node_samples[k] != w) fail(name + ": its weight is not its children's sum");
      for (std::size_t c = 0; c < n_labels; ++c) {
        if (value[c] != sum[c]) fail(name + ": its value is not its children's sum");
      }
      // The split rules.
      const std::uint64_t n_here = g.n_node_samples[k];
      if (n_here < p.min_samples_split)
        fail(name + " is split with fewer than min_samples_split samples");
      if (static_cast<unsigned __int128>(n_here) <
          static_cast<unsigned __int128>(p.min_samples_leaf) * 2) {
        fail(name + " is split with fewer than 2 * min_samples_leaf samples");
      }
      if (p.min_samples_leaf >= 1 || p.min_weight_leaf > 0.0) {
        if (!node.has_left_child())
          fail(name + " has no left child though every side must hold samples");
      }
      for (const std::size_t child : {node.left_child_node, node.right_child_node}) {
        const std::uint64_t n_child = child == Node::kNoChild ? 0 : g.n_node_samples[child];
        const double w_child = child == Node::kNoChild ? 0.0 : g.weighted_n_node_samples[child];
        if (n_child < p.min_samples_leaf)
          fail(name + " has a side of fewer than min_samples_leaf samples");
        if (!at_least(w_child, p.min_weight_leaf))
          fail(name + " has a side of less than min_weight_leaf weight");
      }
      if (!node.has_left_child()) {
        // Nothing went left: the right child is the node's own samples, a leaf.
        const Node& right = nodes[node.right_child_node];
        if (!right.target) fail(name + "'s lone right child is no leaf");
        const std::uint64_t level = std::max<std::uint64_t>(p.max_depth, node.depth + 1);
        if (right.depth != level)
          fail(name + "'s lone right child is not at level max(max_depth, L + 1)");
        if (p.search_leaves && (bits(right.cost) != bits(node.cost) ||
                                bits(right.split_value) != bits(node.split_value) ||
                                right.split_index != node.split_index)) {
          fail(name + "'s lone right child does not keep its split");
        }
      }
      std::size_t labels_present = 0;
      for (std::size_t c = 0; c < n_labels; ++c) labels_present += value[c] > 0.0 ? 1 : 0;
      if (p.stop_when_pure && labels_present <= 1) {
        fail(name + " is pure and split under stop_when_pure");
      }
    }
    // The value row sums to the weight (exactly for integer weights).
    double total = 0.0;
    for (std::size_t c = 0; c < n_labels; ++c) total = total + value[c];
    if (exact_sums ? total != g.weighted_n_node_samples[k]
                   : std::fabs(total - g.weighted_n_node_samples[k]) >
                         1e-12 * std::max(1.0, g.weighted_n_node_samples[k])) {
      fail(name + "'s value does not sum to its weight");
    }
    const double impurity = impurity_of(p.criterion, std::span<const double>(value, n_labels),
                                        g.weighted_n_node_samples[k]);
    if (std::bit_cast<std::uint64_t>(impurity) != std::bit_cast<std::uint64_t>(g.impurity[k])) {
      fail(name + "'s impurity is not the formula's from its value row");
    }
  }
  if (g.n_node_samples[0] != n_rows) fail("the root does not hold every row");
  if (p.max_leaf_nodes != 0 && n_leaves > p.max_leaf_nodes) {
    fail(std::to_string(n_leaves) + " leaves, over max_leaf_nodes");
  }
}

// 6: the tree of `copies[i]` consecutive copies of row i, unweighted.
void check_copies(const Data& d, const GrowthParams& p, const GrownTree& weighted) {
  Rows x;
  Labels y;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    for (double c = 0.0; c < d.w[i]; c = c + 1.0) {
      x.push_back(d.x[i]);
      y.push_back(d.y[i]);
    }
  }
  Data copies{x, y, {}, d.n_features};
  std::optional<GrownTree> expanded;
  const Outcome outcome = grow(copies, x, y, p, expanded, "growth of the copies");
  if (outcome.kind != Outcome::tree) fail("growth of the copies failed: " + outcome.message);
  expect_same_tree(weighted.nodes, expanded->nodes, "integer weights against copies of the rows");
  if (!same_bits(weighted.weighted_n_node_samples, expanded->weighted_n_node_samples) ||
      !same_bits(weighted.value, expanded->value) ||
      !same_bits(weighted.impurity, expanded->impurity)) {
    fail("integer weights against copies of the rows: the weights per node differ");
  }
}

void run(const GrowthCase& c) {
  const GrowthParams& p = c.params;
  const std::size_t n_pairs = std::min(c.data.x.size(), c.data.y.size());
  Data d;
  d.x.assign(c.data.x.begin(), c.data.x.begin() + static_cast<std::ptrdiff_t>(n_pairs));
  d.y.assign(c.data.y.begin(), c.data.y.begin() + static_cast<std::ptrdiff_t>(n_pairs));
  d.w = c.weights;

  // 7. The class's rules against the class, on the raw case (rows of any length).
  {
    Data unweighted{d.x, d.y, {}, 0};
    std::optional<GrownTree> by_params;
    const Outcome outcome =
        grow(unweighted, c.data.x, c.data.y, GrowthParams::of_class(p.max_depth), by_params,
             "growth under the class's rules");
    if (outcome.kind == Outcome::invalid_argument)
      fail("the class's rules rejected: " + outcome.message);
    kavro::DecisionTree model(p.max_depth);
    std::optional<std::string> fit_error;
    try {
      model.fit(c.data.x, c.data.y);
    } catch (const kavro::LearnerError& e) {
      fit_error = e.what();
    }
    if (fit_error.has_value() != (outcome.kind != Outcome::tree)) {
      fail("the class's rules and DecisionTree::fit disagree on failing: " +
           (fit_error ? *fit_error : outcome.message));
    }
    if (by_params)
      expect_same_tree(model.nodes(), by_params->nodes,
                       "the class's rules against DecisionTree::fit");
  }

  // 1. The outcome, as documented.
  std::optional<GrownTree> grown;
  const Outcome outcome = grow(d, c.data.x, c.data.y, p, grown, "growth");
  bool one_length = n_pairs != 0;
  for (const auto& row : d.x) one_length = one_length && row.size() == d.x.front().size();
  if (n_pairs == 0) {
    if (outcome.kind != Outcome::learner_error)
      fail("growth of no pairs does not fail with a learner error");
    return;
  }
  if (!one_length || d.x.front().empty()) {
    // Outside presorted growth only the class's rules grow, unweighted;
    // anything else fails with a learner error.
    if (outcome.kind != Outcome::learner_error) {
      const bool class_like =
          d.w.empty() && p.min_samples_split == 3 && p.min_samples_leaf == 0 &&
          p.min_weight_leaf == 0.0 && p.min_impurity_decrease == -kInf && p.max_features == 0 &&
          p.max_leaf_nodes == 0 && p.criterion == Criterion::gini &&
          p.leaf_rule == LeafRule::first_most_frequent && !p.stop_when_pure && p.search_leaves;
      if (!class_like) fail("growth of rows not of one length or of no feature does not fail");
    }
    return;
  }
  if (outcome.kind != Outcome::tree) fail("growth of a valid set failed: " + outcome.message);
  d.n_features = d.x.front().size();
  const GrownTree& g = *grown;
  if (g.n_features != d.n_features) fail("the grown tree's n_features is not the rows' length");

  // 2, 3.
  check_tree(d, p, g);

  // 4. The reference grower.
  {
    ReferenceGrowth reference{d, p, 0.0, {}};
    const std::vector<Node> expected = reference.grow(d.x.size());
    expect_same_tree(g.nodes, expected, "growth against the reference grower");
  }

  // The nodes alone, as the class's fit grows them: the same tree.
  {
    kavro::TrainingSet set(c.data.x, c.data.y);
    if (!d.w.empty()) set.set_weights(kavro::LargeVector<double>(d.w.begin(), d.w.end()));
    kavro::NodeArray nodes;
    try {
      nodes = kavro::grow_nodes_keeping_rows(set, p);
    } catch (const std::exception& e) {
      fail(std::string("grow_nodes_keeping_rows failed where grow_with_statistics did not: ") +
           e.what());
    }
    expect_same_tree(g.nodes, nodes, "grow_with_statistics against grow_nodes_keeping_rows");
  }

  // 5. One pool thread: a loop inside a pool loop runs on its own thread alone.
  {
    std::optional<GrownTree> alone;
    Outcome alone_outcome;
    kavro::WorkerPool::shared().for_each_index(1, [&](std::size_t) {
      alone_outcome = grow(d, c.data.x, c.data.y, p, alone, "growth on one thread");
    });
    if (alone_outcome.kind != Outcome::tree)
      fail("growth on one thread failed: " + alone_outcome.message);
    expect_same_grown(g, *alone, "growth on the pool against growth on one thread");
  }

  // 6. Weights that count: all 1 is no weights; integer weights are copies.
  if (!d.w.empty()) {
    const bool all_one = std::all_of(d.w.begin(), d.w.end(), [](double w) { return w == 1.0; });
    if (all_one) {
      Data unweighted = d;
      unweighted.w.clear();
      std::optional<GrownTree> plain;
      const Outcome plain_outcome =
          grow(unweighted, c.data.x, c.data.y, p, plain, "unweighted growth");
      if (plain_outcome.kind != Outcome::tree)
        fail("unweighted growth failed: " + plain_outcome.message);
      expect_same_grown(g, *plain, "weights of 1 against no weights");
    }
    double total = 0.0;
    for (const double w : d.w) total += w;
    // Copies differ from weights wherever a rule counts samples: the size
    // rules (a lone row of weight 3 is below min_samples_split 2, its three
    // copies are not; with min_samples_leaf 0 the copies would split off
    // nothing), the first-most-frequent leaf rule (it counts rows), and the
    // feature draws (positions differ).
    const bool counts_only_weights = p.leaf_rule == LeafRule::heaviest && p.max_features == 0 &&
                                     ((p.min_samples_leaf == 1 && p.min_samples_split <= 2) ||
                                      (p.min_samples_leaf == 0 && p.min_samples_split <= 1));
    const bool counts = std::all_of(d.w.begin(), d.w.end(),
                                    [](double w) { return w >= 1.0 && w == std::floor(w); });
    if (counts && counts_only_weights && total <= 4096.0) check_copies(d, p, g);
  }
}

}  // namespace

const char* const kavro::fuzz::kTargetName = "growth_options_fuzzer";

// As learner_properties_fuzzer: a smaller quarantine and shorter allocation
// stacks keep recent uses after free detectable at several times the speed.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const GrowthCase c = decode(data, size);
  kavro::fuzz::current_case = describe(c);
  run(c);
  return 0;
}
