// The presorted growth gives the sorted entries' memory back while the tree
// grows, in chunks of positions once subtrees grow as tasks: a chunk goes
// when the last subtree in it completes. A chunk given back while a subtree
// still reads it reads zeros there, which name other samples and classes:
// another tree. Only a training set large enough for many chunks of many
// subtrees shows it, so the reference is the growth that searches each node's
// set anew (held to the exhaustive definition on small sets by
// split_differential_test.cpp), which gives nothing back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixtures.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"

namespace kavro {
namespace {

using testing::fields_of;
using testing::Rng;
using testing::SampleStore;

// Values on a grid of 2^16 per feature; the label is 0 where the first
// feature is below 0.37 and random among 4 elsewhere, so that the tree has a
// pure part and a part that grows to leaves of one or two rows: subtrees of
// every size, ending anywhere in their chunks.
SampleStore half_noise(std::size_t n_rows, std::size_t n_features) {
  Rng rng(37);
  SampleStore store;
  store.rows.reserve(n_rows);
  store.labels.reserve(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::vector<float> row(n_features);
    for (float& v : row) v = static_cast<float>(rng.below(1u << 16)) / 65536.0f;
    const std::int32_t label = row[0] < 0.37f ? 0 : static_cast<std::int32_t>(rng.below(4));
    store.add(std::move(row), label);
  }
  return store;
}

TEST(EntryRelease, GivingEntriesBackAsSubtreesCompleteChangesNoNode) {
  const SampleStore store = half_noise(200000, 8);
  for (const std::uint64_t max_depth : {std::uint64_t{0}, std::uint64_t{14}}) {
    std::vector<Node> reference;
    SetGrowth anew(store.set());
    grow_tree(reference, 1, max_depth, anew);
    const NodeArray presorted = grow_nodes(store.training_set(), max_depth);
    ASSERT_EQ(fields_of(presorted), fields_of(reference)) << "max_depth " << max_depth;
  }
}

}  // namespace
}  // namespace kavro
