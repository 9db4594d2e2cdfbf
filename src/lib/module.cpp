// The module entry: ties the binding's class to a new module object. The only
// code written once per interpreter: Python 2 calls initkavro_decision_tree and
// keeps the module it registered; Python 3 calls PyInit_kavro_decision_tree and
// takes the module it returns.
#include <Python.h>

#include "binding/captured_error.h"
#include "binding/entry.h"
#include "binding/kavro_decision_tree_type.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Sanitized builds only. LeakSanitizer of clang 14 on this glibc crashes at
// exit ("Tracer caught signal 11") while scanning the thread-local storage of
// a module loaded with dlopen when that storage is small (40 bytes crashed;
// 225 and 248 did not). The learner keeps no per-thread scratch any more, and
// this block keeps the module's thread-local segment above that size so that
// the sanitized runs keep scanning thread-local roots. It is never used.
[[gnu::used]] thread_local char sanitizer_tls_ballast[256];
#endif
#endif

using kavro::binding::CapturedError;
using kavro::binding::PyRef;

// The module's __doc__ is "" (a str), not None, and its class is registered.
void fill_module(PyObject* module) {
  using namespace kavro::binding;
  const PyRef empty_doc = PyRef::steal(compat::new_str("", 0));
  if (!empty_doc || PyObject_SetAttrString(module, "__doc__", empty_doc.get()) < 0) {
    CapturedError::fetch().discard();
    PyErr_SetString(PyExc_ImportError, "Failed to add doc for module");
    throw_pending_error();
  }
  register_kavro_decision_tree(module);
}

#if KAVRO_PYTHON3

// No module-level functions and no per-module state (-1: the module cannot be
// re-initialised into a second interpreter, as with Python 2).
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kavro_decision_tree",  // m_name
    nullptr,                // m_doc: set to "" by fill_module
    -1,                     // m_size
    nullptr,                // m_methods
    nullptr,                // m_slots
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};

}  // namespace

// Success returns the new module; failure NULL with the exception pending.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kavro_decision_tree() {
  return kavro::binding::run_entry([] {
    PyRef module = PyRef::steal(PyModule_Create(&module_definition));
    if (!module) kavro::binding::throw_pending_error();
    fill_module(module.get());
    return module;
  });
}

#else

// Py_InitModule4 is the 64-bit entry Py_InitModule4_64 on this target.
PyObject* create_module() {
  PyObject* const module =  // borrowed
      Py_InitModule4("kavro_decision_tree", nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  if (module == nullptr) kavro::binding::throw_pending_error();
  fill_module(module);
  return module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initkavro_decision_tree() {
  PyEval_InitThreads();
  // Success leaves the module registered and no exception pending.
  const PyRef module =
      PyRef::steal(kavro::binding::run_entry([] { return PyRef::borrow(create_module()); }));
}

#endif
