#include "binding/call_scope.h"

#include <vector>

#include "common/large_buffer.h"

namespace kavro::binding {

namespace {
// Mapped directly once large (see large_buffer.h), so that a call over a
// million rows does not leave the C allocator holding its room.
thread_local LargeVector<PyObject*> parked_references;

// The most room for parked references kept once the outermost call has
// released them: a call over a million rows parks a million references, and
// keeping that room would hold megabytes for the life of the thread.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 14;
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
  if (mark_ == 0 && parked_references.empty() &&
      parked_references.capacity() > kKeptCapacity) {
    LargeVector<PyObject*>().swap(parked_references);
  }
}

void park(PyRef ref) {
  if (!ref) return;
  parked_references.push_back(ref.get());  // may throw; `ref` still owns it then
  static_cast<void>(ref.release());
}

}  // namespace kavro::binding
