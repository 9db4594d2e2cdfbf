// The Python class KavroDecisionTree: its instance record, its entries
// (constructor, fit, predict, and __reduce__ and __setstate__ for pickle and
// copy), its deallocation and its type object.
#include "binding/kavro_decision_tree_type.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "binding/allow_threads.h"
#include "binding/arg_binding.h"
#include "binding/array_rows.h"
#include "binding/buffer_view.h"
#include "binding/call_scope.h"
#include "binding/captured_error.h"
#include "binding/convert.h"
#include "binding/entry.h"
#include "binding/numbers.h"
#include "binding/py_compat.h"
#include "binding/signal_check.h"
#include "binding/state_object.h"
#include "common/errors.h"
#include "tree/decision_tree.h"
#include "tree/model_state.h"

namespace kavro::binding {

namespace {

// An instance: the object header and the model, nothing else (no __dict__, no
// weak-reference list, no cyclic-GC header; it refers to no Python object).
struct KavroDecisionTreeObject {
  PyObject_HEAD
  DecisionTree model;
};

DecisionTree& model_of(PyObject* self) {
  return reinterpret_cast<KavroDecisionTreeObject*>(self)->model;
}

const Signature<1> kNewSignature{"KavroDecisionTree.__new__()", {"max_depth"}};
const Signature<2> kFitSignature{"KavroDecisionTree.fit()", {"x", "y"}};
const Signature<1> kPredictSignature{"KavroDecisionTree.predict()", {"x"}};

// The least training pairs, rows to label and nodes to save for which a call
// lets other Python threads run during its work (see maybe_without_lock):
// about a tenth of a millisecond of work, against a few tenths of a
// microsecond for letting the lock go and taking it back when no other thread
// wants it. Below, a thread that calls predict in a loop while another runs
// Python would wait for the lock at every call.
constexpr std::size_t kPairsWithoutLock = 128;
constexpr std::size_t kRowsWithoutLock = 512;
constexpr std::size_t kNodesWithoutLock = 4096;

PyTypeObject make_empty_type() {
  PyTypeObject type{};
  compat::set_refcount(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  return type;
}

// The single type object of the process, filled in by the first registration.
PyTypeObject kavro_decision_tree_type = make_empty_type();

PyObject* kavro_decision_tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* const instance = allocate(type, 0);  // zero-filled, reference count 1
    if (instance == nullptr) throw_pending_error();
    // Until the model exists in it, a failure returns the bare memory: the
    // instance must never reach tp_dealloc, which destroys a model.
    struct FreeUnlessConstructed {
      PyObject* instance;
      ~FreeUnlessConstructed() {
        if (instance != nullptr) Py_TYPE(instance)->tp_free(instance);
      }
    } guard{instance};

    const auto [max_depth] = bind_arguments(kNewSignature, args, kwargs);
    const std::uint64_t depth_limit = convert_depth(max_depth);
    new (&model_of(instance)) DecisionTree(depth_limit);
    guard.instance = nullptr;
    return PyRef::steal(instance);
  });
}

// Converts with what the memory is for in a failure to get it.
template <std::size_t N>
auto memory_purpose(const char (&text)[N]) {
  return [&text] {
    std::array<char, N> purpose;
    std::copy(text, text + N, purpose.begin());
    return purpose;
  };
}

std::size_t n_rows_of(const ConvertedRows& rows) noexcept {
  return std::visit(
      [](const auto& converted) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(converted)>, RowMatrix>) {
          return converted.n_rows();
        } else {
          return converted.size();
        }
      },
      rows);
}

// The rows of `x` for a fit or a predict. A float32 array is read where it
// is: `view` holds its buffer, which the caller keeps until the call returns
// and releases with the lock held, so its memory stays put while the call
// runs without the lock, whatever other threads do to it (their writes can
// change the tree or the labels, never which memory is read). Anything else
// is converted; `purpose` names the memory in a MemoryError.
template <typename Purpose>
ConvertedRows rows_of(PyObject* x, BufferView& view, Purpose purpose) {
  if (std::optional<RowMatrix> in_place = array_rows_in_place(x, view)) {
    return std::move(*in_place);
  }
  return with_memory_purpose([&] { return convert_rows(x); }, purpose);
}

// Runs `work` without the interpreter lock when `large`, with it otherwise:
// for a few rows, letting the lock go and taking it back (and waiting for it
// while another thread runs Python) would cost more than the work itself.
template <typename Work>
decltype(auto) maybe_without_lock(bool large, Work&& work) {
  if (!large) return std::forward<Work>(work)();
  const AllowThreads unlocked;
  return std::forward<Work>(work)();
}

PyObject* kavro_decision_tree_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [x, y] = bind_arguments(kFitSignature, args, kwargs);
    // (Named again: a lambda may not capture a structured binding before C++20.)
    PyObject* const rows_object = x;
    PyObject* const labels_object = y;
    BufferView x_in_place;
    ConvertedRows rows =
        rows_of(rows_object, x_in_place, memory_purpose("for the rows of a fit (x)"));
    std::vector<std::int32_t> labels =
        with_memory_purpose([&] { return convert_labels(labels_object); },
                            memory_purpose("for the labels of a fit (y)"));
    // The model is reached only now, after every conversion: Python code run by
    // a conversion may have called this instance, and that call is complete.
    // Growth touches no Python object: other threads run meanwhile.
    const bool large = std::min(n_rows_of(rows), labels.size()) >= kPairsWithoutLock;
    std::visit(
        [&](auto& converted) {
          maybe_without_lock(large, [&] {
            model_of(self).fit(std::move(converted), std::move(labels), signal_interrupt_check());
          });
        },
        rows);
    return none_result();
  });
}

