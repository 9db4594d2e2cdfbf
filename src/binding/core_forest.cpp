// grow_forest, the Forest type and _forest_from_state: arguments read and
// checked with the lock held, growth and walks without it, on the shared pool
// or on a pool of the call's own size (n_jobs).
#include "binding/core_forest.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/buffer_format.h"
#include "binding/buffer_view.h"
#include "binding/captured_error.h"
#include "binding/convert.h"
#include "binding/core_args.h"
#include "binding/core_rows.h"
#include "binding/core_tree_type.h"
#include "binding/entry.h"
#include "binding/py_compat.h"
#include "binding/sequence_path.h"
#include "binding/state_object.h"
#include "common/errors.h"
#include "common/worker_pool.h"
#include "forest/forest_growth.h"
#include "model/cost_complexity.h"
#include "model/forest_store.h"
#include "model/tree_state.h"

namespace kavro::binding::core {

namespace {

// What a Forest object holds, never changed once made: the forest's state
// (the one copy of its trees' statistics, which pickling hands over as it is)
// and the store its walks read; a tree in columns is made when asked for.
struct CoreForest {
  // Declared first because members are initialised in declaration order: the two references below
  // bind to parts of this member, so it must already exist when they do.
  SavedForest saved;
  // This and `store` point into this object's own `saved`. A copied CoreForest would keep pointing
  // into its source, so forests are built in place by make_shared and passed around by shared_ptr.
  const ForestInfo& info;
  const ForestStore& store;

