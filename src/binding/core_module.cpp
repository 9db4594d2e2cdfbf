// The entry of the package's native module, kavro_tree._core: its functions
// (grow, tree_from_class_state, and _tree_from_state for pickles) and its
// types (Tree, Column). Python 2 calls init_core, Python 3 PyInit__core.
#include <Python.h>

#include "binding/captured_error.h"
#include "binding/core_forest.h"
#include "binding/core_grow.h"
#include "binding/core_rows.h"
#include "binding/core_tree_type.h"
#include "binding/entry.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"
#include "binding/state_object.h"
#include "model/tree_arrays.h"
#include "model/tree_state.h"
#include "tree/model_state.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Sanitized builds only: as in src/lib/module.cpp, keeps the module's
// thread-local segment large enough for LeakSanitizer to scan at exit.
[[gnu::used]] thread_local char sanitizer_tls_ballast[256];
#endif
#endif

using kavro::binding::CapturedError;
using kavro::binding::PyRef;
using kavro::binding::run_entry;
namespace core = kavro::binding::core;

// A class model's saved state (KavroDecisionTree.__reduce__'s) as a Tree:
// decoded and checked as the class checks it, without statistics.
PyObject* tree_from_class_state(PyObject* /*module*/, PyObject* state) {
  return run_entry([&] {
    const kavro::binding::StateView view(state);
    const std::span<const unsigned char> bytes = view.bytes();
    kavro::TreeArrays arrays =
        core::run_work(bytes.size() >= core::kNodesWithoutLock * kavro::kStateNodeSize, [&] {
          const kavro::DecisionTree model = kavro::decode_state(bytes);
          const std::shared_ptr<const kavro::HeldTree> held = model.held();
          return kavro::tree_arrays_of(held->nodes, held->max_depth);
        });
    return core::new_tree(std::move(arrays));
  });
}

// A Tree from the state its __reduce__ gave.
PyObject* tree_from_state(PyObject* /*module*/, PyObject* state) {
  return run_entry([&] {
    const kavro::binding::StateView view(state);
    const std::span<const unsigned char> bytes = view.bytes();
    kavro::TreeArrays arrays = core::run_work(bytes.size() >= core::kNodesWithoutLock * 44,
                                              [&] { return kavro::decode_tree_state(bytes); });
    return core::new_tree(std::move(arrays));
  });
}

PyMethodDef module_functions[] = {
    {"grow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core::grow_entry)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"tree_from_class_state", tree_from_class_state, METH_O, ""},
    {"_tree_from_state", tree_from_state, METH_O, ""},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

void fill_module(PyObject* module) {
  core::register_tree_types(module);
  core::register_forest(module);
  const PyRef rebuild = PyRef::steal(PyObject_GetAttrString(module, "_tree_from_state"));
  if (!rebuild) kavro::binding::throw_pending_error();
  core::set_rebuild_function(rebuild.get());
}

#if KAVRO_PYTHON3

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kavro_tree._core",  // m_name
    "",                  // m_doc
    -1,                  // m_size: no per-module state, no second interpreter
    module_functions,    // m_methods
    nullptr,             // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return run_entry([] {
    PyRef module = PyRef::steal(PyModule_Create(&module_definition));
    if (!module) kavro::binding::throw_pending_error();
    fill_module(module.get());
    return module;
  });
}

#else

PyObject* create_module() {
  PyObject* const module =  // borrowed
      Py_InitModule4("kavro_tree._core", module_functions, "", nullptr, PYTHON_API_VERSION);
  if (module == nullptr) kavro::binding::throw_pending_error();
  fill_module(module);
  return module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void init_core() {
  PyEval_InitThreads();
  const PyRef module = PyRef::steal(run_entry([] { return PyRef::borrow(create_module()); }));
}

#endif
