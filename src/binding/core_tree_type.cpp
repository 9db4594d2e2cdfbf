// The Tree type of the package module: its instance record, its attributes
// (counts, labels, parameters, the columns), its methods (apply,
// decision_path, gather_leaf_rows, pruned, pruning_path, __reduce__), and the Column type that
// exports a column, or a result, as a read-only buffer.
#include "binding/core_tree_type.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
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
#include "binding/entry.h"
#include "binding/py_compat.h"
#include "binding/state_object.h"
#include "common/errors.h"
#include "model/cost_complexity.h"
#include "model/tree_state.h"

namespace kavro::binding::core {

// The depth is worked out once, so max_depth() need not scan the column: depths 0, 1, 1, 2, 2 give
// 2.
CoreTree::CoreTree(TreeArrays arrays) : arrays_(std::move(arrays)) {
  for (const std::int64_t depth : arrays_.depth) max_depth_ = std::max(max_depth_, depth);
}

// Gives the packed copy of the tree, or null, on which the walk reads the columns instead. Calls
// may come from several threads at once without the interpreter lock, so the copy is built at most
// once and not changed afterwards. The pointer is into this object, so a caller must keep the
// CoreTree alive while using it.
const PackedTree* CoreTree::packed_for(std::size_t n_rows) const {
  // A call too small to pay for the copy must not wait for one being built. The acquire load pairs
  // with the release store below: a thread that sees true also sees packed_ complete, and one that
  // sees false does not touch packed_, which another thread may be writing.
  if (!packed_copy_pays(n_rows, arrays_.node_count())) {
    // Made by an earlier call: it serves a few rows as well.
    return packed_built_.load(std::memory_order_acquire) && packed_ ? &*packed_ : nullptr;
  }
  // Threads that arrive during the build wait here, then share its result. As bad_alloc is caught
  // inside, a build that ran out of memory counts as done and is not tried again; any other
  // exception would leave the flag unset, and the next large call would build anew.
  std::call_once(packed_once_, [&] {
    try {
      packed_ = PackedTree::of(arrays_);
    } catch (const std::bad_alloc&) {
      // Only a faster way: without it the walk reads the columns.
    }
    // Set after a failed build as well, which is why the early return also tests packed_ itself.
    packed_built_.store(true, std::memory_order_release);
  });
  // No flag is needed here: returning from call_once already makes the builder's writes visible.
  return packed_ ? &*packed_ : nullptr;
}

namespace {

// --- Column objects ---

struct ColumnObject {
  // The header must come first, since the code casts between PyObject* and ColumnObject*. The
  // memory comes from tp_alloc, which runs no constructors, so new_column constructs keep in place
  // and column_dealloc destroys it by hand.
  PyObject_HEAD
  std::shared_ptr<const void> keep;
  // Points into memory that keep owns, or at kEmpty when there are no items.
  const void* data;
  Py_ssize_t itemsize;
  Py_ssize_t length;  // bytes
  int ndim;
  // Exported views point straight at shape, strides and format, so these must not change once
  // new_column has filled them.
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  // One letter and its terminating null.
  char format[2];
  // A call's own result (apply, decision_path), whose memory
  // nothing else reads: numpy gets it writable, as its own arrays are.
  bool writable;
};

PyTypeObject make_empty_type() {
  PyTypeObject type{};
  // The type objects are static, so they start with a reference of their own that nobody drops;
  // the count then does not fall to zero when a module lets go of them.
  compat::set_refcount(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  return type;
}

// Not usable until register_tree_types has run: tp_alloc, which new_column and new_tree call, is
// filled in by PyType_Ready.
PyTypeObject column_type = make_empty_type();
PyTypeObject tree_type = make_empty_type();
PyBufferProcs column_buffer_procs{};
PyObject* rebuild_function = nullptr;  // never released: lives as long as the module

// Any address will do for an empty buffer, but not null, which some consumers refuse.
const char kEmpty[8] = {};

int column_get_buffer(PyObject* self, Py_buffer* view, int flags) {
  ColumnObject& column = *reinterpret_cast<ColumnObject*>(self);
  // A consumer that does not ask for write access still gets a read-only column, with readonly
  // set. On refusal the protocol wants obj null along with the -1.
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && !column.writable) {
    PyErr_SetString(PyExc_BufferError, "a tree's columns are read-only");
    view->obj = nullptr;
    return -1;
  }
  view->buf = const_cast<void*>(column.data);
  // This reference belongs to the view, and PyBuffer_Release drops it. An array made over the
  // column therefore keeps the column, and through keep the memory, after the tree's Python object
  // is gone.
  Py_INCREF(self);
  view->obj = self;
  view->len = column.length;
  view->readonly = column.writable ? 0 : 1;
  view->itemsize = column.itemsize;
  // A consumer that did not ask for the format gets null and sees plain bytes, while itemsize
  // still gives the true size.
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? column.format : nullptr;
  // Without PyBUF_ND the consumer sees one flat block of len bytes, which is valid because the
  // items are always laid out contiguously.
  if ((flags & PyBUF_ND) == PyBUF_ND) {
    view->ndim = column.ndim;
    view->shape = column.shape;
  } else {
    view->ndim = 1;
    view->shape = nullptr;
  }
  // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared: a plain test for
  // non-zero would also match a request for the shape alone. Null strides are correct then, as the
  // layout is C-contiguous.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? column.strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// No view can still be open here, since each one holds a reference to the column. The shared
// pointer must be destroyed before tp_free, which knows nothing of C++ members.
void column_dealloc(PyObject* self) {
  CallScope scope;
  reinterpret_cast<ColumnObject*>(self)->keep.~shared_ptr();
  column_type.tp_free(self);
}

// For a two-dimensional column this counts rows: the value column of 5 nodes and 3 labels has
// length 5.
Py_ssize_t column_length(PyObject* self) { return reinterpret_cast<ColumnObject*>(self)->shape[0]; }

PySequenceMethods column_sequence_methods{};

// The letters are those of Python's struct module in native mode: q and d take 8 bytes, i and f
// take 4. A new item type needs a letter here and an instantiation of new_column below.
template <typename T>
constexpr char format_of() {
  if constexpr (std::is_same_v<T, std::int64_t>) return 'q';
  if constexpr (std::is_same_v<T, std::int32_t>) return 'i';
  if constexpr (std::is_same_v<T, float>) return 'f';
  if constexpr (std::is_same_v<T, double>) return 'd';
}

// --- Tree objects ---

struct TreeObject {
  // Laid out and managed like a ColumnObject: header first, the shared pointer constructed in
  // new_tree and destroyed in tree_dealloc. As the tree is shared and const, columns and running
  // calls can hold it independently of this object.
  PyObject_HEAD
  std::shared_ptr<const CoreTree> tree;
};

// The reference is good only while self lives; code that works without the lock takes a copy of
// the pointer first.
const std::shared_ptr<const CoreTree>& tree_of(PyObject* self) {
  return reinterpret_cast<TreeObject*>(self)->tree;
}
const TreeArrays& arrays_of(PyObject* self) { return tree_of(self)->arrays(); }

void tree_dealloc(PyObject* self) {
  CallScope scope;
  // The last holder of a large tree frees its columns here, at once.
  reinterpret_cast<TreeObject*>(self)->tree.~shared_ptr();
  tree_type.tp_free(self);
}

// For "an apply" and 1 row the text is "for an apply of 1 row". Text that does not fit the fixed
// array is cut, with its terminating null kept.
template <typename Purpose>
Purpose purpose_text(const char* what, std::size_t n_rows) {
  Purpose text{};
  std::snprintf(text.data(), text.size(), "for %s of %zu row%s", what, n_rows, n_rows == 1 ? "" : "s");
  return text;
}

// A column of the tree as a column object that keeps the tree's memory.
template <typename T, typename Vector>
PyRef tree_column(PyObject* self, const Vector& column, std::size_t width = 0) {
  const std::shared_ptr<const CoreTree>& tree = tree_of(self);
  // The pointer to void shares the tree's own reference count, so a single column keeps the whole
  // tree in memory, all its other columns included.
  return new_column<T>(std::shared_ptr<const void>(tree, tree.get()), column.data(), column.size(), width);
}

// One getter for every plain column: Member picks the vector and T must be its item type, or the
// call to new_column does not compile. Each read makes a new column object over the same memory.
template <auto Member, typename T>
PyObject* get_column(PyObject* self, void*) {
  return run_entry([&] { return tree_column<T>(self, arrays_of(self).*Member); });
}

PyObject* get_value(PyObject* self, void*) {
  return run_entry([&] {
    const TreeArrays& arrays = arrays_of(self);
    // The values are stored flat, one row after another: 5 nodes and 3 labels are 15 items, shown
    // as (5, 3). The width is at least 1 because new_column takes 0 to mean one dimension.
    return tree_column<double>(self, arrays.value, std::max<std::size_t>(arrays.n_labels(), 1));
  });
}

PyObject* get_node_count(PyObject* self, void*) {
  return run_entry([&] { return from_u64(arrays_of(self).node_count()); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return run_entry([&] { return from_u64(arrays_of(self).n_features); });
}
PyObject* get_n_labels(PyObject* self, void*) {
  return run_entry([&] { return from_u64(arrays_of(self).n_labels()); });
}
PyObject* get_max_depth(PyObject* self, void*) {
  return run_entry([&] { return from_i64(tree_of(self)->max_depth()); });
}
PyObject* get_has_statistics(PyObject* self, void*) {
  return run_entry([&] { return PyRef::borrow(arrays_of(self).has_statistics ? Py_True : Py_False); });
}

PyObject* get_labels(PyObject* self, void*) {
  return run_entry([&] {
    const std::vector<std::int32_t>& labels = arrays_of(self).labels;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(labels.size())));
    if (!tuple) throw_pending_error();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // The macro takes over the reference, hence release(). Should a conversion throw halfway,
      // the tuple is freed with its remaining slots null, which Python allows.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), from_i64(labels[i]).release());
    }
    return tuple;
  });
}

// The dict takes a reference of its own, so the one in value is dropped on return, whether or not
// the insertion worked.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_pending_error();
}

// A new dict on every read, so changing it does not reach the tree.
PyObject* get_params(PyObject* self, void*) {
  return run_entry([&] {
    const GrowthParams& p = arrays_of(self).params;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) throw_pending_error();
    const char* criterion = criterion_name(p.criterion);
    PyRef criterion_text = PyRef::steal(compat::new_str(criterion, static_cast<Py_ssize_t>(std::strlen(criterion))));
    if (!criterion_text) throw_pending_error();
    set_item(dict.get(), "criterion", std::move(criterion_text));
    set_item(dict.get(), "max_depth", from_u64(p.max_depth));
    set_item(dict.get(), "min_samples_split", from_u64(p.min_samples_split));
    set_item(dict.get(), "min_samples_leaf", from_u64(p.min_samples_leaf));
    set_item(dict.get(), "min_weight_leaf", from_double(p.min_weight_leaf));
    set_item(dict.get(), "min_impurity_decrease", from_double(p.min_impurity_decrease));
    set_item(dict.get(), "max_features", from_u64(p.max_features));
    set_item(dict.get(), "seed", from_u64(p.seed));
    set_item(dict.get(), "max_leaf_nodes", from_u64(p.max_leaf_nodes));
    // Only where it is not the best split: the dicts of trees that weigh
    // every candidate stay as they were before thresholds were drawn.
    if (p.splitter != Splitter::best) {
      set_item(dict.get(), "splitter", from_text(splitter_name(p.splitter)));
    }
    set_item(dict.get(), "class_rules", PyRef::borrow(is_class_rules(p) ? Py_True : Py_False));
    return dict;
  });
}

