#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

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

std::uint64_t depth_of_left_spine(const Node& root) {
  std::uint64_t depth = root.depth;
  for (const Node* node = &root; node->left_child_node; node = node->left_child_node.get()) {
    depth = node->left_child_node->depth;
  }
  return depth;
}

TEST(DeepTree, MillionLevelsPredictAndDestroyWithoutRecursion) {
  constexpr std::uint64_t kLevels = 1'000'000;
  auto model = std::make_unique<DecisionTree>(0);
  Node* node = &model->root_node;
  for (std::uint64_t level = 1; level < kLevels; ++level) {
    node->depth = level;
    node->split_value = static_cast<float>(level);  // rows below go on down
    node->right_child_node = std::make_unique<Node>();
    node->right_child_node->target = 1;
    node->left_child_node = std::make_unique<Node>();
    node = node->left_child_node.get();
  }
  node->depth = kLevels;
  node->target = 2;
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
    result->depth = depth_of_left_spine(model.root_node);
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
                      depth_of_left_spine(again.root_node) == depth_of_left_spine(parent.root_node);
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kavro
