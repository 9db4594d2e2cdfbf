#include "learner/growth.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.h"
#include "common/tuning.h"
#include "learner/growth_strategies.h"
#include "common/worker_pool.h"

namespace kavro {

namespace {

using tuning::kSubtreeWork;

struct Subtree {
  std::size_t index;  // of its placeholder in the top of the tree
  NodeRange range;
  std::uint64_t depth;
};

// The room a subtree's nodes may take: a range of n samples grows at most
// 2n - 1 nodes. The ranges of its leaves are disjoint and non-empty. A leaf
// may hang below a node with a right child alone, whose range (the same, one
// that no threshold splits) was large enough to split: 3 samples or more. The
// nodes with two children are one fewer than the leaves. So L leaves, C of
// them below such a node, make 2L - 1 + C nodes from at least L + 2C samples:
// at most 2n - 1.
//
// That argument needs the lone right child below 3 samples or more. Rules that
// split smaller nodes and admit splits sending nothing left (min_samples_leaf
// 0 with min_samples_split below 3) may hang one below every node, leaves'
// parents included: then at most 3n - 1.
std::size_t node_bound(NodeRange range, const GrowthParams& params) noexcept {
  const bool lone_right_anywhere = params.min_samples_leaf == 0 && params.min_samples_split < 3;
  return (lone_right_anywhere ? 3 : 2) * range.size() - 1;
}

static_assert(std::is_trivially_copyable_v<Node> && std::is_trivially_destructible_v<Node>);

// One subtree's share of a buffer that all subtrees' tasks write at once, each
// its own share: workers never allocate nodes. Were each subtree's nodes a
// vector of its own, thousands of them would come and go in the workers'
// allocator arenas, which keep that memory after the model is gone.
class NodeSlots {
 public:
  NodeSlots(Node* first, std::size_t capacity) noexcept : first_(first), capacity_(capacity) {}
  std::size_t size() const noexcept { return size_; }
  Node& operator[](std::size_t index) noexcept { return first_[index]; }
  void push_back(const Node& node) {
    if (size_ == capacity_) throw std::logic_error("a subtree grew more nodes than its samples allow");
    ::new (static_cast<void*>(first_ + size_)) Node(node);
    ++size_;
  }
  void emplace_back() { push_back(Node{}); }
  std::span<const Node> nodes() const noexcept { return {first_, size_}; }

 private:
  Node* first_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Puts each subtree in the place of its placeholder in `top`, all in
// pre-order, and renumbers the children. done_with(k) is told once subtree k
// is copied, so that its memory can go while the others are.
template <typename DoneWith>
NodeArray splice(const NodeArray& top, const std::vector<Subtree>& subtrees,
                 const std::vector<std::span<const Node>>& grown, DoneWith done_with) {
  std::vector<std::size_t> new_index(top.size());
  std::size_t extra = 0;
  for (std::size_t i = 0, k = 0; i < top.size(); ++i) {
    new_index[i] = i + extra;
    if (k < subtrees.size() && subtrees[k].index == i) extra += grown[k++].size() - 1;
  }
  NodeArray nodes;
  nodes.reserve(top.size() + extra);
  for (std::size_t i = 0, k = 0; i < top.size(); ++i) {
    if (k < subtrees.size() && subtrees[k].index == i) {
      const std::size_t offset = new_index[i];
      for (Node node : grown[k]) {
        if (node.has_left_child()) node.left_child_node += offset;
        if (node.has_right_child()) node.right_child_node += offset;
        nodes.push_back(node);
      }
      done_with(k++);
      continue;
    }
    Node node = top[i];
    if (node.has_left_child()) node.left_child_node = new_index[node.left_child_node];
    if (node.has_right_child()) node.right_child_node = new_index[node.right_child_node];
    nodes.push_back(node);
  }
  return nodes;
}

// Gives the presorted entries' memory back as growth completes their
// positions, so that the entries shrink as the tree grows. The calling
// thread's growth is depth-first, left before right, so every position below
// the next node's range is complete, unless handed to a worker; positions
// handed out are complete once their worker reports its range.
template <typename Growth>
class EntryRelease {
 public:
  explicit EntryRelease(Growth& samples) noexcept
      : samples_(samples),
        chunk_(std::max(tuning::kReleaseChunk,
                        std::bit_floor(samples.size() / tuning::kReleaseChunksPerSet))) {}