// The number after the name counts the required arguments: X here, X and table for the gather,
// while follow may be left out.
const Parameters<2> kApplyParameters{"Tree.apply()", 1, {"X", "follow"}};
const Parameters<2> kPathParameters{"Tree.decision_path()", 1, {"X", "follow"}};
const Parameters<3> kGatherParameters{"Tree.gather_leaf_rows()", 2, {"X", "table", "follow"}};
const Parameters<1> kPrunedParameters{"Tree.pruned()", 1, {"ccp_alpha"}};

// Left out means true. Anything else is judged by its Python truth, so an explicit None or 0 means
// false.
bool follow_of(PyObject* object) {
  if (object == nullptr) return true;
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) throw_pending_error();
  return truth != 0;
}

// `walk(arrays, rows, packed)` over the rows of `x` (a RowMatrix, or a span
// of rows), without the lock for many rows; its result is shared with the
// column that exports it.
template <typename Walk>
auto walk_rows_of(PyObject* self, PyObject* x, const char* what, const Walk& walk) {
  // Declared ahead of rows and outside the work, so that it is destroyed last and its buffer is
  // released with the lock held.
  BufferView in_place;
  ConvertedRows rows = rows_of(x, in_place, [] {
    Purpose text{};
    std::snprintf(text.data(), text.size(), "for the rows of X");
    return text;
  });
  // Counted now, because the walk moves the rows away and the memory message may need the number
  // afterwards.
  const std::size_t n_rows = n_rows_of(rows);
  // A pointer of its own keeps the tree, and the packed copy inside it, alive for the whole walk.
  const std::shared_ptr<const CoreTree> tree = tree_of(self);
  return with_memory_purpose(
      [&] {
        // The rows are either a RowMatrix or a vector of separate rows. std::visit needs one
        // return type, so walk must give the same result type for both forms.
        return std::visit(
            [&](auto& converted) {
              return run_work(n_rows >= kRowsWithoutLock, [&] {
                auto owned = std::move(converted);  // freed before the lock is taken back
                // Asked for inside the work, so that building the copy for a large call does not
                // hold up other Python threads either.
                const PackedTree* const packed = tree->packed_for(n_rows);
                if constexpr (std::is_same_v<std::decay_t<decltype(owned)>, RowMatrix>) {
                  return std::make_shared<decltype(walk(tree->arrays(), owned, packed))>(
                      walk(tree->arrays(), owned, packed));
                } else {
                  const std::span<const std::vector<float>> ragged(owned);
                  return std::make_shared<decltype(walk(tree->arrays(), ragged, packed))>(
                      walk(tree->arrays(), ragged, packed));
                }
              });
            },
            rows);
      },
      [&] { return purpose_text<Purpose>(what, n_rows); });
}