  explicit CoreForest(SavedForest forest) : saved(std::move(forest)), info(saved.info), store(saved.store) {}
  // Trees in columns are first encoded into a SavedForest, so this path ends with the same single
  // saved state as a grown or unpickled forest. forest_pruned comes this way.
  CoreForest(const ForestInfo& forest_info, std::span<const TreeArrays> trees)
      : CoreForest(forest_of_trees(forest_info, trees)) {}
};

// Python allocates and frees this struct as raw memory and runs no C++ constructor or destructor
// on it. The pointer's lifetime is therefore managed by hand: new_forest constructs it,
// forest_dealloc destroys it.
struct ForestObject {
  PyObject_HEAD
  std::shared_ptr<const CoreForest> forest;
};

// A static type object starts with one reference that is never given back, so its count cannot
// fall to zero. Everything else about the type is filled in by register_forest.
PyTypeObject make_empty_type() {
  PyTypeObject type{};
  compat::set_refcount(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  return type;
}
PyTypeObject forest_type = make_empty_type();
PyObject* rebuild_function = nullptr;  // never released: lives as long as the module
// tp_name points into this string's characters, so it must stay alive and unchanged as long as the
// type does.
const std::string* forest_type_name = nullptr;

// Returns a reference to the pointer inside the Python object, without a new share. Code that goes
// on to work without the lock copies it first, so the forest outlives the walk whatever happens to
// `self`.
const std::shared_ptr<const CoreForest>& forest_of(PyObject* self) {
  return reinterpret_cast<ForestObject*>(self)->forest;
}

// Needs the lock, and a type already made ready by register_forest, since tp_alloc is inherited
// there.
PyRef new_forest(std::shared_ptr<const CoreForest> forest) {
  PyObject* const object = forest_type.tp_alloc(&forest_type, 0);
  if (object == nullptr) throw_pending_error();
  // tp_alloc hands back zeroed memory, not a live shared_ptr, so the pointer is constructed in
  // place; a plain assignment would act on an object that does not exist yet.
  new (&reinterpret_cast<ForestObject*>(object)->forest) std::shared_ptr<const CoreForest>(std::move(forest));
  return PyRef::steal(object);
}

void forest_dealloc(PyObject* self) {
  CallScope scope;
  // Must come before tp_free, which releases only the raw memory. The forest itself goes here if
  // no running walk or other holder still shares it.
  reinterpret_cast<ForestObject*>(self)->forest.~shared_ptr();
  forest_type.tp_free(self);
}

// The pool of a call: the shared one, or one of n_jobs threads (started for
// the call, joined at its end) when n_jobs is given and positive.
class CallPool {
 public:
  explicit CallPool(PyObject* n_jobs) {
    // Not given, None and 0 all leave `own_` empty, and get() then falls back to the shared pool.
    if (n_jobs == nullptr || n_jobs == Py_None) return;
    const std::uint64_t n = to_u64(n_jobs, "n_jobs");
    // The minimum is taken in 64 bits, before the narrowing cast. Cast first, 2^32 + 1 would turn
    // into 1 thread with a 32-bit int.
    if (n != 0) own_.emplace(static_cast<int>(std::min<std::uint64_t>(n, kMaxThreads)));
  }
  WorkerPool& get() { return own_ ? *own_ : WorkerPool::shared(); }

 private:
  std::optional<WorkerPool> own_;
};

// Writes into a fixed buffer, and snprintf cuts a longer text to fit. For example "a prediction"
// with 1 gives "for a prediction of 1 row", and with 2 "for a prediction of 2 rows".
Purpose purpose(const char* what, std::size_t n_rows) {
  Purpose text{};
  std::snprintf(text.data(), text.size(), "for %s of %zu row%s", what, n_rows, n_rows == 1 ? "" : "s");
  return text;
}

// The fallback stands only for an argument that was not given. An explicit None is an object like
// any other and reads as false, even where the fallback is true.
bool truth_of(PyObject* object, bool fallback) {
  if (object == nullptr) return fallback;
  // PyObject_IsTrue runs the object's own code and returns -1 with an exception set when that
  // fails, so the negative case has to be taken before the result is used as a truth value.
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) throw_pending_error();
  return truth != 0;
}

// The order of the names below fixes the index by which forest_params_of and grow_forest_entry
// read each argument: "n_jobs" is a[18], for instance. A new name goes at the end, with this count
// raised; one inserted earlier would shift the indices after it.
constexpr std::size_t kGrowArgs = 21;
const Parameters<kGrowArgs> kGrowForestParameters{
    "grow_forest()",
    3,
    {"X", "y", "n_labels", "sample_weight", "n_estimators", "bootstrap", "max_samples", "seed", "criterion",
     "max_depth", "min_samples_split", "min_samples_leaf", "min_weight_leaf", "min_weight_fraction_leaf",
     "min_impurity_decrease", "max_features", "max_leaf_nodes", "first_tree", "n_jobs", "balanced_subsample",
     "splitter"},
    20};

// Turns the bound arguments into growth parameters, with the lock held because the conversions
// call into Python. Arguments tested against null here keep the default of ForestParams or
// GrowthParams when not given; the others state their fallback in the call.
ForestParams forest_params_of(const std::array<PyObject*, kGrowArgs>& a) {
  ForestParams forest;
  forest.n_trees = to_u64_or(a[4], "n_estimators", 100);
  // to_u64 already refuses negatives, so zero and the upper bound are what remain. The bound also
  // keeps the per-tree vector in grow_forest_entry to at most 2^31 entries.
  if (forest.n_trees == 0 || forest.n_trees > (std::uint64_t{1} << 31)) {
    raise(PyExc_ValueError, "n_estimators must be from 1 to 2**31, not " + std::to_string(forest.n_trees));
  }
  forest.bootstrap = truth_of(a[5], true);
  forest.max_samples = to_u64_or(a[6], "max_samples", 0);
  forest.seed = to_u64_or(a[7], "seed", 0);
  forest.first_tree = to_u64_or(a[17], "first_tree", 0);
  forest.balanced_subsample = truth_of(a[19], false);
  GrowthParams& params = forest.tree;
  if (a[8] != nullptr) params.criterion = to_criterion(a[8], "criterion");
  params.max_depth = to_u64_or(a[9], "max_depth", 0);
  params.min_samples_split = to_u64_or(a[10], "min_samples_split", 2);
  params.min_samples_leaf = to_u64_or(a[11], "min_samples_leaf", 1);
  if (a[12] != nullptr) params.min_weight_leaf = to_double(a[12], "min_weight_leaf");
  if (a[13] != nullptr) {
    forest.min_weight_fraction_leaf = to_double(a[13], "min_weight_fraction_leaf");
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // which makes the whole condition true. Both 0 and 0.5 are accepted.
    if (!(forest.min_weight_fraction_leaf >= 0.0 && forest.min_weight_fraction_leaf <= 0.5)) {
      raise(PyExc_ValueError, "min_weight_fraction_leaf must be from 0 to 0.5");
    }
  }
  if (a[14] != nullptr) params.min_impurity_decrease = to_double(a[14], "min_impurity_decrease");
  params.max_features = to_u64_or(a[15], "max_features", 0);
  params.max_leaf_nodes = to_u64_or(a[16], "max_leaf_nodes", 0);
  if (a[20] != nullptr) params.splitter = to_splitter(a[20], "splitter");
  // Runs after the last field of `params` is set, so it judges the values as a whole. A growth
  // parameter read below this line would escape it.
  if (const std::optional<std::string> defect = growth_params_defect(params)) raise(PyExc_ValueError, *defect);
  if (is_class_rules(params)) {
    raise(PyExc_ValueError, "a forest's trees grow under the package's rules, not the class's");
  }
  // Depends on the criterion, so it can be decided only once that has been read or left at its
  // default.
  if (forest.balanced_subsample && is_regression(params.criterion)) {
    raise(PyExc_ValueError, "balanced_subsample weighs classes: it takes no regression criterion");
  }
  return forest;
}

// Works in three stages: arguments are read and checked with the lock held, the trees are grown
// and encoded inside run_work, and the finished forest is wrapped in a Python object with the lock
// held again. No Python object may be touched in the middle stage.
PyObject* grow_forest_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const std::array<PyObject*, kGrowArgs> a = bind(kGrowForestParameters, args, kwargs);
    const std::uint64_t n_labels = to_n_labels(a[2]);
    const ForestParams params = forest_params_of(a);
    // Made before X is converted, so a bad n_jobs is reported before that work is spent. Its
    // threads, if it has its own, last until this lambda ends.
    CallPool pool(a[18]);