  // Every position below `position` is complete: given back in steps (tuning.h).
  void release_below(std::size_t position) noexcept {
    const std::size_t step = std::max(tuning::kReleaseStepBytes / Growth::kEntryBytes,
                                      samples_.size() / tuning::kReleaseSteps);
    if (position < released_ + step) return;
    const std::size_t up_to = position / step * step;
    samples_.release(released_, up_to);
    released_ = up_to;
  }

  // Growth by workers: `ranges` (disjoint, in increasing order) are handed
  // out, and every position outside them is complete. Memory goes back in
  // chunks of positions, each given back by the thread that completes the last
  // range in it, so the entries keep shrinking while workers grow.
  void release_outside(std::span<const NodeRange> ranges) {
    const std::size_t n_chunks = (samples_.size() + chunk_ - 1) / chunk_;
    pending_in_chunk_ = std::make_unique<std::atomic<std::size_t>[]>(n_chunks);
    for (const NodeRange range : ranges) {
      for_each_chunk_of(range, [&](std::size_t chunk, std::size_t count) {
        pending_in_chunk_[chunk].fetch_add(count, std::memory_order_relaxed);
      });
    }
    // Chunks with nothing handed out are complete already; those below
    // released_ were given back while the top of the tree grew.
    for (std::size_t chunk = released_ / chunk_; chunk < n_chunks; ++chunk) {
      if (pending_in_chunk_[chunk].load(std::memory_order_relaxed) == 0) release_chunk(chunk);
    }
  }

  // A range handed out is complete. Safe to call from several threads at
  // once, each for its own range.
  void release_completed(NodeRange range) noexcept {
    for_each_chunk_of(range, [&](std::size_t chunk, std::size_t count) {
      // acq_rel: the thread that takes a chunk's count to zero sees every other
      // worker's work on that chunk finished before it gives the pages back.
      if (pending_in_chunk_[chunk].fetch_sub(count, std::memory_order_acq_rel) == count) {
        release_chunk(chunk);
      }
    });
  }

 private:
  void release_chunk(std::size_t chunk) noexcept {
    samples_.release(chunk * chunk_, std::min(samples_.size(), (chunk + 1) * chunk_));
  }
  // Calls part(chunk, count) for each chunk that `range` meets, with the
  // number of the range's positions in it.
  template <typename Part>
  void for_each_chunk_of(NodeRange range, Part part) const {
    for (std::size_t at = range.begin; at < range.end;) {
      const std::size_t chunk = at / chunk_;
      const std::size_t next = std::min(range.end, (chunk + 1) * chunk_);
      part(chunk, next - at);
      at = next;
    }
  }