// Each row's leaf.
std::shared_ptr<LargeVector<std::int64_t>> leaves_of(PyObject* self, PyObject* x, bool follow, const char* what) {
  return walk_rows_of(self, x, what, [&](const TreeArrays& arrays, const auto& rows, const PackedTree* packed) {
    return apply(arrays, rows, follow, packed);
  });
}

template <typename Vector>
PyRef result_column(std::shared_ptr<Vector> owned) {
  using T = typename Vector::value_type;
  // Both are read before owned is moved. Within the call below the order in which arguments are
  // evaluated is not fixed, so owned could already be empty when asked for its data.
  const T* const data = owned->data();
  const std::size_t size = owned->size();
  return new_column<T>(std::shared_ptr<const void>(std::move(owned)), data, size, 0, true);
}

PyObject* tree_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [x, follow] = bind(kApplyParameters, args, kwargs);
    const bool follow_missing = follow_of(follow);
    return result_column(leaves_of(self, x, follow_missing, "an apply"));
  });
}

// Works in two passes: the rows are walked to their leaves, then the paths are made from the
// leaves and the tree alone. X is not read a second time, and follow matters only to the first
// pass.
PyObject* tree_decision_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [x, follow] = bind(kPathParameters, args, kwargs);
    const bool follow_missing = follow_of(follow);
    const std::shared_ptr<LargeVector<std::int64_t>> leaves =
        leaves_of(self, x, follow_missing, "a decision path");
    const std::shared_ptr<const CoreTree> tree = tree_of(self);
    auto path = with_memory_purpose(
        [&] {
          return run_work(leaves->size() >= kRowsWithoutLock,
                          [&] { return std::make_shared<DecisionPath>(decision_path(tree->arrays(), *leaves)); });
        },
        [&] { return purpose_text<Purpose>("a decision path", leaves->size()); });
    // Both columns share the one DecisionPath, which is freed when the last of them goes.
    const std::shared_ptr<const void> keep(path);
    PyRef indptr = new_column<std::int64_t>(keep, path->indptr.data(), path->indptr.size(), 0, true);
    PyRef indices = new_column<std::int64_t>(keep, path->indices.data(), path->indices.size(), 0, true);
    // PyTuple_Pack takes its own references, so the two PyRefs can drop theirs as usual.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, indptr.get(), indices.get()));
    if (!pair) throw_pending_error();
    return pair;
  });
}