    // Declared ahead of the rows and so destroyed after them, once growth is over and the lock is
    // back.
    BufferView x_in_place;
    ConvertedRows converted = rows_of(a[0], x_in_place, [] { return purpose("the rows (X)", 0); });
    const RowMatrix rows = uniform_rows(std::move(converted));
    const std::size_t n_rows = rows.n_rows();
    // A regression's y holds its real targets (n_labels is then unused, as
    // grow's is: every row is of the one class).
    const bool regression = is_regression(params.tree.criterion);
    // Only one of `targets` and `labels` is filled, by the kind of criterion; the growth call
    // further down takes the same branch and reads the filled one.
    LargeVector<double> targets;
    std::vector<std::int32_t> labels;
    if (regression) {
      targets = with_memory_purpose([&] { return to_numbers(a[1], "y", false); },
                                    [] { return purpose("the targets (y)", 0); });
      check_targets(targets, n_rows);
    } else {
      labels = with_memory_purpose([&] { return convert_labels(a[1]); }, [] { return purpose("the labels (y)", 0); });
      check_labels(labels, n_rows, n_labels);
    }
    // Stays empty when sample_weight is not given or is None, and growth receives it that way.
    LargeVector<double> weights;
    if (a[3] != nullptr && a[3] != Py_None) {
      weights = to_numbers(a[3], "sample_weight", true);
      check_weights(weights, n_rows);
    }
    // Comes after the length checks, so this message is for an X and y that are both empty. No
    // rows with three labels fails in check_labels first.
    if (n_rows == 0) raise(PyExc_ValueError, "X has no rows: a forest needs at least one");

    // Besides the shape, this keeps the sampling settings, from which forest_oob later rebuilds
    // its parameters. It must be complete before growth starts, because the sink below encodes
    // each tree with it.
    ForestInfo info;
    info.n_features = rows.n_columns();
    info.n_labels = regression ? 1 : n_labels;
    info.seed = params.seed;
    info.max_samples = params.max_samples;
    info.bootstrap = params.bootstrap;
    std::shared_ptr<const CoreForest> forest = with_memory_purpose(
        [&] {
          return run_work(n_rows >= kGrowRowsWithoutLock, [&] {
            // Each tree is kept in its saved form as soon as it is grown, and
            // its columns go: the fit's memory grows with the forest, not
            // with every tree's statistics in columns at once.
            std::vector<std::vector<unsigned char>> parts(static_cast<std::size_t>(params.n_trees));
            // Each tree goes to the slot of its own index, so the forest's order does not depend
            // on which tree is finished first. The vector has its full size from the start and
            // must not be resized while growth runs, as that would move the slots.
            const TreeSink keep = [&](std::size_t i, TreeArrays&& tree) {
              parts[i] = encode_forest_state(info, std::span<const TreeArrays>(&tree, 1));
            };
            if (regression) {
              grow_regression_forest(rows, targets, weights, params, pool.get(), keep);
            } else {
              grow_forest(rows, labels, static_cast<std::size_t>(n_labels), weights, params, pool.get(), keep);
            }
            // The caller passed no saved state here, so a refusal to assemble the parts is
            // reported as an error of the growth, with the original reason kept in the message.
            try {
              return std::make_shared<const CoreForest>(forest_of_tree_states(info, std::move(parts)));
            } catch (const InvalidStateError& error) {
              throw LearnerError(std::string("a forest cannot hold these trees: ") + error.what());
            }
          });
        },
        [&] { return purpose("a forest grown on", n_rows); });
    return new_forest(std::move(forest));
  });
}