PyObject* kavro_decision_tree_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry([&] {
    const auto [x] = bind_arguments(kPredictSignature, args, kwargs);
    PyObject* const rows_object = x;  // (a lambda may not capture a structured binding)
    BufferView x_in_place;
    ConvertedRows rows =
        rows_of(rows_object, x_in_place, memory_purpose("for the rows of a predict (x)"));
    const bool large = n_rows_of(rows) >= kRowsWithoutLock;
    const std::vector<std::int32_t> labels = std::visit(
        [&](auto& converted) {
          return maybe_without_lock(large, [&] {
            // The rows are freed here, before the lock is taken back.
            auto owned = std::move(converted);
            return model_of(self).predict(std::move(owned), signal_interrupt_check());
          });
        },
        rows);
    return labels_to_list(labels);
  });
}

// pickle and copy: rebuild as KavroDecisionTree(max_depth), then __setstate__
// with the saved state (see tree/model_state.h). The tree and its depth limit
// come from one look at the model, whatever other threads do to it meanwhile.
PyObject* kavro_decision_tree_reduce(PyObject* self, PyObject* /*unused*/) {
  return run_entry([&] {
    const DecisionTree model = model_of(self);
    const std::vector<unsigned char> encoded = maybe_without_lock(
        model.nodes().size() >= kNodesWithoutLock, [&] { return encode_state(model); });
    const PyRef state = state_to_python(encoded);
    const PyRef max_depth = PyRef::steal(PyLong_FromUnsignedLongLong(model.max_depth()));
    if (!max_depth) throw_pending_error();
    PyRef reduced = PyRef::steal(Py_BuildValue("(O(O)O)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                               max_depth.get(), state.get()));
    if (!reduced) throw_pending_error();
    return reduced;
  });
}

// Replaces the whole model, depth limit included, with the one the state
// describes; the depth limit given to the constructor does not count. The
// state is decoded completely first, so a bad state changes nothing.
PyObject* kavro_decision_tree_setstate(PyObject* self, PyObject* state) {
  return run_entry([&] {
    DecisionTree decoded = [&] {
      const StateView view(state);
      return decode_state(view.bytes());
    }();
    DecisionTree& model = model_of(self);
    model.load(std::move(decoded));
    return none_result();
  });
}

void kavro_decision_tree_dealloc(PyObject* self) {
  CallScope scope;
  model_of(self).~DecisionTree();  // the whole tree, without recursion
  kavro_decision_tree_type.tp_free(self);
}

PyMethodDef kavro_decision_tree_methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kavro_decision_tree_fit)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"predict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kavro_decision_tree_predict)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"__reduce__", kavro_decision_tree_reduce, METH_NOARGS, ""},
    {"__setstate__", kavro_decision_tree_setstate, METH_O, ""},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

[[noreturn]] void throw_import_error(const std::string& message) {
  PyErr_SetString(PyExc_ImportError, message.c_str());
  throw_pending_error();
}

}  // namespace

void register_kavro_decision_tree(PyObject* module) {
  PyTypeObject& type = kavro_decision_tree_type;
  if ((type.tp_flags & Py_TPFLAGS_READY) == 0) {
    const char* const module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw_pending_error();
    const Py_ssize_t name_length = static_cast<Py_ssize_t>(std::strlen(module_name));
    if (!PyRef::steal(PyUnicode_DecodeUTF8(module_name, name_length, "strict"))) {
      throw_pending_error();
    }
    // The interpreter refers to the name for as long as it runs: never freed.
    static const std::string* const qualified_name =
        new std::string(std::string(module_name) + ".KavroDecisionTree");

    type.tp_name = qualified_name->c_str();                   // module.KavroDecisionTree
    type.tp_basicsize = sizeof(KavroDecisionTreeObject);      // header and model
    type.tp_itemsize = 0;                                     // fixed size
    type.tp_dealloc = kavro_decision_tree_dealloc;            // destroys the model
    type.tp_flags = compat::kClassFlags;                      // not a base type, no GC
    type.tp_doc = "";                                         // __doc__ is "", not None
    type.tp_methods = kavro_decision_tree_methods;            // fit, predict, pickling
    type.tp_base = &PyBaseObject_Type;                        // object
    type.tp_new = kavro_decision_tree_new;                    // KavroDecisionTree(max_depth)
    if (PyType_Ready(&type) < 0) {
      CapturedError::fetch().discard();
      throw_import_error("An error occurred while initializing class KavroDecisionTree");
    }
  }
  if (PyObject_SetAttrString(module, "KavroDecisionTree", reinterpret_cast<PyObject*>(&type)) <
      0) {
    throw_pending_error();
  }
}

}  // namespace kavro::binding
