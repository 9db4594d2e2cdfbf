#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"

namespace kavro {
namespace {

// Rows in descending order with one shared label: every split costs 0.0, so the
// first sample's value wins and peels that sample off to the right; the rest go
// left. The tree is as deep as the set is large.
DecisionTree peel_off_tree(std::size_t n_rows) {
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < n_rows; ++i) rows.push_back({static_cast<float>(n_rows - i)});
  DecisionTree model(0);
  model.fit(std::move(rows), std::vector<std::int32_t>(n_rows, 7));
  return model;
}

std::uint64_t depth_of_left_spine(const DecisionTree& model) {
  const std::span<const Node> nodes = model.nodes();
  std::size_t index = 0;
  while (nodes[index].has_left_child()) index = nodes[index].left_child_node;
  return nodes[index].depth;
}

TEST(DeepTree, MillionLevelsPredictAndDestroy) {
  constexpr std::uint64_t kLevels = 1'000'000;
  auto model = std::make_unique<DecisionTree>(0, testing::left_spine_tree(kLevels));
  EXPECT_EQ(model->nodes()[kLevels - 1].depth, kLevels);
  EXPECT_EQ(model->predict({{0.5f}, {2.5f}}), (std::vector<std::int32_t>{2, 1}));
  model.reset();  // must not overflow the stack
}

struct GrowResult {
  std::uint64_t depth = 0;
  std::exception_ptr error;
};

void* grow_on_small_stack(void* arg) {
  auto* result = static_cast<GrowResult*>(arg);
  try {
    const DecisionTree model = peel_off_tree(1000);
    result->depth = depth_of_left_spine(model);
  } catch (...) {
    result->error = std::current_exception();
  }
  return nullptr;
}

TEST(DeepTree, PeelOffGrowthNeedsNoStackPerLevel) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  GrowResult result;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, grow_on_small_stack, &result), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  if (result.error) std::rethrow_exception(result.error);
  EXPECT_EQ(result.depth, 999u);  // the last two samples share a leaf
}

TEST(DeepTree, ForkedChildTrainsAfterTheParentUsedThePool) {
  const DecisionTree parent = peel_off_tree(50);
  const std::vector<std::int32_t> expected = parent.predict({{0.5f}, {10.0f}, {60.0f}});
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const DecisionTree again = peel_off_tree(50);
    const bool same = again.predict({{0.5f}, {10.0f}, {60.0f}}) == expected &&
                      depth_of_left_spine(again) == depth_of_left_spine(parent);
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kavro