// The rows of a table of one row per node: a C-contiguous float64 buffer of
// shape (node_count, width), width at least 1, held (and pinned) by `view`.
std::span<const double> node_table(PyObject* object, std::size_t node_count, BufferView& view,
                                   std::size_t& width) {
  const char* const expected = "table must be a C-contiguous float64 buffer of shape (node_count, width)";
  if (!view.acquire(object)) raise(PyExc_TypeError, expected);
  Py_buffer& v = view.get();
  // In the buffer protocol a null format stands for unsigned bytes, so such a buffer is refused
  // rather than read as doubles.
  const std::optional<ItemType> type = v.format != nullptr ? item_type(v.format) : std::nullopt;
  // A transposed or strided table is refused, not copied: the span returned below needs the rows
  // packed one after another. Testing ndim here also makes shape[1] valid to read afterwards.
  if (v.ndim != 2 || v.suboffsets != nullptr || !type || type->kind != ItemKind::float64 ||
      type->size != sizeof(double) || !PyBuffer_IsContiguous(&v, 'C')) {
    raise(PyExc_TypeError, expected);
  }
  // The table is indexed by node, so with 5 nodes a table of 4 rows would be read past its end for
  // leaf 4. Width 0 is refused because new_column would take it to mean one dimension.
  if (static_cast<std::size_t>(v.shape[0]) != node_count || v.shape[1] < 1) {
    raise(PyExc_ValueError, "table has shape (" + std::to_string(v.shape[0]) + ", " + std::to_string(v.shape[1]) +
                                "), the tree needs (" + std::to_string(node_count) + ", width >= 1)");
  }
  view.pin(object);
  width = static_cast<std::size_t>(v.shape[1]);
  return {static_cast<const double*>(v.buf), node_count * width};
}

