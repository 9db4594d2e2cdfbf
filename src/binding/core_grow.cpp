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

const Parameters<15> kGrowParameters{
    "grow()",
    3,
    {"X", "y", "n_labels", "sample_weight", "criterion", "max_depth", "min_samples_split",
     "min_samples_leaf", "min_weight_leaf", "min_impurity_decrease", "max_features", "seed",
     "max_leaf_nodes", "class_rules", "splitter"},
    14};

// The growth parameters the arguments ask for, checked.
GrowthParams params_of(const std::array<PyObject*, 15>& a) {
  const auto u64_or = [](PyObject* object, const char* name, std::uint64_t fallback) {
    return object != nullptr ? to_u64(object, name) : fallback;
  };
  const std::uint64_t max_depth = u64_or(a[5], "max_depth", 0);
  bool class_rules = false;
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
    return GrowthParams::of_class(max_depth);
  }

  GrowthParams params;
  params.max_depth = max_depth;
  if (a[4] != nullptr) params.criterion = to_criterion(a[4], "criterion");
  params.min_samples_split = u64_or(a[6], "min_samples_split", 2);
  params.min_samples_leaf = u64_or(a[7], "min_samples_leaf", 1);
  if (a[8] != nullptr) params.min_weight_leaf = to_double(a[8], "min_weight_leaf");
  if (a[9] != nullptr) params.min_impurity_decrease = to_double(a[9], "min_impurity_decrease");
  params.max_features = u64_or(a[10], "max_features", 0);
  params.seed = u64_or(a[11], "seed", 0);
  params.max_leaf_nodes = u64_or(a[12], "max_leaf_nodes", 0);
  params.splitter = splitter;
  if (const std::optional<std::string> defect = growth_params_defect(params)) {
    raise(PyExc_ValueError, *defect);
  }
  return params;
}

// A one-dimensional buffer of 8-byte floats, read where it is; nothing for
// any other object (read as a sequence then).
std::optional<LargeVector<double>> float64_buffer(PyObject* object) {
  BufferView view;
  if (!view.acquire(object)) return std::nullopt;
  const Py_buffer& v = view.get();
  const std::optional<ItemType> type = item_type(v.format);
  if (v.ndim != 1 || v.suboffsets != nullptr || !type || type->kind != ItemKind::float64 ||
      type->size != 8 || v.shape == nullptr) {
    return std::nullopt;
  }
  const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : static_cast<Py_ssize_t>(sizeof(double));
  LargeVector<double> weights(static_cast<std::size_t>(v.shape[0]));
  const char* const first = static_cast<const char*>(v.buf);
  for (Py_ssize_t i = 0; i < v.shape[0]; ++i) weights[static_cast<std::size_t>(i)] = load_item<double>(first + i * stride);
  return weights;
}

// The items of a one-dimensional, contiguous buffer of 8-byte floats, where
// they are, `view` holding them; an empty span (no data) for anything else.
std::span<const double> contiguous_float64(PyObject* object, BufferView& view) {
  if (!view.acquire(object)) return {};
  const Py_buffer& v = view.get();
  const std::optional<ItemType> type = item_type(v.format);
  if (v.ndim != 1 || v.suboffsets != nullptr || !type || type->kind != ItemKind::float64 ||
      type->size != 8 || v.shape == nullptr || v.shape[0] == 0 ||
      (v.strides != nullptr && v.strides[0] != static_cast<Py_ssize_t>(sizeof(double))) ||
      reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) != 0) {
    return {};
  }
  view.pin(object);
  return {static_cast<const double*>(v.buf), static_cast<std::size_t>(v.shape[0])};
}

// Numbers of a float64 buffer or a sequence; `what` names the argument
// (`none_too`: None is accepted in its place, and the message says so).
LargeVector<double> convert_numbers(PyObject* object, const char* what, bool none_too) {
  if (std::optional<LargeVector<double>> buffered = float64_buffer(object)) return std::move(*buffered);
  if (!PySequence_Check(object)) {
    raise(PyExc_TypeError, std::string(what) + " must be " + (none_too ? "None, " : "") +
                               "a sequence of numbers or a float64 buffer, not '" + Py_TYPE(object)->tp_name +
                               "'");
  }
  const std::string item_name = std::string(what) + "'s items";
  LargeVector<double> numbers;
  read_sequence(
      object, [&](std::size_t n) { numbers.reserve(n); },
      [&](PyObject* item) { numbers.push_back(to_double(item, item_name.c_str())); });
  return numbers;
}

LargeVector<double> convert_weights(PyObject* object) { return convert_numbers(object, "sample_weight", true); }

std::string number_text(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", std::isnan(v) ? std::fabs(v) : v);
  return text;
}

