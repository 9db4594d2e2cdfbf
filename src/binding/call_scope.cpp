#include "binding/call_scope.h"

#include <vector>

namespace kavro::binding {

namespace {
thread_local std::vector<PyObject*> parked_references;
}  // namespace

CallScope::CallScope() noexcept : mark_(parked_references.size()) {}

CallScope::~CallScope() {
  // Releasing may run Python code (__del__) that parks and releases references
  // of its own calls above our mark; take ours one at a time from the top.
  while (parked_references.size() > mark_) {
    PyObject* object = parked_references.back();
    parked_references.pop_back();
    Py_DECREF(object);
  }
}

void park(PyRef ref) {
  if (!ref) return;
  parked_references.push_back(ref.get());  // may throw; `ref` still owns it then
  static_cast<void>(ref.release());
}

}  // namespace kavro::binding