PyObject* tree_gather_leaf_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [x, table_object, follow] = bind(kGatherParameters, args, kwargs);
    const bool follow_missing = follow_of(follow);
    // Must outlive the walk, which reads the caller's table in place and possibly without the
    // lock.
    BufferView table_view;
    std::size_t width = 0;
    const std::span<const double> table =
        node_table(table_object, arrays_of(self).node_count(), table_view, width);
    const std::shared_ptr<ResultVector<double>> gathered =
        walk_rows_of(self, x, "a gather of leaf rows",
                     [&](const TreeArrays& arrays, const auto& rows, const PackedTree* packed) {
                       return gather_leaf_rows(arrays, rows, follow_missing, table, width, packed);
                     });
    const double* const data = gathered->data();
    const std::size_t size = gathered->size();
    // The gathered values are flat; the width gives them back their rows, so 2 rows from a table
    // of width 3 are 6 items shown as (2, 3).
    return new_column<double>(std::shared_ptr<const void>(gathered), data, size, width, true);
  });
}

void require_statistics(const TreeArrays& arrays, const char* what) {
  if (!arrays.has_statistics) {
    raise(PyExc_ValueError, std::string(what) + " needs a tree with statistics (a tree read from a "
                                                "class model's state has none)");
  }
}

PyObject* tree_pruned(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [alpha_object] = bind(kPrunedParameters, args, kwargs);
    const double alpha = to_double(alpha_object, "ccp_alpha");
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too; isfinite then stops infinity.
    if (!(alpha >= 0.0) || !std::isfinite(alpha)) {
      raise(PyExc_ValueError, "ccp_alpha must be finite and non-negative");
    }
    const std::shared_ptr<const CoreTree> tree = tree_of(self);
    require_statistics(tree->arrays(), "pruned()");
    // The tree itself is const and stays as it was: the pruned arrays are a separate result, which
    // becomes a new Tree.
    TreeArrays result = run_work(tree->arrays().node_count() >= kNodesWithoutLock,
                                 [&] { return pruned(tree->arrays(), alpha); });
    return new_tree(std::move(result));
  });
}

