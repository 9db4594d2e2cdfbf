#pragma once

#include <cstddef>

#include "common/interruption.h"

namespace kavro::binding {

// Runs the handlers of the signals that arrived since the last look (only on
// the main thread, where the interpreter runs them), and throws the exception
// a handler raised as PythonError: KeyboardInterrupt for Ctrl-C by default.
// Cheap when no signal is pending. The calling thread holds the lock, or runs
// inside an AllowThreads scope (allow_threads.h): the main thread then takes
// the lock back while it looks, the others return at once.
void check_signals();

// The check that fit and predict hand the learner: check_signals, between the
// learner's units of work, so that Ctrl-C stops a long call.
const InterruptCheck& signal_interrupt_check();

// Items of a sequence converted between two looks at the signals.
inline constexpr std::size_t kItemsPerSignalCheck = 1024;

}  // namespace kavro::binding
