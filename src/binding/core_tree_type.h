#pragma once

// The package module's Tree type (an immutable fitted tree in column form)
// and its Column type (one column, or a call's result, exported as a
// read-only buffer without a copy).

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "binding/py_ref.h"
#include "model/tree_arrays.h"
#include "model/tree_walk.h"

namespace kavro::binding::core {

// What a Tree object holds: the columns, never changed once made, shared
// with the column objects that export them.
class CoreTree {
 public:
  explicit CoreTree(TreeArrays arrays);

  const TreeArrays& arrays() const noexcept { return arrays_; }
  // The deepest node's depth (the root's is 0).
  std::int64_t max_depth() const noexcept { return max_depth_; }
  // The packed copy for walking `n_rows` rows, made the first time it pays
  // (model/packed_walk.h), or null: the walk then reads the columns.
  const PackedTree* packed_for(std::size_t n_rows) const;

 private:
  TreeArrays arrays_;
  std::int64_t max_depth_ = 0;
  mutable std::once_flag packed_once_;
  mutable std::atomic<bool> packed_built_{false};
  mutable std::optional<PackedTree> packed_;
};

// Readies the Tree and Column types and adds Tree to `module`. Throws
// PythonError when they cannot be made or added.
void register_tree_types(PyObject* module);

// The function that pickles call to rebuild a tree from its state
// (`_tree_from_state` of the module): kept for the life of the process.
void set_rebuild_function(PyObject* function);

// A new Tree object holding `arrays`.
PyRef new_tree(TreeArrays arrays);

// A new column object over `n_items` items of `data` (shape (n_items,), or
// (n_items / width, width) when `width` is given), kept valid by `keep`.
template <typename T>
PyRef new_column(std::shared_ptr<const void> keep, const T* data, std::size_t n_items, std::size_t width = 0,
                 bool writable = false);

}  // namespace kavro::binding::core