PyObject* tree_pruning_path(PyObject* self, PyObject* /*unused*/) {
  return run_entry([&] {
    const std::shared_ptr<const CoreTree> tree = tree_of(self);
    require_statistics(tree->arrays(), "pruning_path()");
    auto path = std::make_shared<PruningPath>(run_work(tree->arrays().node_count() >= kNodesWithoutLock,
                                                       [&] { return pruning_path(tree->arrays()); }));
    // One owner for both arrays, as in tree_decision_path.
    const std::shared_ptr<const void> keep(path);
    PyRef alphas = new_column<double>(keep, path->ccp_alphas.data(), path->ccp_alphas.size());
    PyRef impurities = new_column<double>(keep, path->impurities.data(), path->impurities.size());
    PyRef pair = PyRef::steal(PyTuple_Pack(2, alphas.get(), impurities.get()));
    if (!pair) throw_pending_error();
    return pair;
  });
}

// Gives pickle the pair (_tree_from_state, (state,)), so loading calls that function with the
// encoded bytes. Encoding works on C++ data and may run without the lock; the Python objects are
// made after it.
PyObject* tree_reduce(PyObject* self, PyObject* /*unused*/) {
  return run_entry([&] {
    const std::shared_ptr<const CoreTree> tree = tree_of(self);
    const std::vector<unsigned char> encoded = run_work(
        tree->arrays().node_count() >= kNodesWithoutLock, [&] { return encode_tree_state(tree->arrays()); });
    const PyRef state = state_to_python(encoded);
    // Stays null until the module's setup hands the function to set_rebuild_function.
    if (rebuild_function == nullptr) {
      PyErr_SetString(PyExc_SystemError, "the module has no _tree_from_state");
      throw_pending_error();
    }
    PyRef reduced = PyRef::steal(Py_BuildValue("(O(O))", rebuild_function, state.get()));
    if (!reduced) throw_pending_error();
    return reduced;
  });
}

