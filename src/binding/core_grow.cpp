// grow: its arguments read and checked, then growth with the counts of every
// node, without the interpreter lock for all but tiny sets.
#include "binding/core_grow.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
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
#include "binding/sequence_path.h"
#include "learner/grown_tree.h"
#include "learner/training_set.h"
#include "model/tree_state.h"

namespace kavro::binding::core {

namespace {

// Three names are required, and 14 of the 15 may be given by position, which leaves splitter
// keyword-only. The functions below read the arguments by index (a[5] is max_depth, a[14]
// splitter), so a name added or moved here needs the same change in params_of and grow_entry.
const Parameters<15> kGrowParameters{
    "grow()",
    3,
    {"X", "y", "n_labels", "sample_weight", "criterion", "max_depth", "min_samples_split",
     "min_samples_leaf", "min_weight_leaf", "min_impurity_decrease", "max_features", "seed",
     "max_leaf_nodes", "class_rules", "splitter"},
    14};

// The growth parameters the arguments ask for, checked.
GrowthParams params_of(const std::array<PyObject*, 15>& a) {
  // Read before the class_rules branch, as the splitter is below, because both kinds of growth use
  // or check them.
  const std::uint64_t max_depth = to_u64_or(a[5], "max_depth", 0);
  bool class_rules = false;
  // An argument that was left out is nullptr here. A truth test can run Python code and fail, with
  // -1 and its exception pending.
  if (a[13] != nullptr) {
    const int truth = PyObject_IsTrue(a[13]);
    if (truth < 0) throw_pending_error();
    class_rules = truth != 0;
  }
  const Splitter splitter = a[14] != nullptr ? to_splitter(a[14], "splitter") : Splitter::best;
  if (class_rules) {
    if (splitter != Splitter::best) {
      raise(PyExc_ValueError, "class_rules grows the class's tree, which weighs every split: splitter must be 'best'");
    }
    // Returns before the other growth keywords are even converted, so a bad value among them
    // raises nothing when class_rules is true.
    return GrowthParams::of_class(max_depth);
  }

  GrowthParams params;
  params.max_depth = max_depth;
  // A criterion, min_weight_leaf or min_impurity_decrease left out keeps the value GrowthParams
  // starts with.
  if (a[4] != nullptr) params.criterion = to_criterion(a[4], "criterion");
  params.min_samples_split = to_u64_or(a[6], "min_samples_split", 2);
  params.min_samples_leaf = to_u64_or(a[7], "min_samples_leaf", 1);
  if (a[8] != nullptr) params.min_weight_leaf = to_double(a[8], "min_weight_leaf");
  if (a[9] != nullptr) params.min_impurity_decrease = to_double(a[9], "min_impurity_decrease");
  params.max_features = to_u64_or(a[10], "max_features", 0);
  params.seed = to_u64_or(a[11], "seed", 0);
  params.max_leaf_nodes = to_u64_or(a[12], "max_leaf_nodes", 0);
  params.splitter = splitter;
  // Runs once every field is set, so it judges the parameters as growth will get them.
  if (const std::optional<std::string> defect = growth_params_defect(params)) {
    raise(PyExc_ValueError, *defect);
  }
  return params;
}

// The items of a one-dimensional, contiguous buffer of 8-byte floats, where
// they are, `view` holding them; an empty span (no data) for anything else.
std::span<const double> contiguous_float64(PyObject* object, BufferView& view) {
  // An object without a usable buffer is no error here: the empty span tells the caller to convert
  // it instead.
  if (!view.acquire(object)) return {};
  const Py_buffer& v = view.get();
  const std::optional<ItemType> type = item_type(v.format);
  // Null strides mean contiguous items in the buffer protocol. A stride of 16 (every second item)
  // or -8 (a reversed array) is turned down, as a span steps 8 bytes at a time, and so is a
  // misaligned address, which may not be read as doubles.
  if (v.ndim != 1 || v.suboffsets != nullptr || !type || type->kind != ItemKind::float64 ||
      type->size != 8 || v.shape == nullptr || v.shape[0] == 0 ||
      (v.strides != nullptr && v.strides[0] != static_cast<Py_ssize_t>(sizeof(double))) ||
      reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) != 0) {
    return {};
  }
  view.pin(object);
  return {static_cast<const double*>(v.buf), static_cast<std::size_t>(v.shape[0])};
}

// The statistics' label columns widened to every label id 0..n_labels-1, so
// that value's column k is label k whether or not every label occurs.
void widen_labels(TreeArrays& tree, std::size_t n_labels) {
  const std::vector<std::int32_t> present = tree.labels;
  if (present.size() == n_labels) return;  // ids below n_labels, all there: 0..n_labels-1
  const std::size_t n_nodes = tree.node_count();
  // With labels {0, 2} present and n_labels 4, node 1's two values at 2 and 3 move to 1*4+0 = 4
  // and 1*4+2 = 6, while 5 and 7 stay 0. An id of n_labels or more would write into the next
  // node's row, or past the end for the last node.
  LargeVector<double> value(n_nodes * n_labels, 0.0);
  for (std::size_t k = 0; k < n_nodes; ++k) {
    for (std::size_t c = 0; c < present.size(); ++c) {
      value[k * n_labels + static_cast<std::size_t>(present[c])] = tree.value[k * present.size() + c];
    }
  }
  tree.value = std::move(value);
  // The label list has to grow together with the value table, since readers take the width of a
  // node's row from the number of labels.
  tree.labels.resize(n_labels);
  for (std::size_t c = 0; c < n_labels; ++c) tree.labels[c] = static_cast<std::int32_t>(c);
}

}  // namespace

