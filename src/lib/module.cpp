// The module entry: ties the binding's class to a new module object.
#include <Python.h>

#include "binding/captured_error.h"
#include "binding/entry.h"
#include "binding/kavro_decision_tree_type.h"
#include "binding/py_ref.h"

namespace {

// Py_InitModule4 is the 64-bit entry Py_InitModule4_64 on this target.
PyObject* create_module() {
  using namespace kavro::binding;
  PyObject* const module =  // borrowed
      Py_InitModule4("kavro_decision_tree", nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  if (module == nullptr) throw_pending_error();

  const PyRef empty_doc = PyRef::steal(PyString_FromString(""));
  if (!empty_doc || PyObject_SetAttrString(module, "__doc__", empty_doc.get()) < 0) {
    CapturedError::fetch().discard();
    PyErr_SetString(PyExc_ImportError, "Failed to add doc for module");
    throw_pending_error();
  }
  register_kavro_decision_tree(module);
  return module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initkavro_decision_tree() {
  PyEval_InitThreads();
  // Success leaves the module registered and no exception pending.
  const kavro::binding::PyRef module = kavro::binding::PyRef::steal(
      kavro::binding::run_entry([] { return kavro::binding::PyRef::borrow(create_module()); }));
}