template <typename Function>
PyCFunction as_function(Function function) {
  // The detour through void (*)() avoids the compiler's warning about casting between function
  // types that do not match. Python picks the real signature from the flags, so a function taking
  // kwargs must be listed with METH_KEYWORDS.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef tree_methods[] = {
    {"apply", as_function(tree_apply), METH_VARARGS | METH_KEYWORDS, ""},
    {"decision_path", as_function(tree_decision_path), METH_VARARGS | METH_KEYWORDS, ""},
    {"gather_leaf_rows", as_function(tree_gather_leaf_rows), METH_VARARGS | METH_KEYWORDS, ""},
    {"pruned", as_function(tree_pruned), METH_VARARGS | METH_KEYWORDS, ""},
    {"pruning_path", tree_pruning_path, METH_NOARGS, ""},
    {"__reduce__", tree_reduce, METH_NOARGS, ""},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// The null after the getter is the setter, so assigning to any of these attributes raises
// AttributeError. An entry whose getter has a comma in its template arguments needs parentheses
// around it, or the macro would see too many arguments.
#define KAVRO_GETTER(name, function) {const_cast<char*>(name), function, nullptr, nullptr, nullptr}
PyGetSetDef tree_getset[] = {
    KAVRO_GETTER("node_count", get_node_count),
    KAVRO_GETTER("n_features", get_n_features),
    KAVRO_GETTER("n_labels", get_n_labels),
    KAVRO_GETTER("max_depth", get_max_depth),
    KAVRO_GETTER("labels", get_labels),
    KAVRO_GETTER("params", get_params),
    KAVRO_GETTER("has_statistics", get_has_statistics),
    KAVRO_GETTER("children_left", (get_column<&TreeArrays::children_left, std::int64_t>)),
    KAVRO_GETTER("children_right", (get_column<&TreeArrays::children_right, std::int64_t>)),
    KAVRO_GETTER("feature", (get_column<&TreeArrays::feature, std::int64_t>)),
    KAVRO_GETTER("threshold", (get_column<&TreeArrays::threshold, float>)),
    KAVRO_GETTER("split_cost", (get_column<&TreeArrays::split_cost, float>)),
    KAVRO_GETTER("depth", (get_column<&TreeArrays::depth, std::int64_t>)),
    KAVRO_GETTER("label", (get_column<&TreeArrays::label, std::int32_t>)),
    KAVRO_GETTER("n_node_samples", (get_column<&TreeArrays::n_node_samples, std::int64_t>)),
    KAVRO_GETTER("weighted_n_node_samples", (get_column<&TreeArrays::weighted_n_node_samples, double>)),
    KAVRO_GETTER("impurity", (get_column<&TreeArrays::impurity, double>)),
    KAVRO_GETTER("value", get_value),
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};
#undef KAVRO_GETTER

[[noreturn]] void throw_import_error(const char* message) {
  PyErr_SetString(PyExc_ImportError, message);
  throw_pending_error();
}

// "<module>.<name>", kept in `kept` for as long as the interpreter runs
// (the type refers to it): never freed.
const char* qualified_name(PyObject* module, const char* name, const std::string*& kept) {
  const char* const module_name = PyModule_GetName(module);
  if (module_name == nullptr) throw_pending_error();
  // Python takes the part before the last dot as the type's __module__, so the module's full name
  // has to be in front.
  kept = new std::string(std::string(module_name) + "." + name);
  return kept->c_str();
}
const std::string* column_type_name = nullptr;
const std::string* tree_type_name = nullptr;

}  // namespace

// The data must stay valid for as long as keep lives, and with a width other than 0 n_items must
// be a multiple of it. Nothing is copied.
template <typename T>
PyRef new_column(std::shared_ptr<const void> keep, const T* data, std::size_t n_items, std::size_t width,
                 bool writable) {
  PyObject* const object = column_type.tp_alloc(&column_type, 0);
  if (object == nullptr) throw_pending_error();
  ColumnObject& column = *reinterpret_cast<ColumnObject*>(object);
  column.writable = writable;
  // tp_alloc gives zeroed bytes, not a constructed shared_ptr, so it is constructed in place
  // rather than assigned. Nothing that can throw may come between the allocation and this line,
  // since column_dealloc would then destroy a pointer that was never made.
  new (&column.keep) std::shared_ptr<const void>(std::move(keep));
  column.data = n_items != 0 ? static_cast<const void*>(data) : static_cast<const void*>(kEmpty);
  column.itemsize = sizeof(T);
  column.length = static_cast<Py_ssize_t>(n_items * sizeof(T));
  column.format[0] = format_of<T>();
  column.format[1] = '\0';
  // 15 doubles with width 3 give shape (5, 3) and strides (24, 8); with width 0 they give shape
  // (15) and stride 8.
  if (width == 0) {
    column.ndim = 1;
    column.shape[0] = static_cast<Py_ssize_t>(n_items);
    column.strides[0] = sizeof(T);
  } else {
    column.ndim = 2;
    column.shape[0] = static_cast<Py_ssize_t>(n_items / width);
    column.shape[1] = static_cast<Py_ssize_t>(width);
    column.strides[0] = static_cast<Py_ssize_t>(width * sizeof(T));
    column.strides[1] = sizeof(T);
  }
  return PyRef::steal(object);
}

// The template's body is in this source file, so other files can link only to the item types
// instantiated here, the same four that format_of knows.
template PyRef new_column<std::int64_t>(std::shared_ptr<const void>, const std::int64_t*, std::size_t, std::size_t,
                                     bool);
template PyRef new_column<std::int32_t>(std::shared_ptr<const void>, const std::int32_t*, std::size_t, std::size_t,
                                     bool);