// Everything that touches Python objects (reading, converting and checking the arguments) comes
// first, with the lock held. Growth then works on C++ data and pinned buffers alone, and the
// result is wrapped once the lock is back.
PyObject* grow_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const std::array<PyObject*, 15> a = bind(kGrowParameters, args, kwargs);
    const std::uint64_t n_labels = to_n_labels(a[2]);
    const GrowthParams params = params_of(a);

    // Lives outside the growth lambda, so the buffer of X is released after growth, when the lock
    // is held again.
    BufferView x_in_place;
    ConvertedRows converted = rows_of(a[0], x_in_place, [] {
      Purpose text{};
      std::snprintf(text.data(), text.size(), "for the rows of a grow (X)");
      return text;
    });
    RowMatrix rows = uniform_rows(std::move(converted));
    // The counts are taken now because rows is moved into the training set, while the lock
    // decision and the memory message still need them.
    const std::size_t n_rows = rows.n_rows();
    const std::size_t n_features = rows.n_columns();

    // A regression's y holds its real targets, and every row is of one class.
    const bool regression = is_regression(params.criterion);
    LargeVector<double> targets;
    std::vector<std::int32_t> labels;
    if (regression) {
      targets = with_memory_purpose([&] { return to_numbers(a[1], "y", false); }, [] {
        Purpose text{};
        std::snprintf(text.data(), text.size(), "for the targets of a grow (y)");
        return text;
      });
      check_targets(targets, n_rows);
      labels = with_memory_purpose([&] { return std::vector<std::int32_t>(n_rows, 0); }, [] {
        Purpose text{};
        std::snprintf(text.data(), text.size(), "for the labels of a grow (y)");
        return text;
      });
    } else {
      labels = with_memory_purpose([&] { return convert_labels(a[1]); }, [] {
        Purpose text{};
        std::snprintf(text.data(), text.size(), "for the labels of a grow (y)");
        return text;
      });
    }
    // A regression's labels are all 0, one per row.
    if (!regression) check_labels(labels, n_rows, n_labels);
    // Weights of a contiguous float64 buffer are read in place (the view
    // held until growth ends), others converted.
    std::optional<LargeVector<double>> weights;
    BufferView weights_view;
    std::span<const double> weights_in_place;
    // None and a left-out argument both mean no weights; neither holder is then filled and the
    // training set gets none.
    if (a[3] != nullptr && a[3] != Py_None) {
      weights_in_place = contiguous_float64(a[3], weights_view);
      if (weights_in_place.data() == nullptr) weights = to_numbers(a[3], "sample_weight", true);
      check_weights(weights ? std::span<const double>(*weights) : weights_in_place, n_rows);
    }
    if (n_rows == 0) raise(PyExc_ValueError, "X has no rows: a tree needs at least one");

    TreeArrays tree = with_memory_purpose(
        [&] {
          // 127 rows are grown with the lock held, 128 without it.
          return run_work(n_rows >= kGrowRowsWithoutLock, [&] {
            TrainingSet data(std::move(rows), labels);
            labels = {};
            if (regression) data.set_targets(std::move(targets));
            if (weights) {
              data.set_weights(std::move(*weights));
            } else if (weights_in_place.data() != nullptr) {
              data.borrow_weights(weights_in_place);
            }
            TreeArrays grown = tree_arrays_of(grow_with_statistics(std::move(data), params));
            // Done inside the same work, so it too runs without the lock for larger sets, and
            // running out of memory here is reported as part of the grow. A regression's value
            // columns are left as they are, whatever n_labels was given.
            if (!regression) widen_labels(grown, static_cast<std::size_t>(n_labels));
            return grown;
          });
        },
        [&] {
          Purpose text{};
          // One row of three features reads "for a grow of 1 row and 3 features".
          std::snprintf(text.data(), text.size(), "for a grow of %zu row%s and %zu feature%s", n_rows,
                        n_rows == 1 ? "" : "s", n_features, n_features == 1 ? "" : "s");
          return text;
        });
    return new_tree(std::move(tree));
  });
}

}  // namespace kavro::binding::core
