// The packed walk against walk(), row by row: every row it labels gets
// walk()'s label, and the row it stops at is one walk() fails on.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"
#include "common/errors.h"
#include "model/node.h"
#include "model/packed_walk.h"

namespace kavro {
namespace {

using testing::Rng;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values that meet thresholds exactly, from either side, and NaN.
float tricky_value(Rng& rng) {
  static const float kValues[] = {-kInf, -2.0f, -0.0f, 0.0f, 0.5f, 1.0f, 3.0f, kInf, kNaN};
  return kValues[rng.below(std::size(kValues))];
}

// walk()'s outcome for each row ("label" or "!message"), and the packed
// walk's, the rows it stops at finished by walk() as predict does.
std::vector<std::string> by_walk(std::span<const Node> tree,
                                 const std::vector<std::vector<float>>& rows) {
  std::vector<std::string> outcomes;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    try {
      outcomes.push_back(std::to_string(walk(tree, rows[row], row)));
    } catch (const LearnerError& e) {
      outcomes.push_back(std::string("!") + e.what());
    }
  }
  return outcomes;
}

std::vector<std::string> by_packed_walk(const PackedTree& packed, std::span<const Node> tree,
                                        const std::vector<std::vector<float>>& rows) {
  std::vector<std::int32_t> labels(rows.size());
  std::vector<std::string> outcomes(rows.size());
  const auto row_of = [&](std::size_t row) { return std::span<const float>(rows[row]); };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::size_t stopped = packed.label(row, rows.size(), row_of, labels.data());
    for (; row < stopped; ++row) outcomes[row] = std::to_string(labels[row]);
    if (row == rows.size()) break;
    try {
      walk(tree, rows[row], row);
      outcomes[row] = "stopped at a row that walk() labels";
    } catch (const LearnerError& e) {
      outcomes[row] = std::string("!") + e.what();
    }
  }
  return outcomes;
}

TEST(PackedWalk, LabelsWhatWalkLabelsAndStopsWhereWalkFails) {
  Rng rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    // Grown trees, from tiny to a few thousand nodes, with extreme labels.
    std::vector<std::vector<float>> x;
    std::vector<std::int32_t> y;
    const std::size_t n = 1 + rng.below(trial < 50 ? 300 : 6000);
    const std::size_t f = 1 + rng.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> row(f);
      for (float& v : row) v = rng.below(3) == 0 ? tricky_value(rng) : static_cast<float>(rng.below(40));
      x.push_back(std::move(row));
      static const std::int32_t kLabels[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 7,
                                             std::numeric_limits<std::int32_t>::max()};
      y.push_back(kLabels[rng.below(std::size(kLabels))]);
    }
    DecisionTree model(rng.below(3) == 0 ? 1 + rng.below(6) : 0);
    model.fit(x, y);

    // Probe rows: training rows, rows of tricky values, short and empty rows
    // (which fail where a path tests a missing feature), in groups that cross
    // the walk's lanes.
    std::vector<std::vector<float>> rows;
    const std::size_t n_rows = rng.below(200);
    for (std::size_t i = 0; i < n_rows; ++i) {
      std::vector<float> row = rng.below(2) == 0 ? x[rng.below(n)] : std::vector<float>(f);
      if (row.empty() || rng.below(2) == 0) {
        for (float& v : row) v = tricky_value(rng);
      }
      if (rng.below(10) == 0) row.resize(rng.below(f));
      rows.push_back(std::move(row));
    }
    const std::optional<PackedTree> packed = PackedTree::of(model.nodes());
    ASSERT_TRUE(packed);
    ASSERT_EQ(by_packed_walk(*packed, model.nodes(), rows), by_walk(model.nodes(), rows))
        << "trial " << trial << ", " << model.nodes().size() << " nodes";
  }
}

// Trees growth never makes: an untrained root, missing children on either
// side, and a left-going spine deeper than the lanes walk at once.
TEST(PackedWalk, HandBuiltTreesWithMissingChildren) {
  Node root;
  root.depth = 1;
  root.split_value = 1.0f;
  Node leaf;
  leaf.target = -3;
  const std::vector<std::vector<float>> rows = {{0.0f}, {1.0f}, {kNaN}, {}, {-0.0f, 5.0f},
                                                {2.0f}, {0.5f}, {kInf}, {-kInf}};
  const NodeArray trees[] = {
      testing::preorder_tree({{Node{}, false, false}}),
      testing::preorder_tree({{root, true, false}, {leaf, false, false}}),
      testing::preorder_tree({{root, false, true}, {leaf, false, false}}),
      testing::left_spine_tree(300),
  };
  for (const NodeArray& tree : trees) {
    const std::optional<PackedTree> packed = PackedTree::of(tree);
    ASSERT_TRUE(packed);
    EXPECT_EQ(by_packed_walk(*packed, tree, rows), by_walk(tree, rows)) << tree.size() << " nodes";
  }
}

// Indices beyond 32 bits: no packed copy, walk() serves.
TEST(PackedWalk, NoCopyWhenAFeatureIndexDoesNotFit) {
  Node root;
  root.split_index = std::uint64_t{1} << 32;
  Node leaf;
  leaf.target = 1;
  EXPECT_FALSE(PackedTree::of(testing::preorder_tree({{root, false, true}, {leaf, false, false}})));
}

}  // namespace
}  // namespace kavro