template PyRef new_column<float>(std::shared_ptr<const void>, const float*, std::size_t, std::size_t,
                                     bool);
template PyRef new_column<double>(std::shared_ptr<const void>, const double*, std::size_t, std::size_t,
                                     bool);

PyRef new_tree(TreeArrays arrays) {
  // Made before the Python object, so that running out of memory here leaves no half-built object
  // behind; what follows the allocation cannot throw.
  auto tree = std::make_shared<const CoreTree>(std::move(arrays));
  PyObject* const object = tree_type.tp_alloc(&tree_type, 0);
  if (object == nullptr) throw_pending_error();
  new (&reinterpret_cast<TreeObject*>(object)->tree) std::shared_ptr<const CoreTree>(std::move(tree));
  return PyRef::steal(object);
}

// The new reference is taken before the old one is dropped, so setting the same function again
// cannot free it in between.
void set_rebuild_function(PyObject* function) {
  Py_XINCREF(function);
  Py_XDECREF(rebuild_function);
  rebuild_function = function;
}

void register_tree_types(PyObject* module) {
  // The types are static and shared by the whole process. If the module is set up again they are
  // already ready, and filling them a second time would change types that live objects use; only
  // the adding to the module below is repeated.
  if ((column_type.tp_flags & Py_TPFLAGS_READY) == 0) {
    column_buffer_procs.bf_getbuffer = column_get_buffer;     // read-only, no copy
    column_sequence_methods.sq_length = column_length;        // len(): the first dimension
    column_type.tp_name = qualified_name(module, "Column", column_type_name);
    column_type.tp_basicsize = sizeof(ColumnObject);          // header, keeper, layout
    column_type.tp_itemsize = 0;                              // fixed size
    column_type.tp_dealloc = column_dealloc;                  // lets the memory go
#if KAVRO_PYTHON3
    column_type.tp_flags = compat::kClassFlags;               // not a base type, no GC
#else
    column_type.tp_flags = compat::kClassFlags | Py_TPFLAGS_HAVE_NEWBUFFER;  // and PEP 3118
#endif
    column_type.tp_doc = "";                                  // __doc__ is "", not None
    column_type.tp_as_buffer = &column_buffer_procs;          // the buffer protocol
    column_type.tp_as_sequence = &column_sequence_methods;    // len() only
    column_type.tp_base = &PyBaseObject_Type;                 // object
    // No tp_new: columns come only from trees and their methods.
    if (PyType_Ready(&column_type) < 0) {
      // The error from PyType_Ready is dropped, and the import fails with an ImportError naming
      // the type instead.
      CapturedError::fetch().discard();
      throw_import_error("An error occurred while initializing type Column");
    }
  }
  if ((tree_type.tp_flags & Py_TPFLAGS_READY) == 0) {
    tree_type.tp_name = qualified_name(module, "Tree", tree_type_name);
    tree_type.tp_basicsize = sizeof(TreeObject);              // header and shared tree
    tree_type.tp_itemsize = 0;                                // fixed size
    tree_type.tp_dealloc = tree_dealloc;                      // lets the tree go
    tree_type.tp_flags = compat::kClassFlags;                 // not a base type, no GC
    tree_type.tp_doc = "";                                    // __doc__ is "", not None
    tree_type.tp_methods = tree_methods;                      // apply, decision_path, ...
    tree_type.tp_getset = tree_getset;                        // counts, params, columns
    tree_type.tp_base = &PyBaseObject_Type;                   // object
    // No tp_new: trees come only from the module's functions.
    if (PyType_Ready(&tree_type) < 0) {
      CapturedError::fetch().discard();
      throw_import_error("An error occurred while initializing type Tree");
    }
  }
  for (auto [name, type] : {std::pair{"Tree", &tree_type}, std::pair{"Column", &column_type}}) {
    // PyModule_AddObject takes over a reference only when it succeeds. The extra one is therefore
    // made first and given back by hand on failure, which leaves the static type's own reference
    // untouched.
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
      Py_DECREF(reinterpret_cast<PyObject*>(type));
      throw_pending_error();
    }
  }
}

}  // namespace kavro::binding::core