// The statistics' label columns widened to every label id 0..n_labels-1, so
// that value's column k is label k whether or not every label occurs.
void widen_labels(TreeArrays& tree, std::size_t n_labels) {
  const std::vector<std::int32_t> present = tree.labels;
  if (present.size() == n_labels) return;  // ids below n_labels, all there: 0..n_labels-1
  const std::size_t n_nodes = tree.node_count();
  LargeVector<double> value(n_nodes * n_labels, 0.0);
  for (std::size_t k = 0; k < n_nodes; ++k) {
    for (std::size_t c = 0; c < present.size(); ++c) {
      value[k * n_labels + static_cast<std::size_t>(present[c])] = tree.value[k * present.size() + c];
    }
  }
  tree.value = std::move(value);
  tree.labels.resize(n_labels);
  for (std::size_t c = 0; c < n_labels; ++c) tree.labels[c] = static_cast<std::int32_t>(c);
}

std::string text_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

PyObject* grow_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const std::array<PyObject*, 15> a = bind(kGrowParameters, args, kwargs);
    const std::uint64_t n_labels = to_u64(a[2], "n_labels");
    if (n_labels == 0 || n_labels > (std::uint64_t{1} << 31)) {
      raise(PyExc_ValueError, "n_labels must be from 1 to 2**31, not " + std::to_string(n_labels));
    }
    const GrowthParams params = params_of(a);

    BufferView x_in_place;
    ConvertedRows converted = rows_of(a[0], x_in_place, [] {
      Purpose text{};
      std::snprintf(text.data(), text.size(), "for the rows of a grow (X)");
      return text;
    });
    if (std::holds_alternative<std::vector<std::vector<float>>>(converted)) {
      const auto& rows = std::get<std::vector<std::vector<float>>>(converted);
      std::size_t other = 1;
      while (other + 1 < rows.size() && rows[other].size() == rows[0].size()) ++other;
      raise(PyExc_ValueError, "X: every row must have the same length, but row 0 has " +
                                  text_of(rows[0].size(), "value", "values") + " and row " +
                                  std::to_string(other) + " " + text_of(rows[other].size(), "value", "values"));
    }
    RowMatrix rows = std::move(std::get<RowMatrix>(converted));
    const std::size_t n_rows = rows.n_rows();
    const std::size_t n_features = rows.n_columns();

    // A regression's y holds its real targets, and every row is of one class.
    const bool regression = is_regression(params.criterion);
    LargeVector<double> targets;
    std::vector<std::int32_t> labels;
    if (regression) {
      targets = with_memory_purpose([&] { return convert_numbers(a[1], "y", false); }, [] {
        Purpose text{};
        std::snprintf(text.data(), text.size(), "for the targets of a grow (y)");
        return text;
      });
      if (targets.size() != n_rows) {
        raise(PyExc_ValueError, "X has " + text_of(n_rows, "row", "rows") + " but y has " +
                                    text_of(targets.size(), "target", "targets"));
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!std::isfinite(targets[i])) {
          raise(PyExc_ValueError, "y[" + std::to_string(i) + "] is " + number_text(targets[i]) +
                                      ": regression targets must be finite");
        }
      }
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
    if (labels.size() != n_rows) {
      raise(PyExc_ValueError, "X has " + text_of(n_rows, "row", "rows") + " but y has " +
                                  text_of(labels.size(), "label", "labels"));
    }
    for (std::size_t i = 0; i < labels.size() && !regression; ++i) {
      if (labels[i] < 0 || static_cast<std::uint64_t>(labels[i]) >= n_labels) {
        raise(PyExc_ValueError, "y[" + std::to_string(i) + "] is " + std::to_string(labels[i]) +
                                    ": labels must be ids from 0 to n_labels - 1 = " + std::to_string(n_labels - 1));
      }
    }
    // Weights of a contiguous float64 buffer are read in place (the view
    // held until growth ends), others converted.
    std::optional<LargeVector<double>> weights;
    BufferView weights_view;
    std::span<const double> weights_in_place;
    if (a[3] != nullptr && a[3] != Py_None) {
      weights_in_place = contiguous_float64(a[3], weights_view);
      if (weights_in_place.data() == nullptr) weights = convert_weights(a[3]);
      const std::span<const double> given = weights ? std::span<const double>(*weights) : weights_in_place;
      if (given.size() != n_rows) {
        raise(PyExc_ValueError, "X has " + text_of(n_rows, "row", "rows") + " but sample_weight has " +
                                    text_of(given.size(), "weight", "weights"));
      }
      for (std::size_t i = 0; i < given.size(); ++i) {
        const double w = given[i];
        if (!std::isfinite(w) || w < 0.0) {
          char text[40];
          std::snprintf(text, sizeof text, "%.17g", std::isnan(w) ? std::fabs(w) : w);
          raise(PyExc_ValueError, "sample_weight[" + std::to_string(i) + "] is " + text +
                                      ": weights must be finite and non-negative");
        }
      }
    }
    if (n_rows == 0) raise(PyExc_ValueError, "X has no rows: a tree needs at least one");

    TreeArrays tree = with_memory_purpose(
        [&] {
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
            if (!regression) widen_labels(grown, static_cast<std::size_t>(n_labels));
            return grown;
          });
        },
        [&] {
          Purpose text{};
          std::snprintf(text.data(), text.size(), "for a grow of %zu row%s and %zu feature%s", n_rows,
                        n_rows == 1 ? "" : "s", n_features, n_features == 1 ? "" : "s");
          return text;
        });
    return new_tree(std::move(tree));
  });
}

}  // namespace kavro::binding::core