// The inverse of forest_reduce: pickle calls it with the state object that method handed out. The
// view stays in scope until decoding ends, as `bytes` only points into what it holds.
PyObject* forest_from_state(PyObject* /*module*/, PyObject* state) {
  return run_entry([&] {
    const StateView view(state);
    const std::span<const unsigned char> bytes = view.bytes();
    // The size in bytes decides whether the lock is released, since the number of nodes is not
    // known before the state is decoded.
    std::shared_ptr<const CoreForest> forest = run_work(bytes.size() >= kNodesWithoutLock * 44, [&] {
      return std::make_shared<const CoreForest>(forest_of_state(bytes));
    });
    return new_forest(std::move(forest));
  });
}

// --- Forest methods ---

const Parameters<2> kWalkParameters{"Forest walk", 1, {"X", "n_jobs"}};

// Runs `walk(rows, pool)` on the rows of `x`, without the lock for many rows.
template <typename Walk>
auto walk_rows(PyObject* self, PyObject* args, PyObject* kwargs, const char* what, const Walk& walk) {
  // The order of the names in kWalkParameters gives this binding its meaning. `n_jobs` is null
  // when not given, which CallPool takes as the shared pool.
  const auto [x, n_jobs] = bind(kWalkParameters, args, kwargs);
  CallPool pool(n_jobs);
  BufferView in_place;
  ConvertedRows rows = rows_of(x, in_place, [&] { return purpose("the rows of X", 0); });
  const std::size_t n_rows = n_rows_of(rows);
  // A share of its own, not a reference into `self`: the walk may run without the lock and needs
  // the forest alive until it returns.
  const std::shared_ptr<const CoreForest> forest = forest_of(self);
  return with_memory_purpose(
      [&] {
        // The rows come in one of two forms, a matrix or separate vectors, and `walk` is
        // instantiated for both. std::visit needs one result type, so each walk must return the
        // same type for either form.
        return std::visit(
            [&](auto& converted) {
              // The work is counted in walks, one per row and tree: 200 rows through 50 trees
              // count as 10000, so a few rows in a large forest can also release the lock.
              return run_work(n_rows * forest->store.n_trees() >= kRowsWithoutLock, [&] {
                auto owned = std::move(converted);  // freed before the lock is taken back
                if constexpr (std::is_same_v<std::decay_t<decltype(owned)>, RowMatrix>) {
                  return walk(forest->store, owned, pool.get());
                } else {
                  return walk(forest->store, std::span<const std::vector<float>>(owned), pool.get());
                }
              });
            },
            rows);
      },
      [&] { return purpose(what, n_rows); });
}

template <typename T>
PyRef owned_column(std::shared_ptr<LargeVector<T>> owned, std::size_t width) {
  // Address and size are read before the pointer is moved from. Inside the call they could be
  // evaluated after the move, when `owned` is already null.
  const T* const data = owned->data();
  const std::size_t size = owned->size();
  // The column takes over the share, so the values are handed to Python without a copy. Callers
  // pass the row width for tables with a line per row, and 0 for flat arrays.
  return new_column<T>(std::shared_ptr<const void>(std::move(owned)), data, size, width, true);
}

PyObject* forest_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    auto leaves = walk_rows(self, args, kwargs, "an apply", [](const ForestStore& store, const auto& rows, WorkerPool& pool) {
      // Qualified with the namespace to name the model's walk, since this entry has the same name.
      return std::make_shared<LargeVector<std::int64_t>>(kavro::forest_apply(store, rows, pool));
    });
    // One leaf per row and tree, so the width is the number of trees: 3 rows in a forest of 10
    // give 30 values, 10 to a row.
    return owned_column(std::move(leaves), forest_of(self)->store.n_trees());
  });
}

