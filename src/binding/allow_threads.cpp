#include "binding/allow_threads.h"

#include "binding/py_compat.h"

namespace kavro::binding {

namespace {
// The innermost scope of this thread that let the lock go, while the lock is
// out; null while the thread holds it.
thread_local AllowThreads* released_scope = nullptr;

// Python 3 says which thread runs signal handlers. Python 2 does not: there,
// every thread takes the lock back to ask (the interpreter answers at once
// on the others).
bool thread_handles_signals() noexcept {
#if KAVRO_PYTHON3
  return _PyOS_IsMainThread() != 0;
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
