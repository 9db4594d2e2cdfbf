#pragma once

#include <Python.h>

namespace kavro::binding {

// Lets other Python threads run while the scope lives: takes the interpreter
// lock's release on construction and takes the lock back on destruction. The
// calling thread must hold the lock when the scope opens, and must not touch
// any Python object inside it, except through check_signals (signal_check.h),
// which takes the lock back for the moment it needs it. Scopes nest: a signal
// handler that runs at a check point holds the lock and may open its own.
class AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads();
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

  // The scope in which this thread now runs without the lock, or null when it
  // holds it.
  static AllowThreads* current() noexcept;

  // Whether this thread runs Python's signal handlers: elsewhere there is
  // nothing to take the lock back for.
  bool handles_signals() const noexcept { return handles_signals_; }

  // Holds the lock while it lives, inside a scope that let it go: the scope's
  // invariant (no lock) is back when it closes, also when an exception leaves.
  class Reacquire {
   public:
    explicit Reacquire(AllowThreads& scope) noexcept;
    ~Reacquire();
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;

   private:
    AllowThreads& scope_;
  };

 private:
  PyThreadState* state_;
  AllowThreads* outer_;
  bool handles_signals_;
};

}  // namespace kavro::binding