PyObject* forest_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    auto proba = walk_rows(self, args, kwargs, "a prediction", [](const ForestStore& store, const auto& rows, WorkerPool& pool) {
      return std::make_shared<LargeVector<double>>(forest_predict(store, rows, pool));
    });
    // The width is the store's values per row, not the label count from `info`.
    return owned_column(std::move(proba), static_cast<std::size_t>(forest_of(self)->store.n_values));
  });
}

PyObject* forest_decision_path_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    auto path = walk_rows(self, args, kwargs, "a decision path", [](const ForestStore& store, const auto& rows, WorkerPool& pool) {
      // The leaves come first because the path is built from them. They are needed only inside
      // this walk and are freed when it returns.
      const LargeVector<std::int64_t> leaves = kavro::forest_apply(store, rows, pool);
      return std::make_shared<DecisionPath>(forest_decision_path(store, leaves, pool));
    });
    const std::shared_ptr<const CoreForest> forest = forest_of(self);
    auto offsets = std::make_shared<LargeVector<std::int64_t>>(forest->store.node_offset.size());
    // Copied as int64, the type of the other two columns. Each entry is where a tree's nodes start
    // in the forest's numbering, and the last is the total: trees of 3 and 5 nodes give 0, 3, 8.
    for (std::size_t t = 0; t < offsets->size(); ++t) (*offsets)[t] = static_cast<std::int64_t>(forest->store.node_offset[t]);
    // One owner for both `indptr` and `indices`, which point into the same DecisionPath; it is
    // freed only when neither column holds it any longer.
    const std::shared_ptr<const void> keep(path);
    PyRef indptr = new_column<std::int64_t>(keep, path->indptr.data(), path->indptr.size(), 0, true);
    PyRef indices = new_column<std::int64_t>(keep, path->indices.data(), path->indices.size(), 0, true);
    PyRef n_nodes_ptr = owned_column(std::move(offsets), 0);
    // PyTuple_Pack takes references of its own, so the three PyRefs still release theirs at the
    // end of the scope. The same holds for the pair in forest_oob.
    PyRef triple = PyRef::steal(PyTuple_Pack(3, indptr.get(), indices.get(), n_nodes_ptr.get()));
    if (!triple) throw_pending_error();
    return triple;
  });
}

// The training rows' out-of-bag sums and counts (forest_growth.h).
PyObject* forest_oob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const std::shared_ptr<const CoreForest> forest = forest_of(self);
    // Without bootstrap no row is left out of a tree, so there is nothing to estimate from; this
    // is settled before X is converted.
    if (!forest->info.bootstrap) raise(PyExc_ValueError, "Out of bag estimation only available if bootstrap=True");
    // Only the sampling fields are restored, from what the forest keeps; the remaining ones stay
    // at their defaults.
    ForestParams params;
    params.seed = forest->info.seed;
    params.bootstrap = true;
    params.max_samples = forest->info.max_samples;
    auto oob = walk_rows(self, args, kwargs, "out-of-bag predictions", [&](const ForestStore& store, const auto& rows, WorkerPool& pool) {
      if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, RowMatrix>) {
        return std::make_shared<OutOfBag>(out_of_bag(store, rows, params, pool));
      } else {
        // Without the lock: an error for the caller once it is taken back.
        throw InvalidTrainingDataError("out-of-bag predictions need rows of one length");
        // Not reached, but it gives this instantiation the same return type as the matrix one.
        // Without it the type would be deduced as void and the visit in walk_rows would not
        // compile.
        return std::shared_ptr<OutOfBag>();
      }
    });
    const std::shared_ptr<const void> keep(oob);
    PyRef sums = new_column<double>(keep, oob->sums.data(), oob->sums.size(),
                                    static_cast<std::size_t>(forest->store.n_values), true);
    // The counts are viewed in place as int64, not copied, so they share the owner of the sums.
    PyRef counts = new_column<std::int64_t>(keep, reinterpret_cast<const std::int64_t*>(oob->n_trees.data()),
                                            oob->n_trees.size(), 0, true);
    PyRef pair = PyRef::steal(PyTuple_Pack(2, sums.get(), counts.get()));
    if (!pair) throw_pending_error();
    return pair;
  });
}

