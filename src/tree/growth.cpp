#include "tree/growth.h"

#include <exception>

#include "tree/worker_pool.h"

namespace kavro {

namespace {

// A node whose samples times features fall below this is grown, with its whole
// subtree, as one task beside the subtrees of other such nodes. Its own search
// and partition would barely use the pool (for_each_unit goes parallel from
// kParallelGrain entries, and a few units do not keep several threads busy),
// while a subtree of this size is tens of microseconds of work at least, worth
// a task's scheduling.
constexpr std::size_t kSubtreeWork = 4 * WorkerPool::kParallelGrain;

struct Subtree {
  std::size_t index;  // of its placeholder in the top of the tree
  NodeRange range;
  std::uint64_t depth;
};

// Puts each subtree in the place of its placeholder in `top`, all in
// pre-order, and renumbers the children.
std::vector<Node> splice(const std::vector<Node>& top, const std::vector<Subtree>& subtrees,
                         const std::vector<std::vector<Node>>& grown) {
  std::vector<std::size_t> new_index(top.size());
  std::size_t extra = 0;
  for (std::size_t i = 0, k = 0; i < top.size(); ++i) {
    new_index[i] = i + extra;
    if (k < subtrees.size() && subtrees[k].index == i) extra += grown[k++].size() - 1;
  }
  std::vector<Node> nodes;
  nodes.reserve(top.size() + extra);
  for (std::size_t i = 0, k = 0; i < top.size(); ++i) {
    if (k < subtrees.size() && subtrees[k].index == i) {
      const std::size_t offset = new_index[i];
      for (Node node : grown[k++]) {
        if (node.has_left_child()) node.left_child_node += offset;
        if (node.has_right_child()) node.right_child_node += offset;
        nodes.push_back(node);
      }
      continue;
    }
    Node node = top[i];
    if (node.has_left_child()) node.left_child_node = new_index[node.left_child_node];
    if (node.has_right_child()) node.right_child_node = new_index[node.right_child_node];
    nodes.push_back(node);
  }
  return nodes;
}

// The top of the tree node by node, each node's work spread over the pool;
// then the subtrees of small nodes, each a task of its own on the pool. Every
// subtree is grown exactly as it would be in line (growth of a range depends
// on nothing outside it), so the tree is the same, node for node, however
// many threads grow it. Growth after the presort fails only for want of memory
// or by a check's hook; still, of several failures the one of the earliest
// subtree in pre-order is reported.
std::vector<Node> grow_in_subtrees(std::uint64_t depth, std::uint64_t max_depth,
                                   PresortedGrowth& samples) {
  const std::size_t n_features = samples.n_features();
  std::vector<Node> top;
  std::vector<Subtree> subtrees;
  grow_subtree(top, NodeRange{0, samples.size()}, depth, max_depth, samples,
               [&](std::size_t index, NodeRange range, std::uint64_t node_depth) {
                 if (range.size() * n_features >= kSubtreeWork) return false;
                 subtrees.push_back({index, range, node_depth});
                 return true;
               });
  if (subtrees.empty()) return top;

  std::vector<std::vector<Node>> grown(subtrees.size());
  std::vector<std::exception_ptr> failures(subtrees.size());
  std::size_t total_work = 0;
  for (const Subtree& subtree : subtrees) total_work += subtree.range.size() * n_features;
  try {
    for_each_unit(subtrees.size(), total_work, [&](std::size_t k) {
      try {
        PresortedGrowth::Worker worker(samples);
        grow_subtree(grown[k], subtrees[k].range, subtrees[k].depth, max_depth, worker);
      } catch (...) {
        failures[k] = std::current_exception();
        throw;
      }
    });
  } catch (...) {
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    throw;
  }
  return splice(top, subtrees, grown);
}

}  // namespace

std::vector<Node> grow_nodes(std::uint64_t depth, std::uint64_t max_depth, SampleSet dataset) {
  std::vector<Node> nodes;
  // Both strategies grow the same tree; presorting pays once rows share a length.
  if (const std::optional<PackedCoding> coding = PresortedGrowth::coding_for(dataset)) {
    PresortedGrowth samples(dataset, *coding);
    nodes = grow_in_subtrees(depth, max_depth, samples);
  } else {
    SetGrowth samples(dataset);
    grow_tree(nodes, depth, max_depth, samples);
  }
  // The array doubled as it grew; the model keeps it for its lifetime.
  nodes.shrink_to_fit();
  return nodes;
}

std::optional<std::vector<Node>> grow_from_matrix(RowMatrix& rows,
                                                  std::span<const std::int32_t> labels,
                                                  std::uint64_t max_depth) {
  const std::optional<PackedCoding> coding = PresortedGrowth::coding_for(rows, labels);
  if (!coding) return std::nullopt;
  std::vector<Node> nodes;
  {
    PresortedGrowth samples(std::move(rows), labels, *coding);
    nodes = grow_in_subtrees(1, max_depth, samples);
  }
  nodes.shrink_to_fit();
  return nodes;
}

}  // namespace kavro
