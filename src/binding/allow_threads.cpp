#include "binding/allow_threads.h"

#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace kavro::binding {

namespace {
// The innermost scope of this thread that let the lock go, while the lock is
// out; null while the thread holds it.
thread_local AllowThreads* released_scope = nullptr;

#if KAVRO_PYTHON3
// Whether the calling thread (holding the lock, no exception pending) is the
// one that `threading.main_thread()` names: 1 if it is, 0 if not, -1 when
// that cannot be told. That is the public answer to "the thread the
// interpreter started on", and it follows os.fork() as the interpreter's own
// does. The threading module is looked up, never imported: before 3.13 its
// first import takes the importing thread for the main one, so importing it
// here, maybe on another thread, could mislead it for the whole process.
// Until it is imported, no thread is known not to be the main one.
int is_threading_main_thread() noexcept {
  if (PyErr_Occurred() != nullptr) return -1;  // nothing may be called meanwhile
  const PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  // A new reference, or null (with no exception when it is not imported).
  const PyRef threading = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  const PyRef main_thread =
      threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                : PyRef();
  const PyRef ident =
      main_thread ? PyRef::steal(PyObject_GetAttrString(main_thread.get(), "ident")) : PyRef();
  if (!ident || !PyLong_Check(ident.get())) {
    PyErr_Clear();
    return -1;
  }
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return -1;
  }
  return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}
#endif

// Python 3 runs signal handlers in one thread only: the main thread of the
// main interpreter (from 3.9 on; in 3.8, the main thread of any interpreter),
// and PyErr_CheckSignals does nothing on the others. Python 2 does not say
// which thread that is: there, every thread takes the lock back to ask (the
// interpreter answers at once on the others). Where the main thread cannot be
// told, a thread is taken to handle signals: a needless look costs a moment
// with the lock, while a missed one would leave Ctrl-C unheard.
bool thread_handles_signals() noexcept {
#if KAVRO_PYTHON3
#if PY_VERSION_HEX >= 0x03090000
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
#endif
  return is_threading_main_thread() != 0;
#else
  return true;
#endif
}
}  // namespace

AllowThreads::AllowThreads() noexcept
    : outer_(released_scope), handles_signals_(thread_handles_signals()) {
  state_ = PyEval_SaveThread();
  released_scope = this;
}

AllowThreads::~AllowThreads() {
  released_scope = outer_;
  PyEval_RestoreThread(state_);
}

AllowThreads* AllowThreads::current() noexcept { return released_scope; }

AllowThreads::Reacquire::Reacquire(AllowThreads& scope) noexcept : scope_(scope) {
  PyEval_RestoreThread(scope_.state_);
  released_scope = scope_.outer_;
}

AllowThreads::Reacquire::~Reacquire() {
  released_scope = &scope_;
  scope_.state_ = PyEval_SaveThread();
}

}  // namespace kavro::binding