const Parameters<1> kTreeParameters{"Forest.tree()", 1, {"i"}};

PyObject* forest_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [index] = bind(kTreeParameters, args, kwargs);
    // Counts from 0 and takes no negative index: to_u64 refuses -1, so it does not mean the last
    // tree as it would for a Python list.
    const std::uint64_t i = to_u64(index, "i");
    const std::shared_ptr<const CoreForest> forest = forest_of(self);
    const std::size_t n_trees = forest->store.n_trees();
    // Checked before the offsets are read at t and t + 1. Asking for 5 in a forest of 5 gives
    // "tree 5 of a forest of 5 trees".
    if (i >= n_trees) {
      raise(PyExc_IndexError, "tree " + std::to_string(i) + " of a forest of " + count_text(n_trees, "tree", "trees"));
    }
    const std::size_t t = static_cast<std::size_t>(i);
    const std::uint64_t n_nodes = forest->store.node_offset[t + 1] - forest->store.node_offset[t];
    // The two-argument forest_tree is the model's function that makes one tree in columns from the
    // saved state, not this entry. The local share keeps that state alive meanwhile.
    return new_tree(run_work(n_nodes >= kNodesWithoutLock, [&] { return forest_tree(forest->saved, t); }));
  });
}

const Parameters<1> kPrunedParameters{"Forest.pruned()", 1, {"ccp_alpha"}};

// Every tree pruned at ccp_alpha (model/cost_complexity.h).
PyObject* forest_pruned(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [alpha_object] = bind(kPrunedParameters, args, kwargs);
    const double alpha = to_double(alpha_object, "ccp_alpha");
    // The negated comparison refuses NaN along with negative values, and isfinite refuses positive
    // infinity, which would pass the first test.
    if (!(alpha >= 0.0) || !std::isfinite(alpha)) raise(PyExc_ValueError, "ccp_alpha must be finite and non-negative");
    const std::shared_ptr<const CoreForest> forest = forest_of(self);
    std::shared_ptr<const CoreForest> result = run_work(true, [&] {
      std::vector<TreeArrays> trees;
      trees.reserve(forest->store.n_trees());
      // Each tree is taken from the saved state and pruned into a new one, so this forest stays as
      // it was. The pruned trees are all held in columns until the new forest is encoded from
      // them.
      for (std::size_t t = 0; t < forest->store.n_trees(); ++t) trees.push_back(pruned(forest_tree(forest->saved, t), alpha));
      return std::make_shared<const CoreForest>(forest->info, trees);
    });
    return new_forest(std::move(result));
  });
}

// This forest's trees and then the others' in order (a warm start's, or
// chunks of one growth): the same features and labels, this forest's seed
// and sampling.
PyObject* forest_joined(PyObject* self, PyObject* args) {
  return run_entry([&] {
    const Py_ssize_t n_others = PyTuple_Size(args);
    if (n_others < 0) throw_pending_error();
    // Holds a share of every forest taking part, so that none can go while they are joined without
    // the lock. This one is first, which fixes the order of the trees and makes it the one the
    // others are compared with.
    std::vector<std::shared_ptr<const CoreForest>> parts{forest_of(self)};
    for (Py_ssize_t i = 0; i < n_others; ++i) {
      PyObject* const other = PyTuple_GetItem(args, i);  // borrowed
      if (other == nullptr) throw_pending_error();
      // An exact comparison is enough because the type cannot be subclassed. It must precede
      // forest_of, which casts without checking.
      if (Py_TYPE(other) != &forest_type) raise(PyExc_TypeError, "joined() takes Forests");
      parts.push_back(forest_of(other));
      if (parts.back()->info.n_features != parts[0]->info.n_features ||
          parts.back()->info.n_labels != parts[0]->info.n_labels ||
          parts.back()->store.kind != parts[0]->store.kind) {
        raise(PyExc_ValueError, "joined() needs forests of the same features, labels and kind of trees");
      }
    }
    std::shared_ptr<const CoreForest> joined = run_work(true, [&] {
      // Plain pointers into the forests held by `parts`, valid only as long as that vector is.
      std::vector<const SavedForest*> saved;
      for (const auto& part : parts) saved.push_back(&part->saved);
      return std::make_shared<const CoreForest>(joined_forests(saved));
    });
    return new_forest(std::move(joined));
  });
}