  Growth& samples_;
  const std::size_t chunk_;  // positions per chunk (tuning.h)
  std::size_t released_ = 0;  // positions below this are given back
  // Per chunk, its positions within ranges handed out and not yet complete.
  std::unique_ptr<std::atomic<std::size_t>[]> pending_in_chunk_;
};

// The top of the tree node by node, each node's work spread over the pool;
// then the subtrees of small nodes, each a task of its own on the pool. Every
// subtree is grown exactly as it would be in line (growth of a range depends
// on nothing outside it), so the tree is the same, node for node, however
// many threads grow it. Growth after the presort fails only for want of memory
// or by a check's hook; still, of several failures the one of the earliest
// subtree in pre-order is reported.
template <typename Growth>
NodeArray grow_in_subtrees(std::uint64_t depth, const GrowthRules& rules, Growth& samples) {
  const std::size_t n_features = samples.n_features();
  EntryRelease<Growth> release(samples);
  NodeArray top;
  std::vector<Subtree> subtrees;
  std::size_t first_handed_out = samples.size();
  grow_subtree(top, NodeRange{0, samples.size()}, depth, rules, samples,
               [&](std::size_t index, NodeRange range, std::uint64_t node_depth) {
                 if (range.size() * n_features < kSubtreeWork) {
                   subtrees.push_back({index, range, node_depth});
                   first_handed_out = std::min(first_handed_out, range.begin);
                   return true;
                 }
                 // Grown here: every range before it is complete, but for
                 // those handed out, still to be grown.
                 release.release_below(std::min(range.begin, first_handed_out));
                 return false;
               });
  if (subtrees.empty()) return top;

  std::vector<NodeRange> ranges;
  ranges.reserve(subtrees.size());
  std::vector<std::size_t> first_slot;
  first_slot.reserve(subtrees.size());
  std::size_t n_slots = 0;
  std::size_t total_work = 0;
  for (const Subtree& subtree : subtrees) {
    ranges.push_back(subtree.range);
    first_slot.push_back(n_slots);
    n_slots += node_bound(subtree.range, rules.params);
    total_work += subtree.range.size() * n_features;
  }
  // Each share is written from its start and only as far as its subtree
  // grows, about a third of its room: pages never touched take no memory,
  // so this must not come in huge pages, which a first touch fills whole.
  LargeArray<Node> slots;
  slots.reserve(n_slots);
  Node* const slot_base = slots.extend(n_slots);
  large_memory::advise_huge_pages(slot_base, n_slots * sizeof(Node), false);
  release.release_outside(ranges);

  std::vector<std::span<const Node>> grown(subtrees.size());
  std::vector<std::exception_ptr> failures(subtrees.size());
  try {
    for_each_unit(subtrees.size(), total_work, [&](std::size_t k) {
      try {
        typename Growth::Worker worker(samples);
        NodeSlots out(slot_base + first_slot[k], node_bound(subtrees[k].range, rules.params));
        grow_subtree(out, subtrees[k].range, subtrees[k].depth, rules, worker);
        grown[k] = out.nodes();
        release.release_completed(subtrees[k].range);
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
  // The copy gives each subtree's slots back as it goes: the tree is not
  // held twice.
  return splice(top, subtrees, grown, [&](std::size_t k) {
    slots.release(first_slot[k], first_slot[k] + node_bound(subtrees[k].range, rules.params));
  });
}

// Best-first growth under a budget of leaves: the open node whose split
// gains the most is split first, among equal gains the one made first. Nodes
// are made in that order and stored in pre-order at the end. One node at a
// time, each search spread over the pool.
template <typename Growth>
NodeArray grow_best_first(const GrowthRules& rules, Growth& growth) {
  const GrowthParams& params = rules.params;
  auto& samples = growth.main();
  struct Made {
    Node node;
    std::size_t left = Node::kNoChild;
    std::size_t right = Node::kNoChild;
  };
  struct Open {
    double gain;
    std::size_t id;
    NodeRange range;
    std::uint64_t depth;
    SplitCandidate split;
    std::size_t n_left;
  };
  // The heap's top is the open node of the highest gain, the earliest made among equals.
  const auto later = [](const Open& a, const Open& b) {
    if (a.gain != b.gain) return a.gain < b.gain;
    return a.id > b.id;
  };
  std::vector<Made> made;
  std::vector<Open> open;
  // A leaf of `range` at `depth`, holding `split` when leaves keep theirs.
  const auto make_leaf = [&](std::size_t id, NodeRange range, std::uint64_t depth,
                             const SplitCandidate* split) {
    Node node = params.search_leaves && split != nullptr ? growth_detail::node_of(depth, *split)
                                                         : Node{};
    node.depth = depth;
    node.target = samples.leaf_label(range);
    made[id].node = node;
  };
  // Makes the node of `range` at `depth`: a leaf, or an open node.
  const auto make = [&](NodeRange range, std::uint64_t depth) {
    const std::size_t id = made.size();
    made.emplace_back();
    const NodeSummary summary = samples.summary(range);
    const bool leaf = rules.leaf_by_size(depth, range.size()) || rules.leaf_by_summary(summary);
    if (leaf && !params.search_leaves) {
      make_leaf(id, range, depth, nullptr);
      return id;
    }
    const SplitCandidate split = samples.search(range, depth);
    if (leaf || rules.leaf_by_split(summary, split)) {
      make_leaf(id, range, depth, &split);
      return id;
    }
    const double gain = (summary.weight / rules.root_weight) * (summary.impurity - split.exact_cost);
    open.push_back({gain, id, range, depth, split, samples.searched_n_left()});
    std::push_heap(open.begin(), open.end(), later);
    return id;
  };

  make(NodeRange{0, growth.size()}, 1);
  std::size_t n_leaves = 1;
  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), later);
    const Open task = open.back();
    open.pop_back();
    if (n_leaves >= params.max_leaf_nodes) {
      make_leaf(task.id, task.range, task.depth, &task.split);
      continue;
    }
    const std::size_t n_left = samples.partition_at(task.range, task.split, task.n_left);
    made[task.id].node = growth_detail::node_of(task.depth, task.split);
    ++n_leaves;
    if (n_left == 0) {
      // Nothing goes left (min_samples_leaf = 0): the right child is the
      // leaf at the end of the chain its samples would grow, as in depth-first
      // growth, and the split counts as a leaf all the same.
      const std::uint64_t leaf_depth =
          params.max_depth > task.depth ? params.max_depth : task.depth + 1;
      const std::size_t id = made.size();
      made.emplace_back();
      make_leaf(id, task.range, leaf_depth, &task.split);
      made[task.id].right = id;
      continue;
    }
    const std::size_t split_at = task.range.begin + n_left;
    const std::size_t left = make(NodeRange{task.range.begin, split_at}, task.depth + 1);
    const std::size_t right = make(NodeRange{split_at, task.range.end}, task.depth + 1);
    made[task.id].left = left;
    made[task.id].right = right;
  }

  // Pre-order, with an explicit stack: the right child waits below the left.
  NodeArray nodes;
  nodes.reserve(made.size());
  struct Pending {
    std::size_t id;
    std::size_t parent;  // whose right child this is, or kNoChild
  };
  std::vector<Pending> pending{{0, Node::kNoChild}};
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    const std::size_t index = nodes.size();
    if (at.parent != Node::kNoChild) nodes[at.parent].right_child_node = index;
    nodes.push_back(made[at.id].node);
    if (made[at.id].right != Node::kNoChild) pending.push_back({made[at.id].right, index});
    if (made[at.id].left != Node::kNoChild) {
      nodes[index].left_child_node = index + 1;
      pending.push_back({made[at.id].left, Node::kNoChild});
    }
  }
  return nodes;
}

// The growth of presorted samples under `params`.
template <typename Growth>
NodeArray grow_presorted(TrainingSet& data, const typename Growth::Coding& coding,
                         const GrowthParams& params) {
  Growth samples(data, coding, params);
  GrowthRules rules(params);
  // Read by the impurity-decrease rule and by best-first growth's priority.
  if (rules.reads_summary() || params.max_leaf_nodes != 0) {
    rules.root_weight = samples.summary(NodeRange{0, samples.size()}).weight;
  }
  if (params.max_leaf_nodes != 0) return grow_best_first(rules, samples);
  return grow_in_subtrees(1, rules, samples);
}

// Throws std::invalid_argument for parameters no growth is defined for
// (the bindings check theirs first, with their own messages).
void check_params(const GrowthParams& params) {
  if (params.criterion != Criterion::gini && params.criterion != Criterion::entropy &&
      !is_regression(params.criterion)) {
    throw std::invalid_argument("unknown criterion");
  }
  if (params.leaf_rule != LeafRule::first_most_frequent && params.leaf_rule != LeafRule::heaviest) {
    throw std::invalid_argument("unknown leaf rule");
  }
  // Every weight and decrease limit has its rule, infinities and NaN too (a
  // NaN limit is never met): the bindings refuse what users should not give.
  if (params.max_leaf_nodes == 1) throw std::invalid_argument("max_leaf_nodes must be 0 or at least 2");
}

// Every sum a regression takes stays finite when each |y| is at most 2^500
// (a group's Q / W and m^2, weighted means of squares, then below 2^1000)
// and the set's weight W and sum Q of (w * y) * y keep Q below 2^1000 and
// W^3 Q below 2^998: a group's s^2 is at most W Q (Cauchy-Schwarz),
// Friedman's d^2 at most 4 W^3 Q, and sums of the same terms in other orders
// differ from these by far less than the margins. Beyond, an impurity or a
// cost could overflow, and the tree could not be saved.
void check_regression_scale(const TrainingSet& data, bool poisson) {
  const std::span<const double> targets = data.targets();
  double w_total = 0.0;
  double q_total = 0.0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double y = targets[i];
    if (!(std::fabs(y) <= 0x1p500)) {
      throw InvalidTrainingDataError("Invalid training data: target " + std::to_string(i) +
                                     (std::isfinite(y) ? " is beyond 2^500 in magnitude"
                                                       : " is not finite"));
    }
    if (poisson && y < 0.0) {
      throw InvalidTrainingDataError("Invalid training data: target " + std::to_string(i) +
                                     " is negative, which Poisson regression does not allow");
    }
    const double w = data.weight_of(i);
    w_total = w_total + w;
    q_total = q_total + (w * y) * y;
  }
  const double scale = ((q_total * w_total) * w_total) * w_total;
  if (!(q_total < 0x1p1000) || !(scale < 0x1p998)) {
    throw InvalidTrainingDataError(
        "Invalid training data: targets and weights too large for exact regression sums (the "
        "sum of w * y^2 must stay below 2^1000 and, times the total weight cubed, below 2^998)");
  }
}

// Whether `params` are the class's rules, which growth set by set follows.
bool class_rules(const GrowthParams& params) noexcept {
  const GrowthParams of_class = GrowthParams::of_class(params.max_depth);
  return params.min_samples_split == of_class.min_samples_split &&
         params.min_samples_leaf == of_class.min_samples_leaf &&
         params.min_weight_leaf == of_class.min_weight_leaf &&
         params.min_impurity_decrease == of_class.min_impurity_decrease &&
         params.max_features == 0 && params.max_leaf_nodes == 0 &&
         params.criterion == of_class.criterion && params.leaf_rule == of_class.leaf_rule &&
         params.splitter == of_class.splitter && params.stop_when_pure == of_class.stop_when_pure &&
         params.search_leaves == of_class.search_leaves;
}

}  // namespace

NodeArray grow_nodes(TrainingSet data, std::uint64_t max_depth) {
  return grow_nodes_keeping_rows(data, GrowthParams::of_class(max_depth));
}

NodeArray grow_nodes_keeping_rows(TrainingSet& data, const GrowthParams& params) {
  check_params(params);
  for (const double w : data.weights()) {
    if (!(w >= 0.0) || w == std::numeric_limits<double>::infinity()) {
      throw std::invalid_argument("sample weights must be finite and at least 0");
    }
  }
  if (data.weighted() && data.weights().size() != data.size()) {
    throw std::invalid_argument("one sample weight per training pair is needed");
  }
  if (is_regression(params.criterion)) {
    if (data.targets().size() != data.size() || data.n_classes() != 1) {
      throw std::invalid_argument("a regression needs one target per training pair, all of one class");
    }
    check_regression_scale(data, params.criterion == Criterion::poisson);
  }
  NodeArray nodes;
  // Every strategy grows the same tree; presorting pays once rows share a length.
  if (const auto coding = PresortedGrowth::coding_for(data)) {
    nodes = grow_presorted<PresortedGrowth>(data, *coding, params);
  } else if (const auto wide_coding = WidePresortedGrowth::coding_for(data)) {
    nodes = grow_presorted<WidePresortedGrowth>(data, *wide_coding, params);
  } else {
    if (!class_rules(params) || data.weighted()) {
      throw InvalidTrainingDataError(
          "Invalid training data: these growth parameters need rows of one length, at least "
          "one feature and fewer than 2^32 rows");
    }
    std::vector<std::size_t> order(data.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    SetGrowth samples(RowSet{&data, order});
    grow_tree(nodes, 1, params.max_depth, samples);
  }
  // The array doubled as it grew; the model keeps it for its lifetime.
  nodes.shrink_to_fit();
  return nodes;
}

}  // namespace kavro