PyObject* forest_reduce(PyObject* self, PyObject* /*unused*/) {
  return run_entry([&] {
    const std::shared_ptr<const CoreForest> forest = forest_of(self);
    const PyRef state = state_to_python(forest->saved.state);
    // Set by register_forest once the module function exists.
    if (rebuild_function == nullptr) {
      PyErr_SetString(PyExc_SystemError, "the module has no _forest_from_state");
      throw_pending_error();
    }
    // Pickle's form: a callable and the tuple of its arguments, here the state alone. "O" adds a
    // reference to each object, so `state` still releases its own.
    PyRef reduced = PyRef::steal(Py_BuildValue("(O(O))", rebuild_function, state.get()));
    if (!reduced) throw_pending_error();
    return reduced;
  });
}

// PyDict_SetItemString does not take over the value's reference, unlike PyModule_AddObject; the
// PyRef passed by value drops its own on return, also when the call fails.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_pending_error();
}

PyObject* get_n_trees(PyObject* self, void*) {
  return run_entry([&] { return from_u64(forest_of(self)->store.n_trees()); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return run_entry([&] { return from_u64(forest_of(self)->info.n_features); });
}
PyObject* get_n_labels(PyObject* self, void*) {
  return run_entry([&] { return from_u64(forest_of(self)->info.n_labels); });
}
PyObject* get_node_count(PyObject* self, void*) {
  // The last offset is the end of the last tree's nodes, hence the total over all trees.
  return run_entry([&] { return from_u64(forest_of(self)->store.node_offset.back()); });
}
PyObject* get_store_bytes(PyObject* self, void*) {
  return run_entry([&] {
    // A plain reference is enough here: the lock is held throughout and `self` keeps the forest
    // alive.
    const CoreForest& forest = *forest_of(self);
    // Counts the walks' store and the saved state together, the latter by its capacity, so memory
    // reserved beyond its size is included.
    return from_u64(forest.store.memory_bytes() + forest.saved.state.capacity());
  });
}

PyObject* get_params(PyObject* self, void*) {
  return run_entry([&] {
    const CoreForest& forest = *forest_of(self);
    // The growth parameters are read from the first tree, whereas seed, max_samples and bootstrap
    // below come from the forest's own info. After joined(), the first tree is that of the forest
    // it was called on.
    const GrowthParams p = forest_tree_params(forest.saved, 0);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) throw_pending_error();
    const char* criterion = criterion_name(p.criterion);
    PyRef criterion_text = PyRef::steal(compat::new_str(criterion, static_cast<Py_ssize_t>(std::strlen(criterion))));
    if (!criterion_text) throw_pending_error();
    set_item(dict.get(), "criterion", std::move(criterion_text));
    set_item(dict.get(), "max_depth", from_u64(p.max_depth));
    set_item(dict.get(), "min_samples_split", from_u64(p.min_samples_split));
    set_item(dict.get(), "min_samples_leaf", from_u64(p.min_samples_leaf));
    set_item(dict.get(), "min_impurity_decrease", from_double(p.min_impurity_decrease));
    set_item(dict.get(), "max_features", from_u64(p.max_features));
    set_item(dict.get(), "max_leaf_nodes", from_u64(p.max_leaf_nodes));
    // Only where it is not the best split: the dicts of trees that weigh
    // every candidate stay as they were before thresholds were drawn.
    if (p.splitter != Splitter::best) {
      set_item(dict.get(), "splitter", from_text(splitter_name(p.splitter)));
    }
    set_item(dict.get(), "seed", from_u64(forest.info.seed));
    set_item(dict.get(), "max_samples", from_u64(forest.info.max_samples));
    set_item(dict.get(), "bootstrap", PyRef::borrow(forest.info.bootstrap ? Py_True : Py_False));
    return dict;
  });
}

// Methods taking keywords have a third parameter that PyCFunction lacks. The cast goes through
// void (*)() to avoid compilers' warnings on mismatched function types; METH_KEYWORDS in the table
// is what makes Python call with all three arguments, so the two must go together.
template <typename Function>
PyCFunction as_function(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef forest_methods[] = {
    {"apply", as_function(forest_apply), METH_VARARGS | METH_KEYWORDS, ""},
    {"predict_proba", as_function(forest_predict_proba), METH_VARARGS | METH_KEYWORDS, ""},
    {"decision_path", as_function(forest_decision_path_method), METH_VARARGS | METH_KEYWORDS, ""},
    {"oob", as_function(forest_oob), METH_VARARGS | METH_KEYWORDS, ""},
    {"tree", as_function(forest_tree), METH_VARARGS | METH_KEYWORDS, ""},
    {"pruned", as_function(forest_pruned), METH_VARARGS | METH_KEYWORDS, ""},
    {"joined", forest_joined, METH_VARARGS, ""},
    {"__reduce__", forest_reduce, METH_NOARGS, ""},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// Older Python headers declare the name as a plain char*, hence the const_cast. The null setter
// makes the attribute read-only.
#define KAVRO_GETTER(name, function) {const_cast<char*>(name), function, nullptr, nullptr, nullptr}
PyGetSetDef forest_getset[] = {
    KAVRO_GETTER("n_trees", get_n_trees),
    KAVRO_GETTER("n_features", get_n_features),
    KAVRO_GETTER("n_labels", get_n_labels),
    KAVRO_GETTER("node_count", get_node_count),
    KAVRO_GETTER("store_bytes", get_store_bytes),
    KAVRO_GETTER("params", get_params),
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};
#undef KAVRO_GETTER

// Has no sentinel because register_forest walks it with a range for. It must be static, as each
// function object keeps a pointer to its entry.
PyMethodDef module_functions[] = {
    {"grow_forest", as_function(grow_forest_entry), METH_VARARGS | METH_KEYWORDS, ""},
    {"_forest_from_state", forest_from_state, METH_O, ""},
};

}  // namespace

// Readies the type once per process, then adds it and the functions to the module. The ready flag
// lets a second call reuse the type, whose fields must not be filled in again.
void register_forest(PyObject* module) {
  if ((forest_type.tp_flags & Py_TPFLAGS_READY) == 0) {
    const char* const module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw_pending_error();
    // Python splits a static type's tp_name at the last dot: what precedes it becomes __module__,
    // the rest __name__.
    forest_type_name = new std::string(std::string(module_name) + ".Forest");  // lives with the type
    forest_type.tp_name = forest_type_name->c_str();
    forest_type.tp_basicsize = sizeof(ForestObject);
    forest_type.tp_itemsize = 0;
    forest_type.tp_dealloc = forest_dealloc;
    forest_type.tp_flags = compat::kClassFlags;  // not a base type, no GC
    forest_type.tp_doc = "";
    forest_type.tp_methods = forest_methods;
    forest_type.tp_getset = forest_getset;
    forest_type.tp_base = &PyBaseObject_Type;
    // No tp_new: forests come only from the module's functions.
    if (PyType_Ready(&forest_type) < 0) throw_pending_error();
  }
  // PyModule_AddObject takes over a reference only when it succeeds. The one added here is for the
  // module, and on failure it has to be dropped by hand.
  Py_INCREF(reinterpret_cast<PyObject*>(&forest_type));
  if (PyModule_AddObject(module, "Forest", reinterpret_cast<PyObject*>(&forest_type)) < 0) {
    Py_DECREF(reinterpret_cast<PyObject*>(&forest_type));
    throw_pending_error();
  }
  const PyRef name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
  if (!name) throw_pending_error();
  for (PyMethodDef& def : module_functions) {
    // The module's name is given to each function as its __module__; pickle uses it to find
    // _forest_from_state again when loading.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, nullptr, name.get()));
    if (!function) throw_pending_error();
    // On failure `function` still owns its reference and drops it as the exception leaves; only
    // after success is it released to the module.
    if (PyModule_AddObject(module, def.ml_name, function.get()) < 0) throw_pending_error();
    (void)function.release();  // the module took it
    if (std::strcmp(def.ml_name, "_forest_from_state") == 0) {
      PyObject* const added = PyObject_GetAttrString(module, def.ml_name);  // new reference, kept
      if (added == nullptr) throw_pending_error();
      // Drops the function kept by an earlier registration, if there was one, so forest_reduce
      // refers to the latest.
      Py_XDECREF(rebuild_function);
      rebuild_function = added;
    }
  }
}

}  // namespace kavro::binding::core
